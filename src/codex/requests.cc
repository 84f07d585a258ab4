// Codex's requests (approvals, questions) and the answers to them, its notifications, and the
// live handling of its items.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "codex/codec.h"
#include "sys/files.h"

namespace velna::codex {

namespace {

namespace k = model::kind;

template <class T>
std::string marshal(const T& v) {
  return json::Marshal(v).value_or("");
}

struct replyLine {
  json::Raw ID;
  std::string JSONRPC;
  json::Value Result;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &replyLine::ID),
                        json::Field("jsonrpc", &replyLine::JSONRPC),
                        json::Field("result", &replyLine::Result));
  }
};
struct refusal {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &refusal::Code),
                        json::Field("message", &refusal::Message));
  }
};
struct refusalLine {
  refusal Error;
  json::Raw ID;
  std::string JSONRPC;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("error", &refusalLine::Error),
                        json::Field("id", &refusalLine::ID),
                        json::Field("jsonrpc", &refusalLine::JSONRPC));
  }
};

struct option {
  std::string Label;
  static constexpr auto JsonFields() { return json::Fields(json::Field("label", &option::Label)); }
};
struct question {
  std::string ID, Header, Question;
  std::vector<option> Options;
  static constexpr auto JsonFields() {
    using T = question;
    return json::Fields(json::Field("id", &T::ID), json::Field("header", &T::Header),
                        json::Field("question", &T::Question), json::Field("options", &T::Options));
  }
};
struct requestParams {
  std::string ItemID, Command, Reason;
  std::vector<question> Questions;
  json::Raw Permissions;
  static constexpr auto JsonFields() {
    using T = requestParams;
    return json::Fields(json::Field("itemId", &T::ItemID), json::Field("command", &T::Command),
                        json::Field("reason", &T::Reason), json::Field("questions", &T::Questions),
                        json::Field("permissions", &T::Permissions));
  }
};

std::string trimQuotes(std::string_view s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('"');
  return std::string(s.substr(b, e + 1 - b));
}

model::Event gone(const std::string& askID, std::shared_ptr<model::Resolution> res) {
  return {.Kind = std::string(k::AskGone), .ID = askID, .Resolution = std::move(res)};
}

model::Event withdrawn(const std::string& askID) {
  auto res = std::make_shared<model::Resolution>();
  res->How = std::string(model::how::Withdrawn);
  return gone(askID, std::move(res));
}

int64_t atLeastZero(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

// Turns a request from Codex into an Ask event keyed "codex-<request id>" and stores a pending
// entry under that key, which answer later uses to build the reply. A method it doesn't handle
// gets a JSON-RPC error line at once, and no ask is stored.
agent::Parsed codec::serverRequest(const message& m) {
  requestParams p;
  (void)json::Unmarshal(m.Params.text, p);  // what does not read stays empty
  // Request id 0 gives "codex-0". The serverRequest/resolved branch of notification builds the
  // same form from requestId, so both places must keep this prefix.
  std::string askID = "codex-" + trimQuotes(m.ID.text);
  auto ask = std::make_shared<model::Ask>();
  ask->ID = askID;
  ask->ToolID = p.ItemID;
  ask->Input = m.Params.text;
  // Every approval ask offers "session" by default; only the question ask clears it.
  ask->Suggestions = "session";
  pending open{.rpc = m.ID.text, .method = m.Method};
  const std::string& method = m.Method;
  // The newer item/... name and the older name both give the same ask. answer tells them apart by
  // the stored method, because the two need different decision words.
  if (method == "item/commandExecution/requestApproval" || method == "execCommandApproval") {
    ask->Tool = "shell";
    ask->Title = "Run a command?";
    if (!p.Reason.empty()) {
      std::string_view r = p.Reason;
      // A reason of "Run the tests" becomes "Run the tests?", and "Sure?" stays "Sure?", so a
      // question mark is never doubled.
      if (r.ends_with('?')) r.remove_suffix(1);
      ask->Title = std::string(r) + "?";
    }
    ask->Detail = unwrapShell(p.Command);
  } else if (method == "item/fileChange/requestApproval" || method == "applyPatchApproval") {
    ask->Tool = "apply_patch";
    ask->Title = "Edit files?";
    ask->Detail = p.Reason;
    // The request carries no paths, so they come from the item stored at its item/started. When
    // that item isn't known, the title stays generic and Detail is the reason. With one changed
    // file the title names its base name: @DIR@/src/a.go gives "Edit a.go?".
    if (auto it = items.find(p.ItemID); it != items.end()) {
      std::vector<std::string> paths;
      for (const auto& c : it->second.Changes) paths.push_back(shortPath(c.Path, spec.Dir));
      if (paths.size() == 1) ask->Title = "Edit " + sys::Base(paths[0]) + "?";
      // Detail becomes every path joined by ", ". An item with no changes keeps the reason.
      if (std::string joined = base::Join(paths, ", "); !joined.empty()) ask->Detail = joined;
    }
  } else if (method == "item/permissions/requestApproval") {
    ask->Tool = "permissions";
    ask->Title = "Allow more access?";
    ask->Detail = p.Reason;
    // The raw permissions are kept so answer can grant them back exactly as they were asked for.
    open.perms = p.Permissions;
  } else if (method == "item/tool/requestUserInput") {
    ask->Tool = "request_user_input";
    ask->Title = "A question for you";
    ask->Suggestions.clear();
    for (const auto& q : p.Questions) {
      model::Question mq{.Header = q.Header, .Question = q.Question};
      for (const auto& o : q.Options) mq.Options.push_back(o.Label);
      ask->Questions.push_back(std::move(mq));
      // Answers come back keyed by question text, so this maps each text to Codex's question id.
      // If two questions share a text, the later id wins.
      open.questions[q.Question] = q.ID;
    }
  } else {
    // Filled in field by field: g++ 12 takes the record's parts left to their defaults in an
    // aggregate initialization for uninitialized.
    refusalLine line;
    // This is JSON-RPC's method-not-found code. The early return means nothing is put in asks for
    // this request.
    line.Error.Code = -32601;
    line.Error.Message = "Velna doesn't handle " + method;
    line.ID = m.ID;
    line.JSONRPC = "2.0";
    return {.Lines = {marshal(line)}};
  }
  // If a request id repeats, this replaces its earlier pending entry.
  asks[askID] = std::move(open);
  return {.Events = {{.Kind = std::string(k::Ask), .Ask = std::move(ask)}}};
}

// Builds the reply to a pending ask from the user's input. The entry is removed before anything
// else, so a second answer to the same ask gets "there's no ask". The result is the reply line, a
// steer line when a deny note can be delivered, and an AskGone event.
base::Result<agent::Encoded> codec::answer(const agent::Input& in) {
  auto it = asks.find(in.Ask);
  if (it == asks.end()) return std::unexpected(base::Error("there's no ask " + in.Ask));
  pending p = std::move(it->second);
  asks.erase(it);

  auto res = std::make_shared<model::Resolution>();
  res->By = in.By;
  json::Value result;
  // Chooses one of the method's three decision words. Any How other than "deny" or "always" counts
  // as allow.
  auto decide = [&](const char* deny, const char* always, const char* allow) {
    if (in.How == "deny") {
      result = {{"decision", deny}};
      res->How = std::string(model::how::Denied);
    } else if (in.How == "always") {
      result = {{"decision", always}};
      res->How = std::string(model::how::Always);
    } else {
      result = {{"decision", allow}};
      res->How = std::string(model::how::Allowed);
    }
  };
  // The older method names take denied/approved/approved_for_session. The item/... approvals fall
  // through to the accept/decline words at the end.
  if (p.method == "execCommandApproval" || p.method == "applyPatchApproval") {
    decide("denied", "approved_for_session", "approved");
  } else if (p.method == "item/permissions/requestApproval") {
    // Allowing grants back the permissions Codex asked for; an empty or unparsable request grants
    // {}. Denying grants {} for the turn, and "always" widens the scope to the session.
    json::Value perms = json::Value::object();
    if (!p.perms.empty()) {
      if (auto v = json::ParseValue(p.perms.text)) perms = std::move(*v);
    }
    if (in.How == "deny") {
      result = {{"permissions", json::Value::object()}, {"scope", "turn"}};
      res->How = std::string(model::how::Denied);
    } else {
      bool always = in.How == "always";
      result = {{"permissions", std::move(perms)}, {"scope", always ? "session" : "turn"}};
      res->How = std::string(always ? model::how::Always : model::how::Allowed);
    }
  } else if (p.method == "item/tool/requestUserInput") {
    json::Value answers = json::Value::object();
    // Each answer is keyed by Codex's question id when its text is known, and by the text itself
    // otherwise. The value is split on ", ", so "A, B" becomes ["A","B"]. In the test, {"Which
    // one?":"B"} becomes {"q_pick":{"answers":["B"]}}.
    for (const auto& [text, value] : in.Answers) {
      auto q = p.questions.find(text);
      const std::string& id = q != p.questions.end() ? q->second : text;
      answers[id] = {{"answers", base::Split(value, ", ")}};
    }
    result = {{"answers", std::move(answers)}};
    res->How = std::string(model::how::Answered);
    res->Answers = in.Answers;
  } else {
    decide("decline", "acceptForSession", "accept");
  }
  // Only a denial keeps the user's note on the resolution.
  bool denied = res->How == model::how::Denied;
  if (denied) res->Note = in.Note;

  agent::Encoded out;
  out.Lines.push_back(marshal(replyLine{.ID = {p.rpc}, .JSONRPC = "2.0", .Result = result}));
  // The note reaches Codex as a steer only while a turn is known. Otherwise it stays only on the
  // resolution.
  if (denied && !in.Note.empty() && !turn.empty())
    out.Lines.push_back(
        steer(agent::Input{.Kind = "send", .ID = "note-" + in.Ask, .Text = in.Note}));
  out.Events.push_back(gone(in.Ask, std::move(res)));
  return out;
}

// Counts per kind and per turn, so for kind x in turn tu the ids run "x-tu-1", then "x-tu-2". The
// notes map also holds the "retry:<turn>" counters.
std::string codec::noteID(std::string_view kind) {
  int64_t n = ++notes[fmt::format("{}:{}", kind, turn)];
  return fmt::format("{}-{}-{}", kind, turn, n);
}

model::Event codec::note(const std::string& id, const std::string& text, std::string_view kind) {
  return noteEvent(id, text, kind, turn);
}

// streaming keeps copies of blocks that are still taking deltas, so turnEnd can close them. An
// entry that has stopped streaming drops its copy.
void codec::stream(const model::Entry& e) {
  if (e.Streaming)
    streaming[e.ID] = e;
  else
    streaming.erase(e.ID);
}

// Turns Codex's notifications into events and, for turn/started and turn/completed, into outgoing
// lines too. A method not listed here yields nothing.
agent::Parsed codec::notification(const message& m) {
  params p;
  (void)json::Unmarshal(m.Params.text, p);  // what does not read stays empty
  // Codex names the turn of turn/started and turn/completed only inside the turn itself.
  if (p.TurnID.empty()) p.TurnID = p.Turn.ID;
  const std::string& method = m.Method;
  agent::Parsed out;
  auto& evs = out.Events;

  if (method == "turn/started") {
    working = true;
    turnAt = base::Now();
    // Snapshots the cumulative token totals, so turnEnd can report only this turn's share.
    startTotal = total;
    // The first of this and the turn/start reply makes the turn known.
    if (turn.empty() && !p.TurnID.empty()) turnKnown(p.TurnID, out.Lines);
    evs.push_back({.Kind = std::string(k::Turn), .Working = true, .Turn = p.TurnID});
  } else if (method == "turn/completed") {
    // turnEnd reads the id from Turn, so it is filled from turnId when only that was sent.
    if (p.Turn.ID.empty()) p.Turn.ID = p.TurnID;
    evs = turnEnd(p.Turn);
    // A message still waiting (a steer refused as the turn ended) starts the next turn.
    flush(out.Lines);
  } else if (method == "item/started" || method == "item/completed") {
    codex::item it;
    if (!json::Unmarshal(p.Item.text, it)) evs = item(it, method == "item/completed", p.TurnID);
  } else if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta") {
    // The text also builds up in the streaming copy, so a turn that ends mid-stream closes the
    // block with everything received. A delta for an unknown item still yields its event.
    if (auto s = streaming.find(p.ItemID); s != streaming.end()) s->second.Text += p.Delta;
    evs.push_back({.Kind = std::string(k::Delta), .ID = p.ItemID, .Text = p.Delta});
  } else if (method == "item/reasoning/summaryTextDelta") {
    auto s = streaming.find(p.ItemID);
    auto add = [&](const std::string& text) {
      if (s != streaming.end()) s->second.Text += text;
      evs.push_back({.Kind = std::string(k::Delta), .ID = p.ItemID, .Text = text});
    };
    // parts holds the last summary part index for each item, starting at 0. A higher index adds a
    // blank line before its text, so deltas "a"@0, "b"@1 give "a", "\n\n", "b".
    int64_t& seen = parts[p.ItemID];
    if (p.Index > seen) {
      seen = p.Index;
      add("\n\n");
    }
    add(p.Delta);
  } else if (method == "item/commandExecution/outputDelta") {
    // Command output isn't kept in streaming. It goes out only as a delta on the "output" field.
    evs.push_back(
        {.Kind = std::string(k::Delta), .ID = p.ItemID, .Text = p.Delta, .Field = "output"});
  } else if (method == "turn/plan/updated") {
    // Each update gives a finished tool block with id "plan-<turn>", so later updates in the same
    // turn reuse that id. "inProgress" becomes "in_progress", and other statuses pass through
    // unchanged.
    auto t = std::make_shared<model::ToolCall>();
    t->ID = "plan-" + p.TurnID;
    t->Name = "update_plan";
    t->Kind = std::string(model::tool::Plan);
    t->State = std::string(model::state::Done);
    t->Done = true;
    for (const auto& s : p.Plan)
      t->Plan.push_back(
          {.Text = s.Step, .Status = s.Status == "inProgress" ? "in_progress" : s.Status});
    t->Summary = fmt::format("{} steps", p.Plan.size());
    auto e = std::make_shared<model::Entry>();
    e->ID = t->ID;
    e->Kind = std::string(model::entry::Tool);
    e->Tool = std::move(t);
    e->Turn = p.TurnID;
    e->At = base::Now();
    evs.push_back({.Kind = std::string(k::Block), .Entry = std::move(e)});
  } else if (method == "thread/name/updated") {
    if (!p.ThreadName.empty()) evs.push_back({.Kind = std::string(k::Title), .Text = p.ThreadName});
  } else if (method == "thread/tokenUsage/updated") {
    // These values are only stored here: total is cumulative, and context is the last call's input
    // plus output. turnEnd reads them.
    total = p.TokenUsage.Total;
    window = p.TokenUsage.ModelContextWindow;
    context = p.TokenUsage.Last.In + p.TokenUsage.Last.Out;
  } else if (method == "thread/compacted") {
    evs.push_back(note(noteID(model::note::Compacted), "Earlier messages were compacted",
                       model::note::Compacted));
  } else if (method == "model/rerouted") {
    if (!p.ToModel.empty())
      evs.push_back(note("model-" + p.ToModel, "Now on " + p.ToModel, model::note::Model));
  } else if (method == "error") {
    if (p.WillRetry) {
      // The first retry in turn tu reads "Retrying (attempt 1): …", and every retry note in that
      // turn shares the id "retry-tu". An error that won't retry yields nothing.
      int64_t n = ++notes["retry:" + p.TurnID];
      evs.push_back(note("retry-" + p.TurnID,
                         fmt::format("Retrying (attempt {}): {}", n, p.Error.Message),
                         model::note::Retry));
    }
  } else if (method == "serverRequest/resolved") {
    std::string askID = "codex-" + trimQuotes(p.RequestID.text);
    // If the ask was already answered, erase finds nothing and no event is sent. This is what
    // happens to request 0 in the first test.
    if (asks.erase(askID)) evs.push_back(withdrawn(askID));
  }
  return out;
}

std::vector<model::Event> codec::item(const codex::item& it, bool completed,
                                      const std::string& turnID) {
  // Uses the item's own start time when it has one, and the current time otherwise.
  base::Time at = it.StartedAtMs > 0 ? it.at() : base::Now();
  auto entry = [&](std::string_view kind) {
    auto e = std::make_shared<model::Entry>();
    e->ID = it.ID;
    e->Kind = std::string(kind);
    e->Turn = turnID;
    e->At = at;
    return e;
  };
  const std::string& type = it.Type;
  if (type == "userMessage") return {userEvent(it, turnID, at)};
  if (type == "agentMessage") {
    auto e = entry(model::entry::Assistant);
    e->Text = it.Text;
    // A started message streams. Its completed form carries the full text, so stream drops the
    // copy.
    e->Streaming = !completed;
    stream(*e);
    return {{.Kind = std::string(k::Block), .Entry = std::move(e)}};
  }
  if (type == "reasoning") {
    // A started reasoning item is an empty streaming Thinking block that deltas fill. When it
    // completes, its part index and streaming copy are dropped, and events builds the final
    // blocks.
    if (!completed) {
      auto e = entry(model::entry::Thinking);
      e->Streaming = true;
      stream(*e);
      return {{.Kind = std::string(k::Block), .Entry = std::move(e)}};
    }
    parts.erase(it.ID);
    streaming.erase(it.ID);
    return events(it, spec.Dir, turnID);
  }
  if (type == "plan" || type == "contextCompaction") {
    // Plans and compactions show only once they are complete.
    if (!completed) return {};
    return events(it, spec.Dir, turnID);
  }
  auto t = tool(it, spec.Dir);
  // An item that tool doesn't map yields nothing and isn't tracked.
  if (!t) return {};
  auto e = entry(model::entry::Tool);
  e->Tool = std::move(t);
  std::vector<model::Event> out{{.Kind = std::string(k::Block), .Entry = std::move(e)}};
  if (!completed) {
    // Open tool items are kept so approval titles can read their changes and turnEnd can fail
    // them. Completion drops the item and adds its result.
    items[it.ID] = it;
  } else {
    items.erase(it.ID);
    out.push_back(result(it));
  }
  return out;
}

std::vector<model::Event> codec::turnEnd(const turnInfo& t) {
  std::vector<model::Event> out;
  // Blocks Codex left streaming end with what they received.
  for (auto& [id, e] : streaming) {
    e.Streaming = false;
    out.push_back(
        {.Kind = std::string(k::Block), .Entry = std::make_shared<model::Entry>(std::move(e))});
  }
  streaming.clear();
  // So do its tool calls: one that never reported completion did not complete.
  for (auto& [id, it] : items) {
    // Any tool item still open is reported as failed.
    it.Status = "failed";
    out.push_back(result(it));
  }
  items.clear();

  auto end = std::make_shared<model::TurnEnd>();
  end->ID = t.ID;
  end->Outcome = std::string(model::outcome::Done);
  end->Took = std::chrono::milliseconds(t.DurationMs);
  // When Codex reports a duration of 0, the wall time since turn/started is used instead.
  if (t.DurationMs == 0 && !turnAt.IsZero()) end->Took = base::Now() - turnAt;
  // Usage appears only after a token update. For example, startTotal.In 100 with total.In 250
  // gives In 150. If the totals restart and total.In is 30, it gives 0.
  if (total.Total > 0) {
    // Codex may start its totals afresh (after a resume): a turn never used fewer than none.
    end->Usage = std::make_shared<model::Usage>(
        model::Usage{.In = atLeastZero(total.In - startTotal.In),
                     .Out = atLeastZero(total.Out - startTotal.Out),
                     .CacheRead = atLeastZero(total.Cached - startTotal.Cached),
                     .CacheWrite = atLeastZero(total.CacheWrite - startTotal.CacheWrite),
                     .Context = context,
                     .Window = window});
  }
  model::Event ev{.Kind = std::string(k::Turn), .Turn = t.ID};
  // A failed turn is retryable and shows Codex's message, or a generic one. Any status other than
  // failed or interrupted counts as done.
  if (t.Status == "failed") {
    end->Outcome = std::string(model::outcome::Error);
    end->Retryable = true;
    ev.Failed = true;
    ev.Text = t.Error && !t.Error->Message.empty() ? t.Error->Message : "The turn failed.";
  } else if (t.Status == "interrupted") {
    end->Outcome = std::string(model::outcome::Interrupted);
  }
  ev.TurnEnd = std::move(end);
  // Clears the turn state. Asks still pending are withdrawn, and no reply is sent for them.
  turn.clear();
  working = false;
  interrupt = false;
  for (const auto& [id, p] : asks) out.push_back(withdrawn(id));
  asks.clear();
  out.push_back(std::move(ev));
  return out;
}

}  // namespace velna::codex

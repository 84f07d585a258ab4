/*
 * Builds the requests a codex client sends to Codex's app-server and handles the replies to them.
 * Each outgoing request goes through request, which numbers it and records its method, plus the
 * user's input for turn requests, in calls, so reply can match Codex's answer by id. Open sends
 * initialize and then a start or resume request. Messages sent before the thread id is known, or
 * while a turn runs whose id isn't known yet, wait in waiting until flush sends them as turn/start
 * or turn/steer. Changes of mode, model and effort made through Encode apply to the next request
 * built.
 */
#include "codex/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/mentions.h"
#include "sys/files.h"

namespace velna::codex {

namespace {

namespace k = model::kind;

// The written form of a line. Everything in it is text, numbers, booleans and raw JSON that
// Codex sent, so writing cannot fail.
template <class T>
std::string marshal(const T& v) {
  return json::Marshal(v).value_or("");
}

// The items of a turn/start or turn/steer: the text, then the pictures.
json::Value inputItems(const agent::Input& in) {
  // Pictures given separately win. Otherwise SplitImages takes the images mentioned in the text
  // out of it.
  std::string text = in.Text;
  std::vector<std::string> pictures = in.Pictures;
  if (pictures.empty()) std::tie(text, pictures) = claude::SplitImages(in.Text);
  json::Value list = json::Value::array();
  list.push_back({{"type", "text"}, {"text", text}, {"text_elements", json::Value::array()}});
  for (const auto& p : pictures) list.push_back({{"type", "localImage"}, {"path", p}});
  return list;
}

// Turns stays raw JSON so that historyEvents can read it; only resume replies use it.
struct threadInfo {
  std::string ID, Model, Name;
  json::Raw Turns;
  static constexpr auto JsonFields() {
    using T = threadInfo;
    return json::Fields(json::Field("id", &T::ID), json::Field("model", &T::Model),
                        json::Field("name", &T::Name), json::Field("turns", &T::Turns));
  }
};
// reply prefers this top-level model over the thread's own when it is set.
struct threadResult {
  threadInfo Thread;
  std::string Model;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &threadResult::Thread),
                        json::Field("model", &threadResult::Model));
  }
};
struct turnID {
  std::string ID;
  static constexpr auto JsonFields() { return json::Fields(json::Field("id", &turnID::ID)); }
};
struct turnResult {
  turnID Turn;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("turn", &turnResult::Turn));
  }
};

// Whether a failed resume's message says that Codex keeps no such session.
bool unknownSession(std::string_view message) {
  // The match is on Codex's error text, so a change in that wording changes which branch a failed
  // resume takes in reply.
  return base::Contains(message, "no rollout found");
}

}  // namespace

// Any mode other than the two named, plan and the empty mode included, gets the read-only policy.
policy policyOf(std::string_view mode) {
  if (mode == model::mode::AcceptEdits) return {"on-request", "workspace-write", "workspaceWrite"};
  if (mode == model::mode::BypassPermissions)
    return {"never", "danger-full-access", "dangerFullAccess"};
  return {"on-request", "read-only", "readOnly"};
}

codec::codec(agent::Spec s, std::string m, std::string e)
    : spec(std::move(s)), mode(spec.Mode), model(std::move(m)), effort(std::move(e)) {}

// Ids count up from 1 for each codec. The input is kept so that a refused turn/start or turn/steer
// can be resent.
std::string codec::request(std::string_view method, json::Value params, agent::Input in) {
  ++next;
  calls[next] = call{std::string(method), std::move(in)};
  return marshal(json::Value{
      {"id", next}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// A resume carries the session id and no developer instructions. A start sends the instructions
// when they are set.
std::string codec::threadRequest(bool resume) {
  policy p = policyOf(mode);
  json::Value params = {{"cwd", spec.Dir}, {"approvalPolicy", p.approval}, {"sandbox", p.sandbox}};
  if (!model.empty()) params["model"] = model;
  if (resume) {
    params["threadId"] = spec.Session;
    return request("thread/resume", std::move(params));
  }
  if (!spec.Instructions.empty()) params["developerInstructions"] = spec.Instructions;
  return request("thread/start", std::move(params));
}

std::vector<std::string> codec::Open() {
  json::Value init = {{"capabilities", {{"experimentalApi", true}}},
                      {"clientInfo", {{"name", "velna"}, {"title", "Velna"}, {"version", "1"}}}};
  std::vector<std::string> lines{request("initialize", std::move(init))};
  // Resumes only when the spec asks to and has a session id; otherwise a new thread is started.
  lines.push_back(threadRequest(spec.Resume && !spec.Session.empty()));
  return lines;
}

// Clearing turn marks the new turn's id as unknown until the turn/start reply names it. Resetting
// interrupt keeps an earlier interrupt request from stopping this turn.
std::string codec::turnStart(const agent::Input& in) {
  policy p = policyOf(mode);
  json::Value params = {{"threadId", thread},
                        {"input", inputItems(in)},
                        {"clientUserMessageId", in.ID},
                        {"approvalPolicy", p.approval},
                        {"sandboxPolicy", {{"type", p.type}}},
                        {"summary", "detailed"}};
  if (!model.empty()) params["model"] = model;
  if (!effort.empty()) params["effort"] = effort;
  turn.clear();
  interrupt = false;
  return request("turn/start", std::move(params), in);
}

// expectedTurnId needs turn to be set, and flush and Encode call this only when it is.
std::string codec::steer(const agent::Input& in) {
  json::Value params = {{"threadId", thread},
                        {"expectedTurnId", turn},
                        {"input", inputItems(in)},
                        {"clientUserMessageId", in.ID}};
  return request("turn/steer", std::move(params), in);
}

std::string codec::interruptLine() {
  return request("turn/interrupt", {{"threadId", thread}, {"turnId", turn}});
}

// An interrupt asked for before the turn id was known is sent now, and then the waiting messages
// can steer.
void codec::turnKnown(const std::string& id, std::vector<std::string>& lines) {
  turn = id;
  if (interrupt) {
    interrupt = false;
    lines.push_back(interruptLine());
  }
  flush(lines);
}

// Does nothing until the thread id is known. It walks waiting in order. For example, idle with
// three messages waiting: the first gives turn/start, which clears turn, so the other two stay
// held until turnKnown flushes them as steers.
void codec::flush(std::vector<std::string>& lines) {
  if (thread.empty()) return;
  std::deque<agent::Input> held;
  for (auto& in : waiting) {
    if (!working) {
      working = true;
      lines.push_back(turnStart(in));
    } else if (!turn.empty()) {
      lines.push_back(steer(in));
    } else {
      held.push_back(std::move(in));
    }
  }
  waiting = std::move(held);
}

// Method and id together mean a request from Codex, a method alone a notification, and an id alone
// a reply to our own request. Lines that fail to parse give nothing.
agent::Parsed codec::Parse(std::string_view line) {
  message m;
  if (json::Unmarshal(line, m)) return {};
  if (!m.Method.empty() && !m.ID.empty()) return serverRequest(m);
  if (!m.Method.empty()) return notification(m);
  if (!m.ID.empty()) return reply(m);
  return {};
}

agent::Parsed codec::reply(const message& m) {
  int64_t id = 0;
  const std::string& raw = m.ID.text;
  // Ids that aren't wholly a decimal integer, or that match no recorded call, are ignored. The
  // call is erased once answered, so a repeated reply is ignored too.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (ec != std::errc() || end != raw.data() + raw.size()) return {};
  auto it = calls.find(id);
  if (it == calls.end()) return {};
  call c = std::move(it->second);
  calls.erase(it);

  agent::Parsed out;
  if (m.Error) {
    const std::string& text = m.Error->Message;
    if (c.method == "turn/start") {
      // A refused turn/start ends the turn as a retryable error and clears working, so flush can
      // start the next turn.
      working = false;
      auto end = std::make_shared<model::TurnEnd>();
      end->Outcome = std::string(model::outcome::Error);
      end->Retryable = true;
      out.Events.push_back({.Kind = std::string(k::Turn),
                            .Text = "Codex couldn't start the turn: " + text,
                            .Failed = true,
                            .TurnEnd = std::move(end)});
      // Messages that waited to steer this turn start the next one.
      flush(out.Lines);
    } else if (c.method == "turn/steer") {
      // The refused message waits again and goes out at the next flush.
      if (working) {
        waiting.push_back(std::move(c.input));
      } else {
        // The turn ended before the steer was refused: the message starts a turn of its own.
        working = true;
        out.Lines.push_back(turnStart(c.input));
      }
    } else if (c.method == "thread/start") {
      out.Events.push_back(
          {.Kind = std::string(k::Exited), .Text = "Codex couldn't start a thread: " + text});
    } else if (c.method == "thread/resume" && !indexed) {
      // Codex may find the thread once it has indexed its saved sessions.
      indexed = true;
      out.Lines.push_back(request("thread/list", {{"limit", 1}, {"useStateDbOnly", false}}));
      out.Lines.push_back(threadRequest(true));
    } else if (c.method == "thread/resume" && !unknownSession(text)) {
      // The session is there but can't be resumed now (another program holds it): starting
      // afresh would make a second conversation of it. The messages that waited fail instead.
      std::string why = "Codex couldn't resume its session: " + text;
      if (!waiting.empty()) {
        waiting.clear();
        auto end = std::make_shared<model::TurnEnd>();
        end->Outcome = std::string(model::outcome::Error);
        end->Retryable = true;
        out.Events.push_back(
            {.Kind = std::string(k::Turn), .Text = why, .Failed = true, .TurnEnd = std::move(end)});
      }
      out.Events.push_back({.Kind = std::string(k::Exited), .Text = std::move(why)});
    } else if (c.method == "thread/resume") {
      out.Events.push_back(noteEvent("fresh-" + spec.ID,
                                     "Codex had no saved session for this thread, so it starts "
                                     "afresh: it won't remember what's above.",
                                     model::note::Resumed, ""));
      out.Lines.push_back(threadRequest(false));
    } else {
      // A failure of any other request becomes a note, keyed by the request id, on the current
      // turn.
      out.Events.push_back(noteEvent(fmt::format("error-{}", id), text, "", turn));
    }
    return out;
  }

  if (c.method == "turn/start") {
    turnResult r;
    (void)json::Unmarshal(m.Result.text, r);
    // The id is taken only while the turn still runs and no id is known, so a late reply to a turn
    // that already ended doesn't revive it.
    if (!r.Turn.ID.empty() && turn.empty() && working) turnKnown(r.Turn.ID, out.Lines);
  } else if (c.method == "thread/start" || c.method == "thread/resume") {
    threadResult r;
    (void)json::Unmarshal(m.Result.text, r);
    // Resume replies first replay the saved turns as events, so the history comes before the
    // started event.
    thread = r.Thread.ID;
    if (c.method == "thread/resume") out.Events = historyEvents(r.Thread.Turns.text, spec.Dir);
    out.Events.push_back({.Kind = std::string(k::Started),
                          .Model = r.Model.empty() ? r.Thread.Model : r.Model,
                          .Mode = mode,
                          .Session = thread});
    if (!r.Thread.Name.empty())
      out.Events.push_back({.Kind = std::string(k::Title), .Text = r.Thread.Name});
    // The thread id is now known, so the messages waiting since Open go out.
    flush(out.Lines);
  }
  return out;
}

base::Result<agent::Encoded> codec::Encode(const agent::Input& in) {
  agent::Encoded out;
  // A sent message shows at once as a user entry. Waiting marks it as queued behind the running
  // turn.
  if (in.Kind == "send") {
    auto e = std::make_shared<model::Entry>();
    e->ID = in.ID;
    e->Kind = std::string(model::entry::User);
    e->Text = in.Text;
    e->Origin = in.Origin;
    e->At = base::Now();
    e->Turn = turn;
    for (const auto& p : in.Pictures) e->Pictures.push_back({.Path = p, .Name = sys::Base(p)});
    e->Images = int64_t(e->Pictures.size());
    e->Waiting = working;
    out.Events.push_back({.Kind = std::string(k::User), .Entry = std::move(e)});
    if (working) {
      out.Events.push_back(
          noteEvent("queued-" + in.ID, "Sent while it worked", model::note::Queued, turn));
      // Steers when both the turn and the thread are known; otherwise the message waits for flush.
      if (!turn.empty() && !thread.empty())
        out.Lines.push_back(steer(in));
      else
        waiting.push_back(in);
    } else {
      if (!thread.empty()) {
        working = true;
        out.Lines.push_back(turnStart(in));
      } else {
        waiting.push_back(in);
      }
      // The working turn event is sent even when the message still waits for the thread.
      out.Events.push_back({.Kind = std::string(k::Turn), .Working = true});
    }
    return out;
  }
  if (in.Kind == "answer") return answer(in);
  // An interrupt made before the turn id is known is remembered and sent by turnKnown. With no
  // turn running, an interrupt does nothing.
  if (in.Kind == "interrupt") {
    if (working && !turn.empty())
      out.Lines.push_back(interruptLine());
    else if (working)
      interrupt = true;
    return out;
  }
  if (in.Kind == "mode") {
    mode = in.Value;
    return out;
  }
  if (in.Kind == "model") {
    // A Claude model alias is cleared, so no model is sent and Codex uses its own.
    model = agent::IsClaudeAlias(in.Value) ? "" : in.Value;
    return out;
  }
  if (in.Kind == "effort") {
    // max becomes Codex's xhigh; other values pass through unchanged.
    effort = in.Value == "max" ? "xhigh" : in.Value;
    return out;
  }
  return std::unexpected(base::Error("codex: no input " + base::Quote(in.Kind)));
}

}  // namespace velna::codex

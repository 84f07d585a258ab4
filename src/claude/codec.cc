/*
 * Translates between the agent host and Claude Code's stream-JSON protocol. Open writes the
 * initialize request, and Encode turns inputs into user-message lines, control requests for mode,
 * model and interrupt, or control responses that answer permission asks. Incoming lines go first
 * to the parser's fast delta path; any other line goes through general, which sends control lines
 * to handle and the rest to the parser's feed. Asks are kept by request id from handle until
 * answer or a cancel removes them. send and answer update turn state held in the parser p: turn,
 * working, interrupted, sent and denied.
 */
#include "claude/codec.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/mentions.h"
#include "claude/text.h"
#include "claude/tools.h"
#include "sys/files.h"

namespace velna::claude {

namespace {

namespace k = model::kind;

// The written form of a line; the objects hold only texts, booleans, null and values received
// from the agent, so writing cannot fail.
std::string marshal(const json::Value& v) { return json::Marshal(v).value_or(""); }

// The body of a control response: a success carries the answer, an error its text.
struct responseBody {
  // Error and Response are omitted when empty, so a success line carries no error key and an error
  // line carries no answer.
  std::string Error, RequestID;
  json::Raw Response;
  std::string Subtype;
  static constexpr auto JsonFields() {
    using T = responseBody;
    return json::Fields(json::Field("error", &T::Error, json::OmitEmpty),
                        json::Field("request_id", &T::RequestID),
                        json::Field("response", &T::Response, json::OmitEmpty),
                        json::Field("subtype", &T::Subtype));
  }
};

// The keys come out in the listed order, as the exact patterns in the end-to-end test show.
struct responseLine {
  responseBody Response;
  std::string Type;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("response", &responseLine::Response),
                        json::Field("type", &responseLine::Type));
  }
};

// The agent gets its own input and suggestions back exactly as it sent them, so they stay raw
// rather than going through a value that would reorder keys and rewrite numbers.
struct allowAnswer {
  // Behavior defaults to "allow", so a default-built answer only needs its input set.
  std::string Behavior = "allow";
  json::Raw UpdatedInput, UpdatedPermissions;
  static constexpr auto JsonFields() {
    using T = allowAnswer;
    return json::Fields(json::Field("behavior", &T::Behavior),
                        json::Field("updatedInput", &T::UpdatedInput),
                        json::Field("updatedPermissions", &T::UpdatedPermissions, json::OmitEmpty));
  }
};

// A missing key, or one whose value isn't a string, gives "".
std::string text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// An entry that isn't an object still adds an empty Question, so answers keep their positions.
// Options without a label are skipped.
std::vector<model::Question> questions(const json::Value& input) {
  std::vector<model::Question> out;
  auto list = input.find("questions");
  if (list == input.end() || !list->is_array()) return out;
  for (const auto& el : *list) {
    model::Question q;
    if (el.is_object()) {
      q.Question = text(el, "question");
      q.Header = text(el, "header");
      if (auto m = el.find("multiSelect"); m != el.end() && m->is_boolean())
        q.Multi = m->get<bool>();
      if (auto opts = el.find("options"); opts != el.end() && opts->is_array()) {
        for (const auto& o : *opts) {
          if (!o.is_object()) continue;
          std::string label = text(o, "label");
          if (!label.empty()) q.Options.push_back(std::move(label));
        }
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::shared_ptr<model::Entry> noteEntry(const std::string& id, const std::string& txt,
                                        std::string_view noteKind) {
  auto e = std::make_shared<model::Entry>();
  e->ID = id;
  e->Kind = std::string(model::entry::Note);
  e->Text = txt;
  e->Note = std::string(noteKind);
  return e;
}

}  // namespace

// Builds the card shown for a can_use_tool request. The title and detail are chosen by tool name,
// and the request id becomes the ask's ID.
model::Ask ask(const control& c, std::string_view folder) {
  const controlRequest& r = c.Request;
  model::Ask a;
  a.ID = c.RequestID;
  a.ToolID = r.ToolUseID;
  a.Tool = r.ToolName;
  a.Input = r.Input.text;
  const std::string& sug = r.PermissionSuggestions.text;
  // Suggestions are kept only when they hold something, and answer sends them back only for
  // "always".
  if (sug != "null" && sug != "[]") a.Suggestions = sug;
  json::Value input = inputObject(r.Input.text);

  const std::string& name = r.ToolName;
  if (name == "Bash") {
    std::string desc = text(input, "description");
    // A description "Remove x" gives the title "Remove x?"; with none, the fixed question is used.
    a.Title = desc.empty() ? "Run a command?" : desc + "?";
    a.Detail = text(input, "command");
  } else if (name == "Write") {
    std::string path = text(input, "file_path");
    a.Title = "Write " + sys::Base(path) + "?";
    a.Detail = shortPath(path, folder);
  } else if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
    std::string path = text(input, "file_path");
    // NotebookEdit names its file with notebook_path, which is used when file_path is empty.
    if (path.empty()) path = text(input, "notebook_path");
    a.Title = "Edit " + sys::Base(path) + "?";
    a.Detail = shortPath(path, folder);
  } else if (name == "WebFetch") {
    a.Title = "Fetch a page?";
    a.Detail = text(input, "url");
  } else if (name == "ExitPlanMode") {
    a.Title = "Start on this plan?";
    a.Plan = text(input, "plan");
  } else if (name == "AskUserQuestion") {
    a.Title = "A question for you";
    a.Questions = questions(input);
  } else {
    // The display name is preferred for the title. The detail comes from summary and falls back to
    // the request's description.
    a.Title = "Use " + (r.DisplayName.empty() ? name : r.DisplayName) + "?";
    a.Detail = summary(name, input, folder);
    if (a.Detail.empty()) a.Detail = r.Description;
  }
  return a;
}

codec::codec(std::string dir) : p(newParser(std::move(dir))) { p.live = true; }

// The counter is incremented before use, so ids run velna-1, velna-2 and so on. A non-object extra
// is replaced by an empty object, and "subtype" is always set last, overriding any key of that
// name in extra.
std::string codec::request(std::string_view subtype, const json::Value& extra) {
  ++next;
  json::Value req = extra.is_object() ? extra : json::Value::object();
  req["subtype"] = subtype;
  return marshal({{"request", std::move(req)},
                  {"request_id", "velna-" + std::to_string(next)},
                  {"type", "control_request"}});
}

// A non-empty errText makes the response an error and drops the answer.
std::string codec::respond(std::string_view id, const json::Raw& answer, std::string_view errText) {
  responseLine line{.Response = {.RequestID = std::string(id)}, .Type = "control_response"};
  if (errText.empty()) {
    line.Response.Response = answer;
    line.Response.Subtype = "success";
  } else {
    line.Response.Error = std::string(errText);
    line.Response.Subtype = "error";
  }
  return json::Marshal(line).value_or("");
}

// The first line of a session asks Claude Code to initialize; its reply lists the commands.
std::vector<std::string> codec::Open() { return {request("initialize", nullptr)}; }

agent::Parsed codec::Parse(std::string_view line) {
  agent::Parsed out;
  ParseInto(line, out);
  return out;
}

void codec::ParseInto(std::string_view line, agent::Parsed& out) {
  // The lists keep their room from line to line: a delta line allocates none.
  out.Events.clear();
  out.Lines.clear();
  // A line the delta path doesn't take replaces out wholly with general's result, so that path
  // keeps no retained room.
  if (!p.feedDelta(line, out.Events)) out = general(line);
}

agent::Parsed codec::general(std::string_view line) {
  struct typed {
    std::string Type;
    static constexpr auto JsonFields() { return json::Fields(json::Field("type", &typed::Type)); }
  } t;
  // A line that isn't JSON with a type yields no events and no lines.
  if (json::Unmarshal(line, t)) return {};
  if (t.Type == "control_request" || t.Type == "control_response" ||
      t.Type == "control_cancel_request") {
    control c;
    if (json::Unmarshal(line, c)) return {};
    return handle(c);
  }
  // Any other line the decoder rejects is also dropped without events.
  auto l = decodeLine(line);
  if (!l) return {};
  return {.Events = p.feed(*l)};
}

agent::Parsed codec::handle(const control& c) {
  agent::Parsed out;
  if (c.Type == "control_response") {
    const controlResponse& r = c.Response;
    // The initialize reply's command list becomes one commands event, as in "commands review".
    if (!r.Response.Commands.empty()) {
      model::Event ev{.Kind = std::string(k::Commands)};
      for (const auto& cmd : r.Response.Commands)
        ev.Commands.push_back(
            {.Name = cmd.Name, .Description = cmd.Description, .Hint = cmd.ArgumentHint});
      out.Events.push_back(std::move(ev));
    }
    // An error response becomes a note with the id "control-" plus the request id.
    if (r.Subtype == "error" && !r.Error.empty())
      out.Events.push_back(
          {.Kind = std::string(k::Note), .ID = "control-" + r.RequestID, .Text = r.Error});
  } else if (c.Type == "control_cancel_request") {
    // A cancel for an ask that is not open, or already answered, produces nothing.
    if (asks.erase(c.RequestID)) {
      auto res = std::make_shared<model::Resolution>();
      res->How = std::string(model::how::Withdrawn);
      out.Events.push_back(
          {.Kind = std::string(k::AskGone), .ID = c.RequestID, .Resolution = std::move(res)});
    }
  } else if (c.Request.Subtype == "can_use_tool") {
    auto a = std::make_shared<const model::Ask>(ask(c, p.cwd));
    // The ask is kept so answer can find it by request id.
    asks[a->ID] = a;
    out.Events.push_back({.Kind = std::string(k::Ask), .Ask = std::move(a)});
  } else {
    // Any other request subtype is answered at once with an error response naming that subtype.
    out.Lines.push_back(respond(c.RequestID, {}, "Velna doesn't handle " + c.Request.Subtype));
  }
  return out;
}

base::Result<agent::Encoded> codec::Encode(const agent::Input& in) {
  if (in.Kind == "send") return send(in);
  if (in.Kind == "answer") return answer(in);
  if (in.Kind == "mode")
    return agent::Encoded{.Lines = {request("set_permission_mode", {{"mode", in.Value}})}};
  if (in.Kind == "model")
    return agent::Encoded{.Lines = {request("set_model", {{"model", in.Value}})}};
  if (in.Kind == "interrupt") {
    // Marks the turn interrupted in the parser's shared state before the request goes out.
    p.interrupted = true;
    return agent::Encoded{.Lines = {request("interrupt", nullptr)}};
  }
  // Effort can't be changed on a running session, and ErrLive tells the caller so.
  if (in.Kind == "effort") return std::unexpected(base::Error(agent::ErrLive));
  return std::unexpected(base::Errorf("claude: no input {}", base::Quote(in.Kind)));
}

agent::Encoded codec::send(const agent::Input& in) {
  // The wire text carries the picture mentions; the entry shows the message as typed.
  std::string content = in.Text;
  // Each picture's mention is appended only when the text doesn't already contain it, then the
  // result is trimmed. An empty text with one picture becomes just that mention.
  for (const auto& path : in.Pictures) {
    std::string m = Mention(path);
    if (!base::Contains(content, m)) content = std::string(base::TrimSpace(content + " " + m));
  }
  std::string line = marshal({{"message", {{"content", content}, {"role", "user"}}},
                              {"parent_tool_use_id", nullptr},
                              {"session_id", ""},
                              {"type", "user"},
                              {"uuid", in.ID}});

  auto e = std::make_shared<model::Entry>();
  e->ID = in.ID;
  e->Kind = std::string(model::entry::User);
  e->Text = in.Text;
  e->Origin = in.Origin;
  e->At = base::Now();

  agent::Encoded out{.Lines = {std::move(line)}};
  // A message sent during a turn joins the current turn as waiting, and a copy in p.sent lets it
  // be shown as taken up later.
  if (p.working) {
    // Sent during a turn: it goes to the agent at once and waits there to be taken up.
    e->Turn = p.turn;
    e->Waiting = true;
    p.sent[in.ID] = *e;
    out.Events.push_back({.Kind = std::string(k::User), .Entry = std::move(e)});
    std::string id = "queued-" + in.ID, txt = "Sent while it worked";
    out.Events.push_back({.Kind = std::string(k::Note),
                          .ID = id,
                          .Text = txt,
                          .Entry = noteEntry(id, txt, model::note::Queued)});
  } else {
    // Otherwise the message starts a new turn whose id is the message's own id.
    p.turn = in.ID;
    p.working = true;
    p.interrupted = false;
    p.turnAt = e->At;
    e->Turn = in.ID;
    out.Events.push_back({.Kind = std::string(k::User), .Entry = std::move(e)});
    out.Events.push_back({.Kind = std::string(k::Turn), .Working = true, .Turn = in.ID});
  }
  return out;
}

// An unknown ask id fails, including one already answered, because the ask is erased at the end.
base::Result<agent::Encoded> codec::answer(const agent::Input& in) {
  auto it = asks.find(in.Ask);
  if (it == asks.end()) return std::unexpected(base::Errorf("there's no ask {}", in.Ask));
  const model::Ask& a = *it->second;
  auto res = std::make_shared<model::Resolution>();
  res->By = in.By;

  std::string reply;
  if (in.How == "allow" || in.How == "always") {
    // The agent's input is echoed back unchanged, or as "{}" when it was empty.
    allowAnswer allow{.UpdatedInput = {a.Input.empty() ? "{}" : a.Input}};
    res->How = std::string(model::how::Allowed);
    // "always" without suggestions is answered and recorded as a plain allow.
    if (in.How == "always" && !a.Suggestions.empty()) {
      allow.UpdatedPermissions = {a.Suggestions};
      res->How = std::string(model::how::Always);
    }
    reply = json::Marshal(allow).value_or("");
  } else if (in.How == "answer") {
    json::Value input = inputObject(a.Input);
    json::Value answers = json::Value::object();
    for (const auto& [q, ans] : in.Answers) answers[q] = ans;
    input["answers"] = std::move(answers);
    reply = marshal({{"behavior", "allow"}, {"updatedInput", std::move(input)}});
    res->How = std::string(model::how::Answered);
    res->Answers = in.Answers;
  } else {
    // Any other How denies. The tool id is recorded in p.denied so its tool result shows as
    // denied, like "result tu2 denied".
    reply = marshal({{"behavior", "deny"},
                     {"message", in.Note.empty() ? std::string("The user said no.") : in.Note}});
    res->How = std::string(model::how::Denied);
    res->Note = in.Note;
    if (!a.ToolID.empty()) p.denied.insert(a.ToolID);
  }

  agent::Encoded out{.Lines = {respond(a.ID, {std::move(reply)}, "")}};
  out.Events.push_back({.Kind = std::string(k::AskGone), .ID = a.ID, .Resolution = std::move(res)});
  asks.erase(it);
  return out;
}

}  // namespace velna::claude

/*
 * Translates between Velna's thread inputs and events and the Agent Client Protocol that tandril
 * --acp speaks as JSON-RPC 2.0 lines. Open sends initialize, and its answer triggers session/new
 * or session/load. The session answer marks the codec ready, applies the wanted model and plan
 * mode, and flushes any sends queued in the meantime. Each outgoing request files its method under
 * its numeric id in calls, so Parse can route a reply by id; prompt holds the id of the running
 * session/prompt and is zero between turns. Permission requests from the agent become asks, kept
 * until they are answered or withdrawn at turn end or on interrupt.
 */
#include "tandril/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "claude/mentions.h"
#include "sys/files.h"
#include "tandril/images.h"

namespace velna::tandril {

namespace {

namespace k = model::kind;

// A request the codec sends; its numeric id is the key its method is filed under in calls.
struct requestLine {
  int64_t ID = 0;
  std::string JSONRPC, Method;
  json::Value Params;
  static constexpr auto JsonFields() {
    using T = requestLine;
    return json::Fields(json::Field("id", &T::ID), json::Field("jsonrpc", &T::JSONRPC),
                        json::Field("method", &T::Method), json::Field("params", &T::Params));
  }
};

// A message with no id, which gets no reply; used for session/cancel.
struct notificationLine {
  std::string JSONRPC, Method;
  json::Value Params;
  static constexpr auto JsonFields() {
    using T = notificationLine;
    return json::Fields(json::Field("jsonrpc", &T::JSONRPC), json::Field("method", &T::Method),
                        json::Field("params", &T::Params));
  }
};

// Our reply to a request the agent made. The id stays the raw JSON the agent sent, string or
// number, so it matches exactly.
struct replyLine {
  json::Raw ID;
  std::string JSONRPC;
  json::Value Result;
  static constexpr auto JsonFields() {
    using T = replyLine;
    return json::Fields(json::Field("id", &T::ID), json::Field("jsonrpc", &T::JSONRPC),
                        json::Field("result", &T::Result));
  }
};

// An error reply to an agent request that the codec does not handle.
struct refusalLine {
  rpcError Error;
  json::Raw ID;
  std::string JSONRPC;
  static constexpr auto JsonFields() {
    using T = refusalLine;
    return json::Fields(json::Field("error", &T::Error), json::Field("id", &T::ID),
                        json::Field("jsonrpc", &T::JSONRPC));
  }
};

// The written form of a line. Everything in it is text, numbers, booleans and raw JSON that
// the agent sent, so writing cannot fail.
template <class T>
std::string marshal(const T& v) {
  return json::Marshal(v).value_or("");
}

// The answer to a permission request: the chosen option, or cancelled when there is none.
std::string permissionReply(const std::string& rpc, const std::string& option) {
  // For example, option "o1" gives {"outcome":{"optionId":"o1","outcome":"selected"}}, and an
  // empty option gives {"outcome":{"outcome":"cancelled"}}.
  json::Value outcome = option.empty() ? json::Value{{"outcome", "cancelled"}}
                                       : json::Value{{"optionId", option}, {"outcome", "selected"}};
  return marshal(replyLine{.ID = {rpc}, .JSONRPC = "2.0", .Result = {{"outcome", outcome}}});
}

// Builds a note both as the event's text and as an entry tied to the given turn, which may be
// empty.
model::Event noteEvent(const std::string& id, const std::string& text, std::string_view noteKind,
                       const std::string& turn) {
  auto e = std::make_shared<model::Entry>();
  e->ID = id;
  e->Kind = std::string(model::entry::Note);
  e->Text = text;
  e->Note = std::string(noteKind);
  e->Turn = turn;
  return {.Kind = std::string(k::Note), .ID = id, .Text = text, .Entry = std::move(e)};
}

// Marks an ask as gone because the agent no longer waits for it, with no one's answer attached.
model::Event withdrawn(const std::string& askID) {
  auto res = std::make_shared<model::Resolution>();
  res->How = std::string(model::how::Withdrawn);
  return {.Kind = std::string(k::AskGone), .ID = askID, .Resolution = std::move(res)};
}

// Go's filepath.Ext: from the last "." of the last element.
std::string_view extension(std::string_view path) {
  // For example, "a/b.PNG" gives ".PNG" (the caller lowers it), while "a.d/b" finds the "/" last
  // and gives nothing.
  size_t i = path.find_last_of("./");
  if (i == std::string_view::npos || path[i] != '.') return {};
  return path.substr(i);
}

struct modelInfo {
  std::string ModelID;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("modelId", &modelInfo::ModelID));
  }
};
struct modelsInfo {
  std::string CurrentModelID;
  std::vector<modelInfo> AvailableModels;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("currentModelId", &modelsInfo::CurrentModelID),
                        json::Field("availableModels", &modelsInfo::AvailableModels));
  }
};
struct modeInfo {
  std::string ID;
  static constexpr auto JsonFields() { return json::Fields(json::Field("id", &modeInfo::ID)); }
};
struct modesInfo {
  std::vector<modeInfo> AvailableModes;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("availableModes", &modesInfo::AvailableModes));
  }
};
// Holds the parts of a session/new or session/load answer that started reads; anything else in the
// answer is ignored, and fields that are missing stay empty.
struct sessionAnswer {
  std::string SessionID;
  modelsInfo Models;
  modesInfo Modes;
  static constexpr auto JsonFields() {
    using T = sessionAnswer;
    return json::Fields(json::Field("sessionId", &T::SessionID), json::Field("models", &T::Models),
                        json::Field("modes", &T::Modes));
  }
};

// Token counts of a prompt answer; absent fields stay 0.
struct usageInfo {
  int64_t InputTokens = 0, OutputTokens = 0, CachedReadTokens = 0, CachedWriteTokens = 0;
  static constexpr auto JsonFields() {
    using T = usageInfo;
    return json::Fields(json::Field("inputTokens", &T::InputTokens),
                        json::Field("outputTokens", &T::OutputTokens),
                        json::Field("cachedReadTokens", &T::CachedReadTokens),
                        json::Field("cachedWriteTokens", &T::CachedWriteTokens));
  }
};
struct promptAnswer {
  std::string StopReason;
  // Absent when the agent reports no usage, and the turn then ends with none.
  std::optional<usageInfo> Usage;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("stopReason", &promptAnswer::StopReason),
                        json::Field("usage", &promptAnswer::Usage));
  }
};

// Kind is the protocol's option kind (allow_once, allow_always, reject_once, reject_always), which
// answer matches on; OptionID is what goes back in the reply.
struct permissionOption {
  std::string OptionID, Kind;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("optionId", &permissionOption::OptionID),
                        json::Field("kind", &permissionOption::Kind));
  }
};
struct permissionRequest {
  toolCall ToolCall;
  std::vector<permissionOption> Options;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("toolCall", &permissionRequest::ToolCall),
                        json::Field("options", &permissionRequest::Options));
  }
};

}  // namespace

// Gives empty for a non-object, a missing key or a non-string value, so callers can chain
// fallbacks on emptiness.
std::string textOf(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A direct URL on the MCP wins. Otherwise the endpoint comes from the first server of its JSON
// configuration, with the token taken from its Authorization header. No MCP, a configuration that
// fails to parse, no servers, or a server without a URL all give none.
std::optional<endpoint> mcpURL(const agent::MCP* mcp) {
  if (!mcp) return std::nullopt;
  if (!mcp->URL.empty()) return endpoint{mcp->URL, mcp->Token};
  agent::MCPConfig c;
  if (json::Unmarshal(mcp->Config, c) || c.MCPServers.empty()) return std::nullopt;
  // The node's configuration names exactly one server.
  const agent::MCPServer& s = c.MCPServers.begin()->second;
  if (s.URL.empty()) return std::nullopt;
  std::string token;
  // For example, "Bearer k1" gives the token "k1"; a header without that prefix is kept whole as
  // the token.
  if (auto it = s.Headers.find("Authorization"); it != s.Headers.end()) {
    token = it->second;
    if (token.size() > 6 && token.starts_with("Bearer ")) token.erase(0, 7);
  }
  return endpoint{s.URL, token};
}

// The mcpServers list of a session request: empty with no endpoint, else one http server named
// after the MCP, or "velna" when it has no name. The Authorization header is added only when there
// is a token.
json::Value mcpServers(const agent::MCP* mcp) {
  json::Value list = json::Value::array();
  auto ep = mcpURL(mcp);
  if (!ep) return list;
  json::Value headers = json::Value::array();
  if (!ep->Token.empty())
    headers.push_back({{"name", "Authorization"}, {"value", "Bearer " + ep->Token}});
  list.push_back({{"headers", std::move(headers)},
                  {"name", mcp->Name.empty() ? std::string("velna") : mcp->Name},
                  {"type", "http"},
                  {"url", ep->URL}});
  return list;
}

// model starts as the spec's. A model input before the session is ready can change it, and started
// drops it when it is an unoffered Claude alias.
codec::codec(agent::Spec s) : spec(std::move(s)), model(spec.Model) {}

// Each request takes the id after the previous one and files its method under that id, so response
// can tell what an answer belongs to; the entry is removed when its answer comes.
std::string codec::request(std::string_view method, json::Value params) {
  ++next;
  calls[next] = std::string(method);
  return marshal(requestLine{
      .ID = next, .JSONRPC = "2.0", .Method = std::string(method), .Params = std::move(params)});
}

// Sets sessionAsked, so only the first initialize answer asks for a session.
std::string codec::sessionRequest(bool load) {
  sessionAsked = true;
  json::Value params = {{"cwd", spec.Dir}, {"mcpServers", mcpServers(spec.MCP.get())}};
  if (!load) return request("session/new", std::move(params));
  params["sessionId"] = spec.Session;
  return request("session/load", std::move(params));
}

std::vector<std::string> codec::Open() {
  // When resuming, the saved session id is known from the start, before load answers.
  if (spec.Resume && !spec.Session.empty()) session = spec.Session;
  // Tells the agent that this client offers no file reading, no file writing and no terminal.
  json::Value caps = {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                      {"terminal", false}};
  return {request("initialize", {{"clientCapabilities", std::move(caps)}, {"protocolVersion", 1}})};
}

// Sorts a line by its fields: method and id make a request from the agent, a method alone makes a
// notification (of which only session/update is used), and an id alone is an answer to one of
// ours. Lines that don't decode are dropped.
agent::Parsed codec::Parse(std::string_view line) {
  message m;
  if (json::Unmarshal(line, m)) return {};
  if (!m.Method.empty() && !m.ID.empty()) return serverRequest(m);
  if (!m.Method.empty()) {
    if (m.Method == "session/update") return {.Events = update(m.Params.text)};
    return {};
  }
  if (!m.ID.empty()) return response(m);
  return {};
}

agent::Parsed codec::response(const message& m) {
  int64_t id = 0;
  const std::string& raw = m.ID.text;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  // An id that isn't entirely a whole number is looked up as 0.
  if (ec != std::errc() || end != raw.data() + raw.size()) id = 0;
  std::string method;
  if (auto it = calls.find(id); it != calls.end()) {
    method = std::move(it->second);
    calls.erase(it);
  }

  agent::Parsed out;
  if (m.Error) {
    const std::string& text = m.Error->Message;
    // A refused load is not fatal: the thread gets a note that earlier history is lost, and a
    // fresh session is asked for in the same output.
    if (method == "session/load") {
      loadRefused = true;
      out.Events.push_back(noteEvent("fresh-" + spec.ID,
                                     "Tandril had no saved session for this thread, so it starts "
                                     "afresh: it won't remember what's above.",
                                     model::note::Resumed, ""));
      out.Lines.push_back(sessionRequest(false));
    } else if (method == "session/prompt") {
      return turnEnd(model::outcome::Error, "Tandril: " + text, nullptr);
    } else if (method == "session/new") {
      out.Events.push_back(
          {.Kind = std::string(k::Exited), .Text = "Tandril couldn't start a session: " + text});
    } else {
      // Any other refusal, including one whose id matched nothing, becomes a note in the current
      // turn keyed by that id.
      out.Events.push_back(noteEvent(fmt::format("error-{}", id), text, "", turn));
    }
  } else if (method == "session/new" || method == "session/load") {
    return started(m.Result.text);
  } else if (method == "session/prompt") {
    promptAnswer a;
    (void)json::Unmarshal(m.Result.text, a);
    std::shared_ptr<const model::Usage> usage;
    // A cancelled turn carries no usage. The codec's latest context and window values go along
    // with the token counts.
    if (a.Usage && a.StopReason != "cancelled")
      usage = std::make_shared<const model::Usage>(
          model::Usage{.In = a.Usage->InputTokens,
                       .Out = a.Usage->OutputTokens,
                       .CacheRead = a.Usage->CachedReadTokens,
                       .CacheWrite = a.Usage->CachedWriteTokens,
                       .Context = context,
                       .Window = window});
    if (a.StopReason == "refusal")
      return turnEnd(model::outcome::Error, "Tandril refused to go on.", std::move(usage));
    if (a.StopReason == "cancelled") return turnEnd(model::outcome::Interrupted, "", nullptr);
    return turnEnd(model::outcome::Done, "", std::move(usage));
  }
  // The session request waits for initialize's answer: an agent refuses it before then.
  if (method == "initialize" && !sessionAsked)
    out.Lines.push_back(sessionRequest(spec.Resume && !spec.Session.empty()));
  return out;
}

// Handles a session answer, new or loaded: adopts the agent's session id when one is sent, marks
// the codec ready and collects the modes.
agent::Parsed codec::started(const std::string& result) {
  sessionAnswer a;
  (void)json::Unmarshal(result, a);
  if (!a.SessionID.empty()) session = a.SessionID;
  ready = true;
  for (const auto& m : a.Modes.AvailableModes) {
    // Modes are filed under the part after the last "#", so "x#plan" is found as "plan" while
    // set_mode sends the full id; an id with no "#" is its own key.
    size_t hash = m.ID.rfind('#');
    modes[hash == std::string::npos ? m.ID : m.ID.substr(hash + 1)] = m.ID;
  }

  agent::Parsed out;
  std::string current = a.Models.CurrentModelID;
  // A wanted model the agent doesn't offer is still asked for, unless it is a Claude alias; an
  // alias is dropped so the agent's current model stands. A model equal to the current one needs
  // no request.
  if (!model.empty()) {
    bool offered = std::any_of(a.Models.AvailableModels.begin(), a.Models.AvailableModels.end(),
                               [&](const modelInfo& m) { return m.ModelID == model; });
    if (!offered && agent::IsClaudeAlias(model)) model.clear();
    if (!model.empty() && model != current) {
      out.Lines.push_back(
          request("session/set_model", {{"modelId", model}, {"sessionId", session}}));
      current = model;
    }
  }
  // Plan mode is set only when the agent lists a mode filed as "plan"; otherwise the session keeps
  // the agent's mode.
  if (spec.Mode == model::mode::Plan) {
    if (auto it = modes.find("plan"); it != modes.end())
      out.Lines.push_back(
          request("session/set_mode", {{"modeId", it->second}, {"sessionId", session}}));
  }
  // The started event reports the model the codec asked for, before the agent confirms it.
  out.Events.push_back(
      {.Kind = std::string(k::Started), .Model = current, .Mode = spec.Mode, .Session = session});
  // Now that the session is ready, the first queued send can go.
  flush(out.Lines, out.Events);
  return out;
}

// Closes the running turn by setting prompt back to 0 and clearing turn. The open asks are
// withdrawn first, and flush can then start the next queued send in the same output.
agent::Parsed codec::turnEnd(std::string_view outcome, std::string text,
                             std::shared_ptr<const model::Usage> usage) {
  auto end = std::make_shared<model::TurnEnd>();
  end->ID = turn;
  end->Outcome = std::string(outcome);
  end->Usage = std::move(usage);
  // Took stays unset when no prompt time was recorded.
  if (!base::IsZero(turnAt)) end->Took = base::Now() - turnAt;
  // Only error outcomes are marked retryable, and only they carry the error text on the event.
  end->Retryable = outcome == model::outcome::Error;
  std::string ended = std::move(turn);
  prompt = 0;
  turn.clear();

  agent::Parsed out;
  withdrawAsks(out.Lines, out.Events);
  model::Event ev{.Kind = std::string(k::Turn), .Turn = ended, .TurnEnd = std::move(end)};
  if (outcome == model::outcome::Error) {
    ev.Failed = true;
    ev.Text = std::move(text);
  }
  out.Events.push_back(std::move(ev));
  flush(out.Lines, out.Events);
  return out;
}

// Each open ask is answered as cancelled and reported as withdrawn. asks is then emptied, so a
// later answer to any of them fails.
void codec::withdrawAsks(std::vector<std::string>& lines, std::vector<model::Event>& events) {
  // An agent waits inside the prompt for every permission it asked for, also once cancelled.
  for (const auto& [id, p] : asks) {
    lines.push_back(permissionReply(p.rpc, ""));
    events.push_back(withdrawn(id));
  }
  asks.clear();
}

// Starts at most one queued send, and only when the session is ready and no prompt runs; the rest
// wait for the next turn end.
void codec::flush(std::vector<std::string>& lines, std::vector<model::Event>& events) {
  if (!ready || prompt != 0 || waiting.empty()) return;
  agent::Input in = std::move(waiting.front());
  waiting.pop_front();
  lines.push_back(promptLine(in));
  auto it = held.find(in.ID);
  if (it == held.end()) return;  // its events went out when it arrived
  // A send that was held behind a turn joins the turn starting now, so its entry goes out again
  // with Waiting off, followed by a working turn event.
  auto e = std::make_shared<model::Entry>(std::move(it->second));
  held.erase(it);
  e->Waiting = false;
  e->Turn = turn;
  events.push_back({.Kind = std::string(k::User), .Entry = std::move(e)});
  events.push_back({.Kind = std::string(k::Turn), .Working = true, .Turn = turn});
}

// Builds the session/prompt request from one text block, then one image block per picture.
// Pictures given with the input are used as they are; without them, image mentions are split out
// of the text.
std::string codec::promptLine(const agent::Input& in) {
  std::string text = in.Text;
  std::vector<std::string> pictures = in.Pictures;
  if (pictures.empty()) std::tie(text, pictures) = claude::SplitImages(in.Text);
  json::Value blocks = json::Value::array();
  blocks.push_back({{"text", text}, {"type", "text"}});
  for (const auto& path : pictures) {
    // A mention is written relative to the thread's folder, where the agent works.
    auto data = sys::ReadFile(sys::IsAbs(path) ? path : sys::Join({spec.Dir, path}));
    // A picture that can't be read is left out, and the prompt still goes.
    if (!data) continue;
    // The type comes from the lowercased extension, and is image/png when the extension is
    // unknown; for example, "shot.JPG" gives image/jpeg.
    std::string_view type = mimeType(base::ToLowerASCII(extension(path)));
    blocks.push_back({{"data", base::Base64Encode(*data)},
                      {"mimeType", type.empty() ? "image/png" : type},
                      {"type", "image"}});
  }
  // From here this input is the running turn, and prompted keeps its trimmed text.
  turn = in.ID;
  turnAt = base::Now();
  prompted.emplace_back(base::TrimSpace(in.Text));
  std::string line =
      request("session/prompt", {{"prompt", std::move(blocks)}, {"sessionId", session}});
  // next is the id the request just used, so prompt names the session/prompt answer still to come.
  prompt = next;
  return line;
}

// Dispatches on the input kind; a mode, model or effort change that can't be applied fails with
// agent::ErrLive.
base::Result<agent::Encoded> codec::Encode(const agent::Input& in) {
  if (in.Kind == "send") return send(in);
  if (in.Kind == "answer") return answer(in);
  if (in.Kind == "interrupt") {
    agent::Encoded out;
    // With no turn running there is nothing to cancel.
    if (prompt == 0) return out;
    // Cancel is a notification, so no answer comes to it; the turn ends when the prompt's own
    // answer arrives with the cancelled stop reason.
    out.Lines.push_back(marshal(notificationLine{
        .JSONRPC = "2.0", .Method = "session/cancel", .Params = {{"sessionId", session}}}));
    withdrawAsks(out.Lines, out.Events);
    return out;
  }
  if (in.Kind == "mode") {
    // Only "plan" and "default" map to agent modes, with "default" going to the mode filed as
    // "agent". Any other value, or a mode the agent didn't list, fails.
    std::string name = in.Value == "plan" ? "plan" : in.Value == "default" ? "agent" : "";
    auto it = name.empty() ? modes.end() : modes.find(name);
    if (!ready || it == modes.end()) return std::unexpected(base::Error(agent::ErrLive));
    return agent::Encoded{
        .Lines = {request("session/set_mode", {{"modeId", it->second}, {"sessionId", session}})}};
  }
  if (in.Kind == "model") {
    // A Claude alias is refused as a model for this agent.
    if (agent::IsClaudeAlias(in.Value)) return std::unexpected(base::Error(agent::ErrLive));
    model = in.Value;
    if (!ready) return agent::Encoded{};  // the set-up applies it
    return agent::Encoded{
        .Lines = {request("session/set_model", {{"modelId", model}, {"sessionId", session}})}};
  }
  // Effort can't change in a running session; flags passes it as --reasoning-effort when the agent
  // starts.
  if (in.Kind == "effort") return std::unexpected(base::Error(agent::ErrLive));
  return std::unexpected(base::Errorf("tandril: no input {}", base::Quote(in.Kind)));
}

// Records the user's entry, then does one of three things: prompts at once, queues until the
// session is ready, or holds the send behind a running turn or an earlier queued send.
agent::Encoded codec::send(const agent::Input& in) {
  model::Entry e;
  e.ID = in.ID;
  e.Kind = std::string(model::entry::User);
  e.Text = in.Text;
  e.Origin = in.Origin;
  e.At = base::Now();
  for (const auto& p : in.Pictures) e.Pictures.push_back({.Path = p, .Name = sys::Base(p)});
  e.Images = static_cast<int>(in.Pictures.size());
  e.Turn = in.ID;

  agent::Encoded out;
  if (prompt != 0 || !waiting.empty()) {
    // Behind a running turn, or behind a send that waits for the session: held until it goes.
    std::string running = prompt != 0 ? turn : waiting.front().ID;
    e.Waiting = true;
    // held keeps the entry so that flush can send it again, no longer waiting, when its turn
    // starts.
    held[in.ID] = e;
    waiting.push_back(in);
    out.Events.push_back(
        {.Kind = std::string(k::User), .Entry = std::make_shared<model::Entry>(std::move(e))});
    out.Events.push_back(noteEvent("queued-" + in.ID,
                                   "Sent while it worked: it goes when this turn ends",
                                   model::note::Queued, running));
    return out;
  }
  if (ready) {
    out.Lines.push_back(promptLine(in));
  } else {
    // Before the session is ready the send waits without being held. Its entry and working turn go
    // out now, and flush later sends only the prompt.
    waiting.push_back(in);
  }
  out.Events.push_back(
      {.Kind = std::string(k::User), .Entry = std::make_shared<model::Entry>(std::move(e))});
  out.Events.push_back({.Kind = std::string(k::Turn), .Working = true, .Turn = in.ID});
  return out;
}

// Answers an open ask from the options the agent offered for it. The ask is removed first, so a
// second answer to it fails.
base::Result<agent::Encoded> codec::answer(const agent::Input& in) {
  auto it = asks.find(in.Ask);
  if (it == asks.end()) return std::unexpected(base::Errorf("there's no ask {}", in.Ask));
  pending p = std::move(it->second);
  asks.erase(it);

  // The option of the kind asked for, else the narrower one of its family, never a wider one
  // (a single "allow" never becomes a standing permission); with neither the tool does not run,
  // and the answer says so.
  struct choice {
    const char* kind = "";
    std::string_view how;
  };
  // For example, "always" with only allow_once offered picks that option and reports Allowed,
  // while a plain allow with no allow_once offered picks nothing and reports Denied.
  std::array<choice, 2> order;
  if (in.How == "deny") {
    order = {{{"reject_once", model::how::Denied}, {"reject_always", model::how::Denied}}};
  } else if (in.How == "always") {
    order = {{{"allow_always", model::how::Always}, {"allow_once", model::how::Allowed}}};
  } else {
    order = {{{"allow_once", model::how::Allowed}, {}}};
  }
  auto res = std::make_shared<model::Resolution>();
  res->By = in.By;
  std::string option;
  for (const auto& c : order) {
    if (!*c.kind) continue;
    auto o = p.options.find(c.kind);
    if (o == p.options.end() || o->second.empty()) continue;
    option = o->second;
    res->How = std::string(c.how);
    break;
  }
  // With no option chosen the reply says cancelled, so the tool does not run; the user's note is
  // kept only on denials.
  if (option.empty()) res->How = std::string(model::how::Denied);
  if (res->How == model::how::Denied) res->Note = in.Note;

  agent::Encoded out{.Lines = {permissionReply(p.rpc, option)}};
  out.Events.push_back(
      {.Kind = std::string(k::AskGone), .ID = in.Ask, .Resolution = std::move(res)});
  return out;
}

// Turns the agent's permission request into an ask. Any other request gets JSON-RPC's
// method-not-found error, so the agent is not left waiting.
agent::Parsed codec::serverRequest(const message& m) {
  if (m.Method != "session/request_permission") {
    rpcError err{.Code = -32601, .Message = "Velna doesn't handle " + m.Method};
    return {.Lines = {marshal(refusalLine{.Error = err, .ID = m.ID, .JSONRPC = "2.0"})}};
  }
  permissionRequest r;
  (void)json::Unmarshal(m.Params.text, r);  // what does decode still makes an ask to answer
  const toolCall& call = r.ToolCall;

  // The ask id is the JSON-RPC id without quotes, so "7" as a string and 7 as a number both give
  // tandril-7; the raw id is kept for the reply.
  std::string_view bare = m.ID.text;
  while (bare.starts_with('"')) bare.remove_prefix(1);
  while (bare.ends_with('"')) bare.remove_suffix(1);
  std::string id = "tandril-" + std::string(bare);

  pending p{.rpc = m.ID.text};
  for (const auto& o : r.Options) p.options[o.Kind] = o.OptionID;

  auto a = std::make_shared<model::Ask>();
  a->ID = id;
  a->ToolID = call.ID;
  a->Tool = call.Kind;
  std::string_view title = call.Title;
  // A single trailing "?" is not doubled: "Run ls?" and "Run ls" both give "Run ls?".
  if (title.ends_with('?')) title.remove_suffix(1);
  a->Title = std::string(title) + "?";
  a->Input = call.RawInput.text;
  // A standing permission is suggested only when the agent offers allow_always.
  if (p.options.contains("allow_always")) a->Suggestions = "always";
  json::Value input = json::ParseValue(call.RawInput.text).value_or(json::Value());
  // The detail shown is the first present value of command, fileName, path and url, in that order;
  // the two file values go through shortPath with the thread's folder.
  if (std::string cmd = textOf(input, "command"); !cmd.empty()) {
    a->Detail = cmd;
  } else if (std::string file = textOf(input, "fileName"); !file.empty()) {
    a->Detail = shortPath(file, spec.Dir);
  } else if (std::string path = textOf(input, "path"); !path.empty()) {
    a->Detail = shortPath(path, spec.Dir);
  } else {
    a->Detail = textOf(input, "url");
  }

  // The ask stays open from here until it is answered, or until it is withdrawn when the turn ends
  // or is interrupted.
  asks[id] = std::move(p);
  return {.Events = {{.Kind = std::string(k::Ask), .Ask = std::move(a)}}};
}

}  // namespace velna::tandril

// The client side of the Agent Client Protocol as Tandril speaks it on its standard input and
// output: JSON-RPC 2.0, one object per line. The codec sets a session up (initialize, then a new
// or a loaded session, then the wanted model and plan mode), sends the user's messages as
// prompts one at a time, ends turns from the prompt answers, turns the agent's permission
// requests into asks, and translates the agent's session updates into events.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/time.h"
#include "json/json.h"
#include "jsonrpc/message.h"
#include "model/event.h"

namespace velna::tandril {

// The URL and bearer token of a thread's tool endpoint.
struct endpoint {
  std::string URL, Token;
};
// The endpoint named by the spec's MCP record: its own URL when set, else the one server of
// its configuration text; none when neither gives a URL.
std::optional<endpoint> mcpURL(const agent::MCP* mcp);
// The "mcpServers" list of a session request: empty, or the one HTTP server.
json::Value mcpServers(const agent::MCP* mcp);

// The path relative to the folder when it lies below it; "/" is the only separator here.
std::string shortPath(std::string_view path, std::string_view folder);

// The exit code of the trailer the agent appends to a shell command's output, and the text
// before the trailer; none when the text does not end with one.
struct shellExit {
  int code = 0;
  size_t at = 0;  // where the trailer (with the newline before it) begins
};
std::optional<shellExit> shellTrailer(std::string_view text);

// One received line.
using rpcError = jsonrpc::Error;
using message = jsonrpc::RawMessage;

// The agent's tool call, in "tool_call" and "tool_call_update" updates and permission requests.
struct contentBlock {
  std::string Type, Text, Data, MimeType;
  static constexpr auto JsonFields() {
    using T = contentBlock;
    return json::Fields(json::Field("type", &T::Type), json::Field("text", &T::Text),
                        json::Field("data", &T::Data), json::Field("mimeType", &T::MimeType));
  }
};
struct contentItem {
  std::string Type, Path, OldText, NewText;
  contentBlock Content;
  static constexpr auto JsonFields() {
    using T = contentItem;
    return json::Fields(json::Field("type", &T::Type), json::Field("path", &T::Path),
                        json::Field("oldText", &T::OldText), json::Field("newText", &T::NewText),
                        json::Field("content", &T::Content));
  }
};
struct location {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &location::Path)); }
};
struct toolCall {
  std::string ID, Title, Kind, Status;
  json::Raw RawInput;
  std::vector<contentItem> Content;
  json::Raw RawOutput;  // read leniently: agents put any JSON there
  std::vector<location> Locations;
  static constexpr auto JsonFields() {
    using T = toolCall;
    return json::Fields(json::Field("toolCallId", &T::ID), json::Field("title", &T::Title),
                        json::Field("kind", &T::Kind), json::Field("status", &T::Status),
                        json::Field("rawInput", &T::RawInput), json::Field("content", &T::Content),
                        json::Field("rawOutput", &T::RawOutput),
                        json::Field("locations", &T::Locations));
  }
};

// The text under the key of a JSON object; empty when it is no text or no object.
std::string textOf(const json::Value& obj, const char* key);

// The model's tool kind of the agent's kind; empty for a kind it does not know.
std::string_view toolKind(std::string_view agentKind);

// An open permission request: its raw id and the offered options, option kind to option id.
struct pending {
  std::string rpc;
  std::map<std::string, std::string> options;
};

// One per session; called only under the host's codec lock (or by History alone).
class codec : public agent::Codec {
 public:
  explicit codec(agent::Spec spec);

  base::Result<agent::Encoded> Encode(const agent::Input& in) override;
  // The initialize request. The session request follows once initialize is answered: an agent
  // refuses session requests on a connection that is not initialized yet.
  std::vector<std::string> Open() override;
  agent::Parsed Parse(std::string_view line) override;

  // The update translation of one "session/update" notification's params.
  std::vector<model::Event> update(std::string_view params);
  // Whether a title only repeats a prompt, whole or cut short.
  bool echoes(std::string_view title) const;
  std::shared_ptr<const model::ToolCall> tool(const toolCall& call) const;
  model::Event result(const toolCall& call);

  const agent::Spec spec;
  int64_t next = 0;                      // the id of the last request sent
  std::map<int64_t, std::string> calls;  // request id to method, until answered
  std::string session;
  bool ready = false;
  bool sessionAsked = false;  // the session request has been made
  bool loadRefused = false;   // the saved session could not be loaded
  int64_t prompt = 0;         // the running session/prompt request, 0 when none
  std::string turn;
  base::Time turnAt{};
  std::deque<agent::Input> waiting;          // sends not yet prompted, oldest first
  std::map<std::string, model::Entry> held;  // entries of sends held back, by input id
  std::map<std::string, pending> asks;
  std::map<std::string, std::string> modes;  // short name to mode id
  std::string model;                         // the wanted model
  int64_t context = 0, window = 0;

  // State of the update translation.
  std::set<std::string> messages;
  int users = 0, infos = 0;
  std::vector<std::string> prompted;
  std::map<std::string, std::string> reads;  // tool call id to the one path it reads

 private:
  std::string request(std::string_view method, json::Value params);
  std::string sessionRequest(bool load);
  agent::Parsed response(const message& m);
  agent::Parsed started(const std::string& result);
  agent::Parsed turnEnd(std::string_view outcome, std::string text,
                        std::shared_ptr<const model::Usage> usage);
  // Answers every open ask with the cancelled outcome and reports it withdrawn.
  void withdrawAsks(std::vector<std::string>& lines, std::vector<model::Event>& events);
  // Prompts the oldest waiting send when the session is ready and idle.
  void flush(std::vector<std::string>& lines, std::vector<model::Event>& events);
  std::string promptLine(const agent::Input& in);
  agent::Parsed serverRequest(const message& m);
  base::Result<agent::Encoded> answer(const agent::Input& in);
  agent::Encoded send(const agent::Input& in);
  std::vector<model::Event> infoNote(std::string_view text);
};

}  // namespace velna::tandril

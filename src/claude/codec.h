// The per-session codec of Claude Code's stream-JSON protocol. Beside the conversation lines,
// which the live parser turns into events, runs a control channel: requests with an id in both
// directions, responses that echo the id, and cancellations. The codec opens the session,
// answers the agent's permission requests when the user does, and writes every line the system
// sends to Claude Code.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "claude/parser.h"
#include "json/json.h"
#include "model/event.h"

namespace velna::claude {

// The agent's request on a control line.
struct controlRequest {
  std::string Subtype, ToolName, DisplayName;
  json::Raw Input;
  std::string Description;
  json::Raw PermissionSuggestions;
  std::string ToolUseID;
  static constexpr auto JsonFields() {
    using T = controlRequest;
    return json::Fields(json::Field("subtype", &T::Subtype), json::Field("tool_name", &T::ToolName),
                        json::Field("display_name", &T::DisplayName),
                        json::Field("input", &T::Input),
                        json::Field("description", &T::Description),
                        json::Field("permission_suggestions", &T::PermissionSuggestions),
                        json::Field("tool_use_id", &T::ToolUseID));
  }
};

struct controlCommand {
  std::string Name, Description, ArgumentHint;
  static constexpr auto JsonFields() {
    using T = controlCommand;
    return json::Fields(json::Field("name", &T::Name), json::Field("description", &T::Description),
                        json::Field("argumentHint", &T::ArgumentHint));
  }
};

// The body of a success response; only the slash commands are read.
struct controlAnswer {
  std::vector<controlCommand> Commands;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("commands", &controlAnswer::Commands));
  }
};

// The agent's answer to one of the codec's requests.
struct controlResponse {
  std::string Subtype, RequestID, Error;
  controlAnswer Response;
  static constexpr auto JsonFields() {
    using T = controlResponse;
    return json::Fields(json::Field("subtype", &T::Subtype),
                        json::Field("request_id", &T::RequestID), json::Field("error", &T::Error),
                        json::Field("response", &T::Response));
  }
};

// One control line as read: a request, a response or a cancellation.
struct control {
  std::string Type, RequestID;
  controlRequest Request;
  controlResponse Response;
  static constexpr auto JsonFields() {
    using T = control;
    return json::Fields(json::Field("type", &T::Type), json::Field("request_id", &T::RequestID),
                        json::Field("request", &T::Request), json::Field("response", &T::Response));
  }
};

// The ask of a "can_use_tool" request; paths in its detail are shortened against the folder.
model::Ask ask(const control& c, std::string_view folder);

// One per agent process; called only under the host's codec lock.
class codec : public agent::Codec {
 public:
  explicit codec(std::string dir);

  base::Result<agent::Encoded> Encode(const agent::Input& in) override;
  std::vector<std::string> Open() override;
  agent::Parsed Parse(std::string_view line) override;
  void ParseInto(std::string_view line, agent::Parsed& out) override;

  // One control request, counted: its number is one more than the last. extra holds the
  // request's own keys (an object, or null for none).
  std::string request(std::string_view subtype, const json::Value& extra);
  // A success response with the answer object (JSON text), or an error response when errText
  // is not empty.
  static std::string respond(std::string_view id, const json::Raw& answer,
                             std::string_view errText);

  parser p;  // the live parser, which also holds the turn state the codec shares
  int next = 0;
  std::map<std::string, std::shared_ptr<const model::Ask>> asks;

 private:
  agent::Parsed handle(const control& c);
  agent::Parsed general(std::string_view line);  // any line but a plain delta
  agent::Encoded send(const agent::Input& in);
  base::Result<agent::Encoded> answer(const agent::Input& in);
};

}  // namespace velna::claude

// The client side of Codex's app-server protocol: JSON-RPC messages, one JSON object per
// message (a WebSocket text frame in a served session). The codec opens the session
// (initialize, then a new or resumed Codex thread), starts, steers and interrupts turns, turns
// Codex's approval and question requests into asks and the user's answers into replies, and
// translates Codex's notifications and items into events.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/time.h"
#include "codex/items.h"
#include "json/json.h"
#include "jsonrpc/message.h"
#include "model/event.h"

namespace velna::codex {

// The policy of a permission mode.
struct policy {
  std::string_view approval;  // approvalPolicy
  std::string_view sandbox;   // sandbox of thread requests and the "-s" flag
  std::string_view type;      // sandboxPolicy type of turn requests
};
policy policyOf(std::string_view mode);

using rpcError = jsonrpc::Error;

using message = jsonrpc::RawMessage;

// A token usage report.
struct tokens {
  int64_t Total = 0, In = 0, Cached = 0, CacheWrite = 0, Out = 0;
  static constexpr auto JsonFields() {
    using T = tokens;
    return json::Fields(json::Field("totalTokens", &T::Total), json::Field("inputTokens", &T::In),
                        json::Field("cachedInputTokens", &T::Cached),
                        json::Field("cacheWriteInputTokens", &T::CacheWrite),
                        json::Field("outputTokens", &T::Out));
  }
};

// The parameters of a notification; missing keys read as empty.
struct turnInfo {
  std::string ID, Status;
  int64_t DurationMs = 0;
  std::optional<rpcError> Error;
  static constexpr auto JsonFields() {
    using T = turnInfo;
    return json::Fields(json::Field("id", &T::ID), json::Field("status", &T::Status),
                        json::Field("durationMs", &T::DurationMs), json::Field("error", &T::Error));
  }
};
struct planStep {
  std::string Step, Status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("step", &planStep::Step),
                        json::Field("status", &planStep::Status));
  }
};
struct tokenUsage {
  tokens Total, Last;
  int64_t ModelContextWindow = 0;
  static constexpr auto JsonFields() {
    using T = tokenUsage;
    return json::Fields(json::Field("total", &T::Total), json::Field("last", &T::Last),
                        json::Field("modelContextWindow", &T::ModelContextWindow));
  }
};
struct params {
  std::string ThreadID, TurnID, ItemID, Delta;
  int64_t Index = 0;
  json::Raw Item;
  turnInfo Turn;
  std::vector<planStep> Plan;
  tokenUsage TokenUsage;
  std::string ThreadName;
  bool WillRetry = false;
  rpcError Error;
  json::Raw RequestID;
  std::string ToModel;
  static constexpr auto JsonFields() {
    using T = params;
    return json::Fields(
        json::Field("threadId", &T::ThreadID), json::Field("turnId", &T::TurnID),
        json::Field("itemId", &T::ItemID), json::Field("delta", &T::Delta),
        json::Field("summaryIndex", &T::Index), json::Field("item", &T::Item),
        json::Field("turn", &T::Turn), json::Field("plan", &T::Plan),
        json::Field("tokenUsage", &T::TokenUsage), json::Field("threadName", &T::ThreadName),
        json::Field("willRetry", &T::WillRetry), json::Field("error", &T::Error),
        json::Field("requestId", &T::RequestID), json::Field("toModel", &T::ToModel));
  }
};

// An open request from Codex.
struct pending {
  std::string rpc;  // its id as received
  std::string method;
  std::map<std::string, std::string> questions;  // question text to its id
  json::Raw perms;
};

// A request the codec sent, until its reply.
struct call {
  std::string method;
  agent::Input input;  // the message of a turn/start or turn/steer
};

// One per session; called only under the host's codec lock (or by History alone).
class codec : public agent::Codec {
 public:
  codec(agent::Spec spec, std::string model, std::string effort);

  base::Result<agent::Encoded> Encode(const agent::Input& in) override;
  // The initialize request and the thread request, back to back.
  std::vector<std::string> Open() override;
  agent::Parsed Parse(std::string_view line) override;

  const agent::Spec spec;
  int64_t next = 0;
  std::map<int64_t, call> calls;
  std::string thread, turn;
  bool working = false, interrupt = false;
  std::deque<agent::Input> waiting;
  std::map<std::string, pending> asks;
  std::map<std::string, codex::item> items;  // tool items in progress
  std::string mode, model, effort;
  tokens startTotal, total;
  int64_t context = 0, window = 0;
  base::Time turnAt{};
  std::map<std::string, int64_t> parts;  // reasoning item to its highest summary index
  std::map<std::string, int64_t> notes;
  bool indexed = false;
  // Entries still streaming, by id, with the text received so far: closed when their turn
  // completes, since Codex does not always complete them (an interrupted turn's message).
  std::map<std::string, model::Entry> streaming;

 private:
  std::string request(std::string_view method, json::Value params, agent::Input in = {});
  std::string threadRequest(bool resume);
  std::string turnStart(const agent::Input& in);
  std::string steer(const agent::Input& in);
  std::string interruptLine();
  void turnKnown(const std::string& id, std::vector<std::string>& lines);
  void flush(std::vector<std::string>& lines);
  agent::Parsed reply(const message& m);

  agent::Parsed serverRequest(const message& m);
  base::Result<agent::Encoded> answer(const agent::Input& in);
  agent::Parsed notification(const message& m);
  std::vector<model::Event> item(const codex::item& it, bool completed, const std::string& turnID);
  std::vector<model::Event> turnEnd(const turnInfo& t);
  std::string noteID(std::string_view kind);
  model::Event note(const std::string& id, const std::string& text, std::string_view kind);
  void stream(const model::Entry& e);
};

}  // namespace velna::codex

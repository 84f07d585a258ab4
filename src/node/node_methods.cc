// The node's own methods: what it tells of itself, the app's role, its stop, a change of tools.
#include <chrono>

#include "base/context.h"
#include "node/methods.h"
#include "sys/env.h"

namespace velna::node {

namespace {

constexpr auto kShutdownDelay = std::chrono::milliseconds(100);

}  // namespace

base::Result<jsonrpc::Any> ConnSession::nodeApp(const json::Raw&) {
  n_->setApp(shared_from_this());
  n_->appCame();
  return ok{};
}

base::Result<jsonrpc::Any> ConnSession::nodePing(const json::Raw&) { return ok{}; }

base::Result<jsonrpc::Any> ConnSession::nodeLoad(const json::Raw&) {
  if (auto kept = n_->loadJSON()) return jsonrpc::Encoded{std::move(kept)};
  return n_->Load();
}

base::Result<jsonrpc::Any> ConnSession::nodeInfo(const json::Raw&) {
  if (auto kept = n_->infoJSON()) return jsonrpc::Encoded{std::move(kept)};
  return n_->Info();
}

base::Result<jsonrpc::Any> ConnSession::nodeShutdown(const json::Raw&) {
  if (sys::Getenv("VELNA_TEST_NODE_OLD") == "1")
    return std::unexpected(
        jsonrpc::Error{jsonrpc::kMethodNotFound, "no method node.shutdown"}.Err());
  if (!n_->shutdown) return std::unexpected(jsonrpc::Error{1, "this node runs in the app"}.Err());
  n_->replaced = true;
  // Answered first; the stop follows.
  base::Timer::After(kShutdownDelay, n_->shutdown);
  return ok{};
}

base::Result<jsonrpc::Any> ConnSession::mcpChanged(const json::Raw&) {
  n_->NotifyAll();
  return jsonrpc::Any{};
}

}  // namespace velna::node

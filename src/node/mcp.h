// The node's MCP tool endpoint: one HTTP endpoint on 127.0.0.1 for every thread, at
// "/mcp/<thread>" with a bearer token per thread. Each JSON-RPC request an agent posts is passed
// to the thread's tool host ("mcp.forward") and its answer returned; while no tool host is
// there the last answers to "initialize" and "tools/list" are replayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "mcpkeep/http.h"
#include "mcpkeep/keep.h"
#include "node/node.h"
#include "node/records.h"
#include "sys/files.h"

namespace velna::node {

// How long a request waits for a tool host, how long a forwarded call may take, how long a
// restarted node waits for its kept port, and how long a request's head may take to arrive.
inline constexpr base::Duration kToolHostWait = std::chrono::seconds(20);
inline constexpr base::Duration kForwardLimit = std::chrono::minutes(10);
inline constexpr base::Duration kKeptPortWait = std::chrono::seconds(30);
inline constexpr base::Duration kHeaderTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxMCPBody = 8 << 20;

// Shortens the waits, for tests only; zero restores a constant.
void SetMCPWaitsForTest(base::Duration hostWait, base::Duration forwardLimit,
                        base::Duration keptPortWait);
// The keeper's folder as though a core were in use, for tests only; empty restores the rule.
void SetMCPDirForTest(std::string dir);

// The thread's MCP configuration, with the tool host made the thread's; starts the endpoint
// when needed. Empty when the endpoint has no set-up.
std::string mcpConfig(Node& n, const std::string& thread, std::shared_ptr<ToolHost> host);

// The file an agent reads its thread's MCP configuration from: "mcp.json" in the thread's own
// folder of the agents folder.
std::string mcpFilePath(const std::string& agents, const std::string& thread);

// The spec's MCP configuration in the thread's file, for as long as the agent runs: written
// (mode 0600, in a folder 0700) for each start of the agent and named in the spec, so that no
// token goes on a command line; removed at the session's end unless a later start of the
// thread's agent has replaced it by then.
class mcpFile {
 public:
  // Writes nothing for a spec without a configuration.
  static base::Result<mcpFile> Write(const std::string& agents, agent::Spec& spec);
  void Remove() const;

 private:
  std::string path_;
  sys::FileID id_;
};

struct mcpEndpoint {
  ~mcpEndpoint();

  std::once_flag once;
  std::mutex mu;  // guards everything below but streams
  std::unique_ptr<mcpkeep::Server> srv;
  int port = 0;
  std::string dir;
  base::Error err;
  bool ready = false;   // the maps exist
  bool closed = false;  // handed off: nothing more is served
  std::map<std::string, std::string> tokens;
  std::map<std::string, std::shared_ptr<ToolHost>> hosts;
  std::optional<std::string> key;
  std::shared_ptr<base::Signal> wake;  // set and replaced at each change of tool hosts
  std::map<std::string, std::map<std::string, std::string>> last;
  // The wait for a busy kept port, in the background.
  std::jthread keptWait;
  base::CancelFunc stopWait;

  mcpkeep::Streams streams;
};

}  // namespace velna::node

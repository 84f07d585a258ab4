// The node's MCP tool endpoint: one HTTP endpoint on 127.0.0.1 for every thread, at
// "/mcp/<thread>" with a bearer token per thread, good while the node holds the thread and it
// was not stopped. Each JSON-RPC request an agent posts is passed to the thread's tool host
// ("mcp.forward") and its answer returned; while no tool host is there the last answers to
// "initialize" and "tools/list" are replayed. With a core, agents outlive the node: the next
// one listens on the kept port (or, while something else holds it, on one of its own), and
// serves as well every other port that an agent it adopts was handed, as soon as it can bind
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// How long a request waits for a tool host, how long a forwarded call may take, and how long a
// request's head, and then its body, may take to arrive.
inline constexpr base::Duration kToolHostWait = std::chrono::seconds(20);
inline constexpr base::Duration kForwardLimit = std::chrono::minutes(10);
inline constexpr base::Duration kReadTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxMCPBody = 8 << 20;
// How often a port an adopted agent was handed is asked who holds it, while it can't be bound.
inline constexpr base::Duration kAskAgain = std::chrono::seconds(5);

// Shortens the waits, for tests only; zero restores a constant.
void SetMCPWaitsForTest(base::Duration hostWait, base::Duration forwardLimit);
// The keeper's folder as though a core were in use, for tests only; empty restores the rule.
void SetMCPDirForTest(std::string dir);

// The thread's MCP configuration, with the tool host made the thread's; starts the endpoint
// when needed. It names the port the endpoint listens on for new threads. Empty when the
// endpoint has no set-up or no port.
std::string mcpConfig(Node& n, const std::string& thread, std::shared_ptr<ToolHost> host);
// The same for a restart of the thread's agent, leaving its tool host as it is.
std::string mcpConfigNow(Node& n, const std::string& thread);
// The port of 127.0.0.1 that the spec's MCP configuration names; 0 when none.
int mcpPortOf(const agent::Spec& spec);

// The file an agent reads its thread's MCP configuration from: "mcp.json" (or the name given,
// as for a terminal view's own) in the thread's own folder of the agents folder.
std::string mcpFilePath(const std::string& agents, const std::string& thread,
                        std::string_view name = "mcp.json");

// The spec's MCP configuration in the thread's file, for as long as the agent runs: written
// (mode 0600, in a folder 0700) for each start of the agent and named in the spec, so that no
// token goes on a command line; removed at the session's end unless a later start of the
// thread's agent has replaced it by then.
class mcpFile {
 public:
  // Writes nothing for a spec without a configuration.
  static base::Result<mcpFile> Write(const std::string& agents, agent::Spec& spec,
                                     std::string_view name = "mcp.json");
  void Remove() const;

 private:
  std::string path_;
  sys::FileID id_;
};

struct mcpEndpoint {
  ~mcpEndpoint();
  // Stops serving and the background tasks; later calls do nothing.
  void close();

  std::once_flag once;
  std::mutex mu;                                       // guards everything below but streams
  std::vector<std::unique_ptr<mcpkeep::Server>> srvs;  // one per port served
  std::set<int> served;
  int port = 0;  // the port configurations name: the main listener's; 0 until it listens
  std::string dir;
  base::Error err;
  bool ready = false;   // the maps exist
  bool closed = false;  // handed off: nothing more is served
  std::map<std::string, std::string> tokens;
  std::map<std::string, std::shared_ptr<ToolHost>> hosts;
  std::optional<std::string> key;
  std::shared_ptr<base::Signal> wake;  // set and replaced at each change of tool hosts
  std::map<std::string, std::map<std::string, std::string>> last;
  // Asks who holds the kept port, to know whether the port taken in its place is kept.
  std::jthread keptWait;
  // Ports that adopted agents were handed and that are not served yet, each with when to ask
  // again who holds it; tried in the background until they can be bound.
  std::map<int, std::chrono::steady_clock::time_point> wanted;
  std::condition_variable claimed;  // wanted grew, or closed
  std::jthread claimer;

  mcpkeep::Streams streams;
};

}  // namespace velna::node

// The node: the one object of the node service. It owns the threads, the local terminals, the
// MCP endpoint and the core client; it describes itself and its machine (Info, Load) and keeps
// the costly lists (agents, repositories) for a while. The operations of its other parts are
// declared here, each defined in the file of its part; the connection sessions call them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/version.h"
#include "json/json.h"
#include "jsonrpc/conn.h"
#include "model/event.h"
#include "node/records.h"
#include "pool/records.h"
#include "sys/host.h"
#include "tc/core.h"

namespace velna::agent {
class Adapter;
struct Spec;
}  // namespace velna::agent

namespace velna::tc {
class Client;
}  // namespace velna::tc

namespace velna::node {

class ConnSession;
class agentSession;  // a thread's running session, with the threads
struct thread;       // a thread's record, with its threads
struct terminal;     // a local terminal, with the local terminals
struct hostPlace;    // where the agent hosts in the core live, with the agent hosts
struct mcpEndpoint;  // the MCP endpoint's state, with the endpoint

using base::ProgramVersion;

// How long the agent list and the repository map are kept, and the one limit of the agents'
// checks together.
inline constexpr base::Duration kAgentsKept = std::chrono::seconds(60);
inline constexpr base::Duration kReposKept = std::chrono::seconds(30);
inline constexpr base::Duration kAgentChecks = std::chrono::seconds(15);
inline constexpr base::Duration kSignInCheck = std::chrono::seconds(10);
// Shortens how long the lists are kept, for tests only; zero restores the constants.
void SetKeptForTest(base::Duration agents, base::Duration repos);

// A lock whose wait can be bounded, made of a mutex and a condition rather than a timed mutex,
// whose timed wait the thread checker cannot follow.
class coreLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock_for(base::Duration d) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // A node named after the machine's host name when the name is empty.
  static std::shared_ptr<Node> New(std::string name);
  explicit Node(std::string name);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Ends the node's local work at the stop: local sessions stopped (those in the core left
  // running), local terminals closed, the core client closed.
  void Close();

  node::Info Info();
  pool::Load Load();
  // The answers of "node.info" and "node.load" as JSON, of the values read at the time of the
  // call: node.info's is kept and made again only once what it shows has changed (a value read,
  // a list built again, the core set up). None when the answer can't be encoded.
  std::shared_ptr<const std::string> infoJSON();
  std::shared_ptr<const std::string> loadJSON();
  uint64_t memBytes();
  // Total and used physical memory in bytes; (0, 0) when it cannot be read.
  virtual std::pair<uint64_t, uint64_t> memory();
  std::vector<pool::Agent> Agents();
  bool claudeSignedIn();
  std::map<std::string, std::string> Repos();
  void forgetRepos();
  // Whether Agents and Repos would answer from what they keep, without looking again.
  bool listsFresh();

  // The app's session (5.103's seam, kept here with the sessions): the session that sent
  // "node.app" last and has not ended, or none.
  void setApp(std::shared_ptr<ConnSession> s);
  std::shared_ptr<ConnSession> appSession();
  // Passes a call for the app to its session as "app.call"; waits until the app answers or its
  // connection ends.
  base::Result<json::Raw> forwardApp(const base::Context& ctx,
                                     const std::shared_ptr<ConnSession>& app,
                                     const std::string& method, const json::Raw& params);
  // Passes a notification for the app to its session as an "app.call" notification, queued on
  // its connection: nothing waits for the app.
  void notifyApp(const std::shared_ptr<ConnSession>& app, const std::string& method,
                 const json::Raw& params);
  // The node's own answer to a call for the app while no app is connected.
  virtual base::Result<jsonrpc::Any> appClosed(const std::string& method, const json::Raw& params);
  // The thread a user's word names: its exact id, else an id prefix or its title without regard
  // to case.
  base::Result<ThreadInfo> findThread(const std::string& text);
  // The oldest of a thread's pending asks, taken under its lock; none when it waits on nothing.
  virtual std::optional<model::Ask> oldestAsk(const std::string& thread);

  // Threads.
  virtual base::Result<ThreadInfo> StartThread(const pool::ThreadSpec& spec,
                                               const StartOptions& opts);
  virtual base::Error SendFrom(const std::string& thread, const std::string& id,
                               const std::string& text, const std::string& origin);
  virtual base::Error Interrupt(const std::string& thread);
  virtual base::Error StopThread(const std::string& thread);
  virtual base::Error SetMode(const std::string& thread, const std::string& mode);
  virtual base::Error SetModel(const std::string& thread, const std::string& model);
  virtual base::Error Answer(const std::string& thread, const std::string& ask, bool allow,
                             bool always, const std::string& why,
                             const std::map<std::string, std::string>& answers);
  virtual std::vector<ThreadInfo> Threads();
  // Threads as "threads.list" answers them, and the counts "node.load" gives, made once for
  // every caller until a thread changes. The text is empty when the list can't be encoded.
  struct Listing {
    std::string json;
    int64_t sessions = 0, working = 0;
  };
  std::shared_ptr<const Listing> listing();
  // Replays the thread's log to the callback, then follows it, in runs of the events that
  // came together; gives the cancel, after which no callback comes. The replay, and what came
  // meanwhile, is handed over on the calling task; with pacing, only until the callback refuses
  // a run (RunPacing says how it goes on).
  virtual base::Result<base::CancelFunc> SubscribeRuns(const std::string& thread, RunCallback cb,
                                                       std::shared_ptr<RunPacing> pacing = nullptr);
  // The same, an event at a time.
  base::Result<base::CancelFunc> SubscribeThread(const std::string& thread, EventCallback cb);
  virtual int64_t LogStart(const std::string& thread);
  virtual void stopAll();
  // The thread's record, or "no thread %s on %s"; records a failed first start left are none.
  base::Result<std::shared_ptr<thread>> threadOf(const std::string& id);
  // Whether the thread's agents may use its tools: the node holds it (an adopted one once the
  // adoption is done) and it was not stopped.
  bool toolsOpen(const std::string& id);
  // Starts a thread's session: an agent host in the core when the node has one, else in the
  // node.
  virtual base::Result<std::shared_ptr<agentSession>> startSession(
      const std::shared_ptr<agent::Adapter>& adapter, const agent::Spec& spec);

  // Thread history and transcripts.
  virtual base::Result<std::vector<model::Event>> ReadThreadOf(const std::string& thread,
                                                               const std::string& dir,
                                                               const std::string& agent,
                                                               const std::string& session);
  virtual base::Result<HistoryPage> PageThreadOf(const std::string& thread, const std::string& dir,
                                                 const std::string& agent,
                                                 const std::string& session, int64_t before,
                                                 int64_t turns);
  // The node's log of a thread it holds (with the offset its first event was loaded from),
  // else the newest page of the thread's Claude Code transcript.
  virtual base::Result<HistoryPage> ReadThreadPaged(const std::string& thread,
                                                    const std::string& dir);
  // One page of a Claude thread's transcript: turns prompts (20 when 0 or less) ending at or
  // before the byte offset before (from the end when negative).
  virtual base::Result<HistoryPage> PageThread(const std::string& thread, const std::string& dir,
                                               int64_t before, int64_t turns);
  virtual base::Result<std::string> GetTranscript(const std::string& thread,
                                                  const std::string& dir);
  virtual base::Error PutTranscript(const std::string& thread, const std::string& dir,
                                    const std::string& data);

  // The MCP endpoint.
  virtual base::Error StartMCP();
  virtual bool HandOffMCP(base::Duration wait);
  virtual void setToolHost(const std::string& thread, std::shared_ptr<ToolHost> host);
  // Serves the port that an adopted agent's configuration names, as soon as it can be bound.
  void serveAdoptedMCP(const agent::Spec& spec);
  virtual void appCame();
  // Tells every tool-list stream of the endpoint that the app's tool list changed.
  virtual void NotifyAll();

  // Git checkouts and worktrees.
  virtual base::Error Fetch(const std::string& dir, const std::string& remote);
  virtual base::Result<std::string> Worktree(const std::string& dir, const std::string& branch);
  virtual base::Result<WIPCommit> CommitWIP(const std::string& dir, const std::string& message);
  virtual base::Error PushBranch(const std::string& dir, const std::string& branch,
                                 const std::string& remote);
  virtual base::Error TakeBranch(const std::string& dir, const std::string& branch,
                                 const std::string& ref);
  virtual base::Result<std::string> InitCheckout(const std::string& origin);
  virtual base::Result<std::string> EnsureCheckout(const std::string& origin,
                                                   const std::string& branch);

  // Files and attachments.
  virtual base::Result<std::vector<FileEntry>> ListDir(const std::string& dir);
  virtual base::Result<FileChunk> ReadFile(const std::string& path, int64_t offset, int64_t max);
  virtual base::Result<std::string> Attach(const std::string& id, const std::string& name,
                                           int64_t offset, const std::string& data);

  // Terminals.
  virtual std::vector<TerminalInfo> Terminals();
  virtual base::Result<TerminalInfo> OpenTerminal(const std::vector<std::string>& command,
                                                  const std::string& dir,
                                                  const std::vector<std::string>& env, int64_t cols,
                                                  int64_t rows, int64_t cellWidth,
                                                  int64_t cellHeight, const std::string& thread);
  virtual base::Error CloseTerminal(const std::string& id);
  // Waits for the terminal to take the input no longer than ctx.
  virtual base::Error TerminalInput(const std::string& id, std::string_view data,
                                    const base::Context& ctx = base::Context());
  virtual base::Error ResizeTerminal(const std::string& id, int64_t cols, int64_t rows,
                                     int64_t cellWidth, int64_t cellHeight);
  // from is an output position; -1 when the subscriber gave none.
  virtual base::Result<TermSubscription> SubscribeTerminalView(const std::string& id, int64_t from,
                                                               OutputCallback out,
                                                               ExitCallback exit);
  virtual void closeTerminals();
  // Refuses, saying how to go on, while a terminal view that doesn't join the thread's session
  // runs on it: the thread's own agent, or a second such view, would fork the conversation.
  base::Error heldByView(const std::string& thread);

  // The terminal-host core (core.h).
  // Records the core chosen at start-up and starts adopting the agent hosts running in it.
  void UseCore(tc::Core core);
  // The core; none when terminals and agents run inside the node.
  std::shared_ptr<const tc::Core> Core();
  // Waits (at most 20 s) until the adoption of the agent hosts found at start has finished.
  void waitAdopted();
  // Where the agent hosts in the core live; none without a core.
  std::shared_ptr<const hostPlace> Hosts();
  // The one connection to the core, dialled (the core started or restarted) under tcMu, within
  // a limit of its own that starts once tcMu is held; ctx can only end the dial sooner.
  base::Result<std::shared_ptr<tc::Client>> tcClient(const base::Context& ctx = base::Context());
  virtual std::optional<TCInfo> tcInfo();
  virtual void tcClientClose();

  const std::string name;

  std::mutex mu;  // the node's lock: threads, terms, termSeq, app
  std::map<std::string, std::shared_ptr<thread>> threads;
  std::map<std::string, std::shared_ptr<terminal>> terms;
  int64_t termSeq = 0;
  std::shared_ptr<ConnSession> app;

  // The command line of the built-in fake agent; empty when this program's path is unknown.
  std::function<std::vector<std::string>()> fakeAgent;
  std::shared_ptr<mcpEndpoint> mcp;  // made by the endpoint's set-up
  coreLock tcMu;                     // the core lock: tc, tcEnsured; held while dialling
  std::shared_ptr<tc::Client> tc;
  bool tcEnsured = false;  // a connection was once made through Ensure; later ones only dial
  base::Signal tcStopped;  // the core client was closed at the stop: no attaching again

  // Ends the node's run; none when the node runs in the app.
  std::function<void()> shutdown;
  std::atomic<int64_t> clients{0};  // connections being served
  std::atomic<bool> replaced{false};

 private:
  using monoTime = std::chrono::steady_clock::time_point;
  std::mutex cacheMu;  // agents, repos, memTotal, list*, info; the stamps' writes
  std::vector<pool::Agent> agents;
  std::map<std::string, std::string> repos;
  // When the agent list and the repository map were built, on the monotonic clock: atomic, so
  // that whether both are fresh is known without the lock; none before the first build.
  static constexpr monoTime kNever = monoTime::min();
  std::atomic<monoTime> agentsAt{kNever}, reposAt{kNever};
  // Bumped whenever what node.info shows beside the values it reads may have changed: a list
  // built again or forgotten, the core set up.
  std::atomic<uint64_t> shown{0};
  uint64_t memTotal = 0;
  // What node.info reads at the time of each call.
  struct facts {
    std::string hostname, exe, workspace, home, codeDir;
    int64_t exeMod = 0, pid = 0;
    int cpus = 1;
    bool operator==(const facts&) const = default;
  };
  facts factsNow();
  node::Info infoOf(const facts& f);
  uint64_t listAt = 0;  // the change that listed was made after
  std::shared_ptr<const Listing> listed;
  // The encoded answer of node.info and what it was made from. It stands for as long as nothing
  // it shows has changed since it was made.
  struct keptAnswer {
    std::string json;
    uint64_t shown = 0;  // the count of the node's changes it was made after
    facts read;
  };
  // The answer kept, and its address: many callers on many cores ask at once, so whether the one
  // kept stands is found without a lock, from the address and the answer the calling thread
  // holds.
  std::shared_ptr<const keptAnswer> info;
  std::atomic<const keptAnswer*> infoNow{nullptr};
  // Whether Agents and Repos would answer from what they keep at the time now.
  bool listsFresh(monoTime now) const;

  // Set once at start-up and read by every terminal operation and thread lookup, so kept apart
  // from tcMu, which a dial holds for up to 20 s.
  std::mutex coreMu;  // core, hosts, adopted
  std::shared_ptr<const tc::Core> core;
  std::shared_ptr<const hostPlace> hosts;
  std::shared_ptr<base::Signal> adopted;  // set when the adoption has finished
  std::jthread adoption;                  // last: joined before the rest of the node goes
};

// The id of the one thread that text names among threads (findThread's rule, on snapshots).
base::Result<std::string> matchThread(std::string_view text, const std::vector<ThreadInfo>& threads,
                                      std::string_view node);

// A checkout's origin in one form whatever the URL: host, owner and name joined by "/".
std::string NormalizeOrigin(std::string_view url);
// The normalized URL of the remote "origin" in the folder's git configuration, or empty.
std::string originOf(const std::string& folder);
// Where checkouts live: VELNA_CODE_DIR, else "code" in the home folder.
std::string codeDir();

// A leading "~" (alone, or before a slash or backslash) as the home folder.
std::string expandHome(const std::string& path);
// The running program's path with links resolved and its modification time in Unix
// nanoseconds; empty and 0 when unknown.
std::pair<std::string, int64_t> exeIdentity();
// The workspace file this node serves: VELNA_WORKSPACE cleaned, else the app's own.
std::string workspacePath();
// The folder of the agent hosts' sockets, spec files and logs: agentsFolder of SocketPath.
std::string agentDir();

}  // namespace velna::node

// Threads whose agent runs in the terminal-host core: `velna agent-host` runs the session in a
// core terminal and serves it on the thread's session socket, and the node follows it there as
// a client (hostConn). The session outlives the node: the next node adopts the agent hosts it
// finds still running.
//
// Everything this asks of the core goes through coreTerminals, so that it is tied to the node's
// one core client in one place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/host.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "model/kept.h"
#include "model/trimmed_log.h"
#include "node/threads.h"
#include "sys/files.h"

namespace velna::node {

inline constexpr base::Duration kHostDialLimit = std::chrono::seconds(15);
inline constexpr base::Duration kHostDialRetry = std::chrono::milliseconds(50);
inline constexpr base::Duration kHostConnectLimit = std::chrono::seconds(2);
inline constexpr base::Duration kHostReconnectEvery = std::chrono::milliseconds(200);
inline constexpr int kHostReconnects = 100;
// How long an input waits for the agent host's answer: longer than the host itself may wait for
// an agent that has yet to listen (a minute).
inline constexpr base::Duration kHostAnswerLimit = std::chrono::seconds(90);
// How long an adoption waits for the replay of the host's records.
inline constexpr base::Duration kAdoptReplayWait = std::chrono::seconds(10);
// A connection keeps as many records as the agent host does, with the same trimming.
inline constexpr size_t kHostRecords = agent::Host::kMaxRecords;
// Shortens (or lengthens) the limits above, for tests only; zero restores a constant.
void SetHostConnLimitsForTest(base::Duration dialLimit, base::Duration reconnectEvery,
                              base::Duration answerLimit, base::Duration replayWait);

// The kinds of the core's errors that matter here; the core client's errors of the kinds
// "name_taken" and "not_found" are handed over as these.
inline constexpr base::ErrorKind errNameTaken{"name_taken"};
inline constexpr base::ErrorKind errNotFound{"not_found"};

// A terminal of the core, as much of it as is used here.
struct coreTerminal {
  std::string Address, Name, State;  // State "live" while its program runs
  std::map<std::string, std::string> Labels;
  bool Live() const { return State == "live"; }
};

// "terminal.run"'s parameters for an agent host; "no_parent" and "no_notify" are always set.
struct hostRun {
  std::vector<std::string> Argv;
  std::string Cwd, Name;
  std::map<std::string, std::string> Env, Labels;
  bool operator==(const hostRun&) const = default;
};

// The core's terminals. Each call gets the node's core client itself and runs under a limit of
// 20 s of its own; a client that cannot be had fails the call, with an error of neither kind
// above.
class coreTerminals {
 public:
  virtual ~coreTerminals() = default;
  // "terminal.run"; a name in use fails with errNameTaken.
  virtual base::Result<coreTerminal> Run(const hostRun& run) = 0;
  // "terminal.get" by address or name; a terminal the core lacks fails with errNotFound.
  virtual base::Result<coreTerminal> Get(const std::string& terminal) = 0;
  virtual base::Error Kill(const std::string& address) = 0;    // "terminal.kill"
  virtual base::Error Remove(const std::string& address) = 0;  // "terminal.rm"
  // "terminal.list" of the terminals carrying every given label.
  virtual base::Result<std::vector<coreTerminal>> List(
      const std::map<std::string, std::string>& labels) = 0;
};

// Where the node keeps its agent hosts: the core, the agents folder and the node's name.
struct hostPlace {
  std::shared_ptr<coreTerminals> core;
  std::string agents;  // agentsFolder of the node's socket
  std::string hub;     // the node's name
};

// The agents folder: "agents" beside the node's socket file.
std::string agentsFolder(const std::string& nodeSocket);
// The thread's spec file and session socket in the agents folder.
std::string hostSpec(const std::string& agents, const std::string& id);
std::string hostSock(const std::string& agents, const std::string& id);
// What the thread's agent host removes when it ends: its session socket, the served agent's
// socket (or its link), the spec file and the agent's MCP file.
std::vector<std::string> hostFiles(const std::string& agents, const std::string& id);
// The agent host's terminal name: "ve-" and the 16 hexadecimal digits of the id's FNV-1a hash.
std::string hostTerminalName(const std::string& id);
// The agent host's "terminal.run": command line, folder, name, labels and environment.
hostRun hostRunFor(const std::string& program, const std::string& adapter, const agent::Spec& spec,
                   const std::string& agents, const std::string& hub);

// The node's side of one session socket, which implements the thread's session. It reads the
// host's records on a task of its own and, when the connection is lost while the host's
// terminal lives, connects again from the next record it expects. It ends once, giving every
// subscriber one last "exited" record and setting Done. Owners Stop or Leave a connection they
// are done with; its task keeps it alive until it has ended.
class hostConn final : public agentSession, public std::enable_shared_from_this<hostConn> {
 public:
  hostConn(std::shared_ptr<coreTerminals> core, std::string term, std::string sock, int64_t next);
  ~hostConn() override;

  const base::Signal& Done() const override { return done_; }
  // The exit code the session's "exited" record carried; -1 when none came with one.
  int ExitCode() const override;
  // Writes the input followed by a line that is no input, and waits for the host's answer to
  // that line: the host answers every line in order, so an error before it is the input's
  // refusal, and the answer alone its success. Inputs go one at a time.
  base::Error Input(const agent::Input& in) override;
  // Kills the host's terminal; the session ends when its connection closes, once the files the
  // host would have removed at its end are gone (those that are still the ones it left).
  void Stop() override;
  // Replays the kept records from `from` on, with the lock held, then follows; the callback
  // takes the thread's lock, so the connection's lock comes first. A cancel waits for a
  // callback under way on the reader, so a callback must not wait on what its canceller holds.
  std::function<void()> SubscribeRuns(int64_t from, RunFunc cb) override;
  // Ends the node's connection and leaves the host running.
  void Leave() override;

  // Set when the first replay marker has come.
  const base::Signal& Replayed() const { return replayed_; }
  // Waits for the replay (at most 10 s) or the end.
  void WaitReplayed() const;
  std::vector<agent::RecPtr> Records() const;
  const std::string& Terminal() const { return term_; }

 private:
  struct sock;
  struct sub;
  base::Result<std::shared_ptr<sock>> connect();
  base::Error startReader(std::shared_ptr<sock> c);
  void run(std::shared_ptr<sock> c);
  bool read(const std::shared_ptr<sock>& c);  // whether an "exited" record came
  std::shared_ptr<sock> reconnect();
  bool terminalEnded();
  void finish();
  void deliver(agent::RecSpan recs, const std::vector<std::shared_ptr<sub>>& subs);
  void removeLeft();
  bool peerGone();
  friend base::Result<std::shared_ptr<hostConn>> dialHost(std::shared_ptr<coreTerminals>,
                                                          std::string, std::string, int64_t,
                                                          std::vector<std::string>);

  const std::shared_ptr<coreTerminals> core_;
  const std::string term_, sock_;
  std::vector<std::string> files_;  // hostFiles of the thread, when known

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<sock> conn_;
  int64_t next_;
  std::map<uint64_t, std::shared_ptr<sub>> subs_;
  uint64_t nsub_ = 0;
  // The subscribers as the reader takes them, rebuilt when they change.
  std::shared_ptr<const std::vector<std::shared_ptr<sub>>> view_;
  model::TrimmedLog<agent::KeptRec> recs_{kHostRecords};
  bool ended_ = false, exited_ = false, stopped_ = false;
  // files_ as they were at the Stop, removed at the end when they still are
  std::vector<std::pair<std::string, sys::FileID>> left_;
  int exitCode_ = -1;
  sys::Fd peer_;                // with no terminal: the host's process (a pidfd), once connected
  std::condition_variable cv_;  // an answer came, a connection went, or stopped_ set

  std::mutex inputMu_;    // one input at a time, held across its write and its answer
  std::mutex deliverMu_;  // held while the reader gives a record out, so that cancels can wait
  std::atomic<std::thread::id> readerID_{};
  base::Signal done_, replayed_;
  std::jthread reader_;
};

// Connects to the agent host's socket, trying every 50 ms for 15 s or until its terminal ends:
// a connected hostConn, or "the agent's host didn't answer: %v". files are what a Stop removes
// once the host has gone (hostFiles). An empty term is a host that runs outside the core (one
// whose core has gone): it is followed as the process at the socket's other end, which a Stop
// ends.
base::Result<std::shared_ptr<hostConn>> dialHost(std::shared_ptr<coreTerminals> core,
                                                 std::string term, std::string sock, int64_t from,
                                                 std::vector<std::string> files = {});

// Starts the thread's agent host in the core (or takes the one already running under its name)
// and connects to it from its first record.
base::Result<std::shared_ptr<hostConn>> tcStartHost(const hostPlace& at,
                                                    const agent::Adapter& adapter,
                                                    const agent::Spec& spec);

// An agent host found running in the core that the node may adopt.
struct hostToAdopt {
  std::string ID;     // the thread id
  std::string Agent;  // its "velna-agent" label: the thread's agent name
  agent::Spec Spec;   // from its spec file, else of the id and its "velna-dir" label
  std::shared_ptr<agent::Adapter> Adapter;
  std::string Address;  // its terminal
};
// Which of the listed terminals to adopt, in their order: live ones with a thread id that can
// name a file, that the node does not hold already (known) and whose adapter is registered.
std::vector<hostToAdopt> toAdopt(const std::vector<coreTerminal>& listed, const std::string& agents,
                                 const std::function<bool(const std::string& id)>& known);
// Lists the node's agent hosts in the core, connects to each one to adopt, several at a time,
// and hands each connection to adopt (on any of those tasks), which makes the thread (or Leaves
// the connection when the thread exists by then). False, and nothing adopted, when the core
// cannot be listed; a host that does not answer is skipped.
bool adoptHosts(const hostPlace& at, const std::function<bool(const std::string& id)>& known,
                const std::function<void(hostToAdopt, std::shared_ptr<hostConn>)>& adopt);
// How many hosts are connected to at once in an adoption, and how many histories are loaded.
inline constexpr size_t kAdoptAtOnce = 8;
// Runs work(i) for each i below n, at most width at a time, on this task and others; none
// begins once stop is requested.
void eachBounded(size_t n, size_t width, std::stop_token stop,
                 const std::function<void(size_t)>& work);

// The session of the newest "started" record that names one, over the spec file's: what the node
// that started the session learnt of it. The spec file's model and mode stand: they are the
// newest the node set.
void takeStarted(const std::vector<agent::RecPtr>& recs, agent::Spec& spec);
// What of an adopted thread's history (the agent's own) comes before what its host recorded (the
// thread's log of the host's records): the history up to its first "user" event from which on
// its messages are all among the recorded ones, in the same order, less the entries the records
// hold. A turn the host recorded is thus shown once, as the host recorded it, with its one end.
std::vector<model::Event> historyBefore(std::vector<model::Event> history,
                                        const std::vector<model::Kept>& recorded);
// The ids of the threads whose spec file is in the agents folder.
std::vector<std::string> specFileIDs(const std::string& agents);
// Whether something answers on the session socket: a host of the thread that runs.
bool hostAnswers(const std::string& sock);

}  // namespace velna::node

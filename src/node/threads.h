// A thread: the node's record of one agent conversation. It holds what the thread was started
// with, the session that runs it now (if any), its event log with the log's limit, its pending
// asks and the subscribers that follow it. Events of a session are applied on the session's
// reading task, each one atomically under the thread's lock; subscribers are called after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/host.h"
#include "base/error.h"
#include "base/signal.h"
#include "claude/transcript.h"
#include "model/event.h"
#include "model/kept.h"
#include "model/trimmed_log.h"
#include "node/feed.h"
#include "node/records.h"
#include "sys/memory.h"

namespace velna::node {

class Node;

// How many events a thread keeps; past it the older half's deltas go first.
inline constexpr size_t kMaxLog = 20000;
// The most events handed to a subscriber in one run while it catches up (its replay, or what it
// missed while it lagged): they are made again from the log a run at a time.
inline constexpr size_t kCatchUpRun = 512;
inline constexpr base::Duration kStopLimit = std::chrono::seconds(10);
// Transcripts from this size on get their page index built in the background.
inline constexpr int64_t kIndexFrom = 16 << 20;
// The phrase by which Claude Code says that the session to resume does not exist.
inline constexpr std::string_view kNoConversation = "No conversation found with session ID";

// The running session of a thread: an agent host in the node, or one in the core.
class agentSession {
 public:
  using RecFunc = std::function<void(const agent::RecPtr&)>;
  // Takes records in runs, as many as came together, in order.
  using RunFunc = std::function<void(agent::RecSpan)>;
  virtual ~agentSession() = default;
  virtual const base::Signal& Done() const = 0;
  virtual int ExitCode() const = 0;
  virtual base::Error Input(const agent::Input& in) = 0;
  virtual void Stop() = 0;
  // Gives cb every record from `from` on, then every later one; the result cancels.
  virtual std::function<void()> SubscribeRuns(int64_t from, RunFunc cb) = 0;
  std::function<void()> Subscribe(int64_t from, RecFunc cb) {
    return SubscribeRuns(from, [cb = std::move(cb)](agent::RecSpan recs) {
      for (const auto& r : recs) cb(r);
    });
  }
  // At the node's stop: a session in the node ends with it.
  virtual void Leave() { Stop(); }
};

// The thread's events, deltas packed, with the log limit applied.
using eventLog = model::TrimmedLog<model::Kept>;

// Bumped after any change to what threads.list shows (a thread's description, a thread added),
// so that the list's encoding is made again only then.
void listChanged();
// How many such changes there have been.
uint64_t listChanges();

struct thread : std::enable_shared_from_this<thread> {
  // A subscriber is live (each run is handed to it as the thread applies it) while it has caught
  // up; else it has a place in the feed, from which whoever drains it hands it what it missed.
  // At most one task drains a subscriber at a time. One that paces itself and refused a run is
  // parked at that run until it resumes.
  struct sub {
    RunCallback cb;
    std::shared_ptr<RunPacing> pacing;  // none: it takes every run
    // Under the thread's lock:
    // The log as it was when it subscribed, in pages of their own: a copy of tens of thousands
    // of entries while it replays, which the heap of the subscribing task would keep after it.
    std::vector<model::Kept, sys::PageAllocator<model::Kept>> replay;
    size_t replayed = 0;       // how much of it it has taken
    uint64_t pos = 0;          // the feed's place of the next event it takes
    bool draining = false;     // a task hands it runs
    bool parked = false;       // it refused a run and waits to resume
    bool resumeAsked = false;  // it resumed while a task handed it a run
    bool caughtUp = false;     // it had its replay and came level once
    std::atomic<bool> cancelled{false};
    std::mutex deliverMu;  // held while a run goes out, so that a cancel can wait for it
    std::atomic<std::thread::id> deliverer{};
  };
  // An event to apply, and its packed form when it has one.
  struct incoming {
    std::shared_ptr<const model::Event> ev;
    model::Packed small;
  };

  std::mutex mu;
  ThreadInfo info;
  bool described = false;  // info was set by a start (or an adoption)
  std::shared_ptr<agentSession> sess;
  uint64_t sessGen = 0;                // the start that made sess
  uint64_t endedGen = 0;               // the newest start whose session has sent its "exited"
  std::shared_ptr<base::Signal> gone;  // set once sess stops being the session it was made for
  agent::Spec opts;
  std::shared_ptr<agent::Adapter> agent;
  eventLog log{kMaxLog};
  eventFeed feed;  // what lagging subscribers have yet to take
  int64_t logStart = 0;
  std::optional<claude::Tailer> tail;
  std::map<std::string, std::shared_ptr<const model::Ask>> asks;
  std::vector<std::string> askOrder;  // ids of asks in the order they came; may name gone ones
  std::map<uint64_t, std::shared_ptr<sub>> subs;
  uint64_t next = 0;
  std::string lastUID, lastText;
  std::string turn;  // the running turn, as its start named it
  bool noSession = false;
  bool stopped = false;  // by StopThread, until a session of it starts again: no tools till then

  // Session starts are one at a time, so that two callers never both start one; the second
  // uses what the first started. Taken before mu, never under it.
  std::mutex startMu;
  uint64_t starts = 0;   // under startMu
  bool removed = false;  // under startMu: a failed first start took the record out of the map
  // Reloads and tail reads are one at a time, so that their events stay in order.
  std::mutex reloadMu;
  // An adopted thread's earlier history, loaded once the adoption is done: set once it is in.
  // Calls for the thread wait for it; whoever comes first loads it (historyTaken).
  std::shared_ptr<base::Signal> historyIn;
  std::atomic<bool> historyTaken{false};
  // One write of the thread's spec file at a time, each with the settings as they are then.
  std::mutex specMu;
  bool specChanged = false;  // under mu: an event changed what the spec file holds

  // Applies one event; gen names the session that sent it, 0 an event of the node's own.
  void emit(model::Event ev, uint64_t gen = 0);
  // Applies events in order, each atomically, and hands them to every subscriber as one run.
  // The log keeps each one's packed form, when given.
  void emit(std::vector<incoming> events, uint64_t gen);
  ThreadInfo snapshot();
  // Set once the thread's session is no longer s.
  std::shared_ptr<base::Signal> exited(const std::shared_ptr<agentSession>& s);
  void reload();
  void reloadIfIdle();

  // Follows the thread's events from now on, without its log: for the node's own waits on it.
  base::CancelFunc follow(RunCallback cb);

 private:
  // The cancel of subscription num: no callback once it has returned.
  static base::CancelFunc cancelOf(std::weak_ptr<thread> wt, uint64_t num, std::shared_ptr<sub> s);
  // Applies one event under mu; gives the signal to set once mu is let go, if any.
  std::shared_ptr<base::Signal> apply(const model::Event& ev, uint64_t gen);
  // Hands a live subscriber that this task drains the run of the events from place first on,
  // then what came meanwhile.
  void deliver(const std::shared_ptr<sub>& s, const EventRunPtr& run, uint64_t first);
  // Hands the subscriber this task drains what it has yet to take, the replay first, until it
  // refuses a run or has caught up.
  void drain(const std::shared_ptr<sub>& s);
  // Gives the run to the subscriber; whether it took it.
  bool give(sub& s, const EventRunPtr& run);
  // Under mu, once a run was given: the task goes on past it, offers it again, or lets the
  // subscriber wait, parked, for its resume.
  enum class after { advance, retry, park };
  after settle(sub& s, bool took);
  // Under mu: lets the feed go of what every subscriber has passed.
  void releaseFeed();
  friend class Node;
};

// Makes s, a session that runs already (an agent host adopted from the core), the thread's, as
// a start would; the caller holds the thread's start lock. Gives the callback that applies the
// session's records to the thread.
agentSession::RunFunc takeSession(Node& n, const std::shared_ptr<thread>& t,
                                  std::shared_ptr<agentSession> s);
// An adopted thread's earlier turns, once: its Claude Code transcript, else the agent's own
// history of its session, put before what its host recorded (the log as it is), less what of it
// the host recorded too. Sets historyIn.
void adoptHistory(thread& t);
// Waits (at most 20 s) for an adopted thread's history, loading it when nobody has begun to.
void awaitHistory(thread& t);
// Writes the thread's settings (its Spec) to its spec file, when it has one: a later node
// adopts, and starts, the thread with them.
void keepSpec(thread& t);
// The adapter of a thread's agent name: "fake" runs this program's fake agent (its command put in
// the spec) through the Claude adapter.
base::Result<std::shared_ptr<agent::Adapter>> adapterFor(Node& n, const std::string& name,
                                                         agent::Spec& spec);
// Refuses a thread id that cannot name a file: empty, ".", "..", or holding "/", "\" or NUL.
base::Error checkThreadID(std::string_view id);
// A new version-4 id in its usual text form.
std::string newID();
// The fresh-start note.
model::Event freshNote();
// Whether the thread's session can be resumed (copying a transcript found elsewhere into the
// folder's project folder).
bool resumable(const std::shared_ptr<agent::Adapter>& a, const agent::Spec& spec);
bool Resumable(const std::string& id, const std::string& dir);
// Builds a transcript's page index in the background when it is large and has none.
void indexLater(const std::string& path);

}  // namespace velna::node

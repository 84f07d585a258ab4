// One served connection of the node: a JSON-RPC connection whose handler is the node's method
// table, with the connection's subscriptions and terminal views, its notifications, and its
// part as a tool host ("mcp.forward") and as the app's session ("app.call").
//
// The session is shared: thread and terminal subscriptions and the MCP endpoint may hold it
// after its connection has ended. Its descriptor is shut down and closed by Serve only once
// nothing can write to it any more; every write asked for after the end fails.
//
// Notifications go out through a queue of their own, so that a client that reads slowly never
// holds up the agent whose events it follows, nor the other clients. A run of a thread's events
// is encoded once for all the connections that follow it, each of which queues a reference to
// its lines, and the lines queued together go out in one write. What the queue holds is bounded
// in bytes (kMaxHeldBytes):
//   - a thread subscription takes runs only while the lines queued fit the bound; past it the
//     thread keeps its place, and once the writer has made room (half the bound) it catches up
//     from the thread's feed at the client's pace. So a client that keeps reading is never cut
//     off, however far a burst leaves it behind, and one that lags holds no copy of the lines
//     it has yet to take;
//   - a connection that holds more than the bound (the lines queued and about the bytes of the
//     events its subscriptions have yet to take) and takes none of it for kLagGrace has stopped
//     reading, and is cut off; so is one that falls more than kMaxLagBytes behind, too far to
//     catch up, and one whose notes that cannot wait (calls passed on without a reply) reach
//     kHardFactor times the bound. The client is told why (kCutOff, as an error without an id,
//     after what it was sent already) and the connection ends once that is written, or
//     kCutOffGrace later at the most; the client reconnects and subscribes again, replaying the
//     log;
//   - terminal output waits for room (kMaxQueuedBytes) in the terminal subscriber's own task.
// A subscription is registered under its key before its replay starts, and its end (an
// unsubscribe, a second subscribe under the key, the connection's end) stops it where it is:
// what of it is queued is dropped, and once the end has returned nothing of it reaches the
// connection that was not written before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "json/json.h"
#include "jsonrpc/conn.h"
#include "model/event.h"
#include "node/node.h"
#include "node/records.h"
#include "sys/fd.h"

namespace velna::node {

// Serves one connected stream socket for the node until the peer ends it, and returns once
// the connection's requests are answered. Takes the descriptor and closes it.
void Serve(const std::shared_ptr<Node>& n, sys::Fd conn);
// The same without waiting: returns at once, giving how to shut the connection down (which may
// be called at any time, after its end too), and calls done once it is served. An idle
// connection holds no thread.
std::function<void()> StartServing(const std::shared_ptr<Node>& n, sys::Fd conn,
                                   std::function<void()> done);

// A thread that delivers a run of events holds back the wakes of the notification writers it
// feeds, from HoldWriterWakes to WakeWriters (or until ConnSession::kMaxHeld notes wait for a
// writer, or to the thread's end): each writer is then woken once per run and writes the run's
// lines together, instead of costing the deliverer a wake per note.
void HoldWriterWakes();
void WakeWriters();

// Bytes of whole encoded lines and what keeps them: many sessions hold them, nobody changes them.
struct sharedLine {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class ConnSession final : public ToolHost, public std::enable_shared_from_this<ConnSession> {
 public:
  static constexpr size_t kMaxHeldBytes = 4 << 20;
  static constexpr base::Duration kLagGrace = std::chrono::seconds(5);
  static constexpr size_t kHardFactor = 4;
  static constexpr uint64_t kMaxLagBytes = uint64_t{64} << 20;
  static constexpr size_t kMaxQueuedBytes = 32 << 20;
  // The most the writer puts together for one write, beyond the note that reaches it.
  static constexpr size_t kWriteChunk = 256 << 10;
  // The bytes of a block of event lines shared by the sessions that follow a thread, and the
  // most the lines of a run in a block have; a larger run's are a buffer of their own, and from
  // a block's size on, pages of their own.
  static constexpr size_t kLineChunk = 16 << 10;
  static constexpr size_t kSmallLine = 1 << 10;
  // How long the writer stays awake for the next note once it has written all it had.
  static constexpr std::chrono::microseconds kWriterLinger{50};
  // Notes closer together than this make a burst, for which the writer stays awake: at most
  // half the time between such notes is spent waiting awake.
  static constexpr std::chrono::microseconds kBurstGap{2 * kWriterLinger};
  static constexpr base::Duration kCutOffGrace = std::chrono::seconds(5);
  // The notes waiting for a writer after which a deliverer wakes it, though it holds wakes back.
  static constexpr size_t kMaxHeld = 1024;
  // Set the bound and the graces of sessions made after it, for tests only; 0 restores them.
  static void SetMaxHeldForTest(size_t bytes);
  static void SetLagGraceForTest(base::Duration d);
  static void SetCutOffGraceForTest(base::Duration d);

  ConnSession(std::shared_ptr<Node> n, sys::Fd fd);
  ~ConnSession() override;
  ConnSession(const ConnSession&) = delete;
  ConnSession& operator=(const ConnSession&) = delete;

  // The method table.
  base::Result<jsonrpc::Any> handle(const std::string& method, const json::Raw& params);

  // A second subscription under a key replaces the first, which ends before this returns; one
  // made after the end is cancelled at once. tag names a thread subscription of this session,
  // which unsubscribe gives back (0 for none).
  void subscribe(const std::string& key, base::CancelFunc cancel, uint64_t tag = 0);
  uint64_t unsubscribe(const std::string& key);
  // Waits until the lines of the thread subscription tag, and of those ended as their
  // unsubscribe was read, that are being written are out: an answer after that comes after
  // them, and nothing else of them follows.
  void unsubscribed(uint64_t tag);
  std::shared_ptr<TermView> view(const std::string& id);

  // Set once the connection has ended.
  const base::Signal& ended() const { return ended_; }

  // Calls the peer and gives its raw result (empty for none).
  base::Result<json::Raw> Call(const base::Context& ctx, std::string_view method, json::Raw params);
  base::Result<ToolHost::Reply> Forward(const base::Context& ctx, const std::string& thread,
                                        const json::Raw& body) override;

  // "threads.event", "terminals.output" and "terminals.exit" to the peer.
  // A run of the thread's events, as one write's worth of lines made once for every session.
  void notifyEvents(const std::string& thread, const EventRunPtr& run);
  void notifyOutput(const std::string& id, std::string_view data);
  void notifyExit(const std::string& id, int64_t code);
  // A notification to the peer that nothing waits for, queued like a live event.
  void notifyLine(std::shared_ptr<const std::string> line);
  // Wakes the writer whose wake a deliverer held back (HoldWriterWakes).
  void wakeWriter();

 private:
  friend std::function<void()> StartServing(const std::shared_ptr<Node>& n, sys::Fd conn,
                                            std::function<void()> done);

  // Queued, the lines that follow each other in one shared block are one Line note holding
  // the stretch of them.
  struct Note {
    enum Kind { Line, Last, Output, Exit } kind;
    std::string key;
    sharedLine line;  // whole encoded lines, shared between sessions
    std::string data;
    int64_t code = 0;
    size_t count = 0;  // the lines of a Line note
    uint64_t sub = 0;  // the thread subscription that queued it, if any
  };
  // One thread subscription of the connection. Under qMu_ but for id and pacing.
  struct threadSub {
    uint64_t id = 0;
    std::shared_ptr<RunPacing> pacing;
    base::CancelFunc cancel;  // the thread's, once its subscribe has returned
    bool cancelled = false;
    bool paced = false;     // the thread paces it: it has been handed a run
    bool parked = false;    // it refused a run for want of room
    bool caughtUp = false;  // it had its replay
  };

  void start(std::function<void()> done);
  void end();
  void shutDown();
  void enqueue(Note note, bool wait);
  // Queues lines for the subscription sub (0: none); gives whether they were taken, which only
  // a paced subscription is refused.
  bool enqueueLine(const sharedLine& line, size_t count, threadSub* sub);
  void queued(std::unique_lock<std::mutex>& lock, size_t count);
  void startWriter();
  void cutOff(size_t behind);
  void writeNotes();
  void flush();
  // Thread subscriptions.
  // Subscribes to the thread under "thread:" and its name, and returns once its replay has been
  // written (or it ended meanwhile).
  base::Error subscribeThread(const std::string& thread);
  std::shared_ptr<threadSub> newThreadSub();
  bool takeRun(threadSub& ts, const std::string& thread, const EventRunPtr& run);
  void endSub(threadSub& ts);
  // The write under way when it holds notes of the subscription id (under qMu_), else 0; and
  // the wait for a write to be done.
  uint64_t writeOf(uint64_t id) const;
  void waitWritten(uint64_t write);
  void arrived(std::string_view method, const json::Raw& params);
  std::shared_ptr<threadSub> registerThreadSub(const std::string& key);
  // Waits until the subscription has had its replay and that has been written, or it ended.
  void waitReplayed(threadSub& ts);
  // The lag grace: started once the connection holds more than its bound, checked when it is
  // over, and now and then while the writer makes room.
  void overBound();
  void armOver(std::chrono::steady_clock::time_point at);
  void checkOver(uint64_t gen);
  bool judge(uint64_t bytes, size_t behind, bool due);
  // The bytes the connection holds (its lines queued, and about those of what its subscriptions
  // have yet to take), and how many events they make.
  std::pair<uint64_t, size_t> holding();
  // Ends the thread subscriptions of a connection that was cut off.
  void dropThreadSubs();
  jsonrpc::Conn* acquire();
  void release();

  using Method = base::Result<jsonrpc::Any> (ConnSession::*)(const json::Raw&);
  static const std::map<std::string_view, Method>& table();

  // node_methods.cc
  base::Result<jsonrpc::Any> nodeApp(const json::Raw&);
  base::Result<jsonrpc::Any> nodePing(const json::Raw&);
  base::Result<jsonrpc::Any> nodeLoad(const json::Raw&);
  base::Result<jsonrpc::Any> nodeInfo(const json::Raw&);
  base::Result<jsonrpc::Any> nodeShutdown(const json::Raw&);
  base::Result<jsonrpc::Any> mcpChanged(const json::Raw&);
  // threads_methods.cc
  base::Result<jsonrpc::Any> threadsList(const json::Raw&);
  base::Result<jsonrpc::Any> threadsStart(const json::Raw&);
  base::Result<jsonrpc::Any> threadsSend(const json::Raw&);
  base::Result<jsonrpc::Any> threadsStop(const json::Raw&);
  base::Result<jsonrpc::Any> threadsInterrupt(const json::Raw&);
  base::Result<jsonrpc::Any> threadsAnswer(const json::Raw&);
  base::Result<jsonrpc::Any> threadsSetMode(const json::Raw&);
  base::Result<jsonrpc::Any> threadsSetModel(const json::Raw&);
  base::Result<jsonrpc::Any> threadsSubscribe(const json::Raw&);
  base::Result<jsonrpc::Any> threadsUnsubscribe(const json::Raw&);
  // terminals_methods.cc
  base::Result<jsonrpc::Any> terminalsList(const json::Raw&);
  base::Result<jsonrpc::Any> terminalsOpen(const json::Raw&);
  base::Result<jsonrpc::Any> terminalsClose(const json::Raw&);
  base::Result<jsonrpc::Any> terminalsInput(const json::Raw&);
  base::Result<jsonrpc::Any> terminalsResize(const json::Raw&);
  base::Result<jsonrpc::Any> terminalsSubscribe(const json::Raw&);
  base::Result<jsonrpc::Any> terminalsUnsubscribe(const json::Raw&);
  // files_methods.cc
  base::Result<jsonrpc::Any> gitFetch(const json::Raw&);
  base::Result<jsonrpc::Any> gitWorktree(const json::Raw&);
  base::Result<jsonrpc::Any> gitCommitWIP(const json::Raw&);
  base::Result<jsonrpc::Any> gitPushBranch(const json::Raw&);
  base::Result<jsonrpc::Any> gitTakeBranch(const json::Raw&);
  base::Result<jsonrpc::Any> gitInitCheckout(const json::Raw&);
  base::Result<jsonrpc::Any> gitEnsureCheckout(const json::Raw&);
  base::Result<jsonrpc::Any> filesList(const json::Raw&);
  base::Result<jsonrpc::Any> filesRead(const json::Raw&);
  base::Result<jsonrpc::Any> filesAttach(const json::Raw&);
  base::Result<jsonrpc::Any> threadsRead(const json::Raw&);
  base::Result<jsonrpc::Any> threadsPage(const json::Raw&);
  base::Result<jsonrpc::Any> threadsGetTranscript(const json::Raw&);
  base::Result<jsonrpc::Any> threadsPutTranscript(const json::Raw&);

  std::shared_ptr<Node> n_;  // let go at the end, so a session kept as a tool host keeps no node
  sys::Fd fd_;

  base::Signal ready_;  // c_ is set
  base::Signal ended_;

  std::mutex connMu_;  // guards closing_ and users_; c_ lives while users_ > 0
  std::condition_variable connCv_;
  bool connClosing_ = false;
  int users_ = 0;
  base::Error endReason_;  // why the connection ended, once it has
  std::unique_ptr<jsonrpc::Conn> c_;

  std::mutex mu_;  // guards subs_, views_ and subsClosed_
  struct subEntry {
    base::CancelFunc cancel;
    uint64_t tag = 0;
  };
  std::map<std::string, subEntry> subs_;
  // Thread subscriptions registered as their requests were read, for the requests to take up.
  std::map<std::string, std::deque<std::shared_ptr<threadSub>>> arriving_;
  std::map<std::string, std::shared_ptr<TermView>> views_;
  bool subsClosed_ = false;

  const size_t maxHeld_;
  const base::Duration lagGrace_;
  std::mutex qMu_;  // guards the notification queue, its writer and the thread subscriptions
  std::condition_variable qCv_;
  std::deque<Note> queue_;
  size_t lineBytes_ = 0;    // of the lines queued and being written
  size_t lineNotes_ = 0;    // the lines of them
  size_t outputBytes_ = 0;  // of the terminal output queued
  uint64_t queuedCount_ = 0, writtenCount_ = 0;
  std::atomic<uint64_t> noted_{0};  // queuedCount_, for the writer to watch without the lock
  bool qClosing_ = false, broken_ = false, cutOff_ = false;
  bool writerAsleep_ = false;  // the writer waits for notes
  bool wakeHeld_ = false;      // a deliverer holds back the writer's wake (HoldWriterWakes)
  size_t heldNotes_ = 0;       // the notes queued since the wake was held back
  bool fdClosed_ = false;      // under qMu_ too: nothing shuts fd_ down after it is closed
  std::map<uint64_t, std::shared_ptr<threadSub>> threadSubs_;
  uint64_t lastSub_ = 0;
  std::vector<uint64_t> writing_;  // the subscriptions with notes in the write under way
  uint64_t writes_ = 0;            // writes taken up; the one under way, if any
  uint64_t written_ = 0;           // writes done
  uint64_t endedWrite_ = 0;        // the last write with notes of a subscription ended as read
  // When the connection began to hold more than its bound, if it does; gen names the grace
  // timer that checks it.
  std::optional<std::chrono::steady_clock::time_point> overSince_;
  uint64_t overGen_ = 0;
  std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
  std::jthread writer_;
};

}  // namespace velna::node

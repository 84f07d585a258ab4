// Host runs one agent session: the adapter's program as a child process, its codec, the
// numbered records of the session and their subscribers, optional event and raw logs, and the
// tail of the program's standard error for the message shown when it fails. Owners Stop a host
// they are done with: its tasks keep it alive until the program has ended.
//
// The session ends once the program has exited and its streams have ended, or sys::kReadGrace
// after the exit, when what they held then has been read: a child the program left behind
// can't hold the session open.
//
// An adapter with the Server contract runs its program as a server of the session on a socket:
// the host dials it until it listens and speaks to it over a WebSocket whose text messages are
// the lines of the protocol.
//
// A codec that gives an "exited" event says the session is over: its program is stopped and
// that event's text becomes the text of the one "exited" record that ends the session.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/ws.h"
#include "base/signal.h"
#include "model/trimmed_log.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/process.h"

namespace velna::agent {

// The display name of an agent, used in exit texts.
std::string displayName(std::string_view adapter);

// Another process holds the lock on the thread's files.
inline constexpr base::ErrorKind ErrThreadLocked{"thread locked"};
// How long LockThread waits for a host that is ending to let its thread's files go.
inline constexpr base::Duration kThreadLockWait = std::chrono::seconds(2);
// Takes the exclusive lock on the thread's files in the log folder (on its event log), which a
// host process holds for as long as it runs, so that one thread never has two writers: an
// error of kind ErrThreadLocked when another process keeps it longer than kThreadLockWait.
Result<sys::Fd> LockThread(const std::string& logDir, const std::string& id);

// Records go into one shared log that every subscriber reads with its own cursor, on a task of
// its own, so a slow subscriber holds back neither the agent's output reader nor the others.
//
// Subscriber policy: the log holds the newest kMaxRecords records whole; a subscriber that falls
// further behind takes the records it has yet to take from packed chunks, made again a chunk at
// a time as a replay is, so a reader that keeps reading gets every record however far a burst
// leaves it behind. One that falls more than kMaxLag records behind (the record it needs next
// is gone) is cut off: its Lost callback is told the number of that record, and nothing more is
// delivered. Subscribing again from that number replays what is still kept.
class Host : public std::enable_shared_from_this<Host> {
 public:
  // Kept records are bounded: past this many (or the fewer its owner asks for), the older
  // half's deltas go first. It is also how far a subscriber may fall behind.
  static constexpr size_t kMaxRecords = 50000;
  // How far behind the newest record a subscriber may fall, packed records costing tens of
  // bytes each.
  static constexpr size_t kMaxLag = 10 * kMaxRecords;
  static constexpr size_t kTailLines = 16;
  static constexpr size_t kTailHead = 6;  // the first lines of the session always stay
  static constexpr size_t kMaxErrLine = 1 << 20;
  static constexpr base::Duration kReadyLimit = std::chrono::seconds(60);
  static constexpr base::Duration kKillAgain = std::chrono::seconds(5);
  // Served mode: how long the program has to listen, and how often it is dialled meanwhile.
  static constexpr base::Duration kDialLimit = std::chrono::seconds(90);
  static constexpr base::Duration kDialRetry = std::chrono::milliseconds(200);
  // A program whose WebSocket ended cleanly has this long to exit on its own before it is
  // killed; that kill is then the host's doing, not the program's failure.
  static constexpr base::Duration kExitGrace = std::chrono::seconds(2);
  // How long the output pauses before a subscriber lets go of the records every one has passed,
  // which the next chunk made would let go of.
  static constexpr base::Duration kPassedIdle = std::chrono::milliseconds(100);

  using Callback = std::function<void(const RecPtr&)>;
  // Takes the records in runs: as many as there are at once, in order.
  using RunCallback = std::function<void(RecSpan)>;
  // Told to a subscriber that fell behind: the number of the first record it missed.
  using Lost = std::function<void(int64_t missed)>;
  // Told to a subscriber on its callback's task whenever it has been given every record there
  // is, before it waits for more: a subscriber that gathers what it draws writes it out then.
  using CaughtUp = std::function<void()>;

  // Starts a session; logDir may be empty (no logs). An owner that keeps the records itself
  // may have the host keep fewer for later subscribers.
  static Result<std::shared_ptr<Host>> Start(std::shared_ptr<Adapter> adapter,
                                             const std::string& logDir, const agent::Spec& spec,
                                             size_t keep = kMaxRecords);
  ~Host();
  static void SetDialLimitForTests(base::Duration limit);
  // Makes every later subscription fail as though its task could not be made.
  static void FailSubscriptionTasksForTests(bool fail);

  // Gives the input to the codec and writes its lines; returns once they are written.
  Error Input(const agent::Input& in);
  // Gives the callback every kept record from `from` on (on the caller's task, before it
  // returns), then every later one (on the subscription's own task), each once and in order.
  // The result cancels the subscription: once it has returned the callback is not called
  // again, so it waits for a callback under way on another task; a callback must not wait for
  // what its canceller holds. When the live records' task can't be made it throws
  // std::system_error, after the kept records, and nothing is subscribed.
  std::function<void()> Subscribe(int64_t from, Callback cb, Lost lost = nullptr,
                                  CaughtUp caughtUp = nullptr);
  // The same, the records handed over in runs: a cancel from inside the callback ends the
  // subscription after the run under way.
  std::function<void()> SubscribeRuns(int64_t from, RunCallback cb, Lost lost = nullptr,
                                      CaughtUp caughtUp = nullptr);
  void Stop();  // returns at once
  // Set once the session has ended and every subscriber has been given its last record.
  const base::Signal& Done() const { return done_; }
  int ExitCode() const;

  // The kept records, for tests and the session socket.
  std::vector<std::shared_ptr<const Rec>> Records() const;

  // Serves the session to one client of the session socket on an accepted connection, until
  // the session ends or the client goes; the connection is closed before it returns.
  Error Serve(sys::Fd conn);
  static void SetLagForTests(size_t records);  // how far behind a subscriber may fall; 0 resets
  // How long a client may take nothing that is written to it before it is cut off; 0 resets.
  static void SetClientStallForTests(base::Duration d);

 private:
  // The shared log holds the newest records in chunks, from the oldest one a reader still
  // needs (at most kMaxRecords back). A slot is written once, before head_ passes it, and never
  // changed: a reader holding a chunk reads the slots below head_ without a lock. The two
  // newest chunks' records are held whole; chunks of this size keep that small, and the records
  // that go and come back warm in the cache.
  static constexpr int64_t kChunk = 256;
  struct Chunk {
    explicit Chunk(int64_t first) : first(first) {}
    const int64_t first;  // the sequence number of slot 0
    std::array<std::shared_ptr<const Rec>, kChunk> recs;
  };
  // A chunk that left the log while a reader still needed it, its records packed.
  struct Lagged {
    explicit Lagged(int64_t first) : first(first) {}
    const int64_t first;
    std::vector<KeptRec> recs;  // kChunk of them
  };
  struct Cursor {
    std::shared_ptr<const Chunk> chunk;    // or
    std::shared_ptr<const Lagged> lagged;  // where the reader has fallen behind the log
    int64_t next = 0;                      // the sequence number to read next
    bool within() const {
      return chunk ? next < chunk->first + kChunk : lagged && next < lagged->first + kChunk;
    }
  };
  // What a retire takes out, to be freed outside the lock.
  struct Retired {
    std::vector<std::shared_ptr<Chunk>> chunks;
    std::vector<std::shared_ptr<const Lagged>> lagged;
  };
  struct Sub {
    uint64_t id = 0;
    Callback cb;  // or
    RunCallback run;
    Lost lost;
    CaughtUp caughtUp;
    std::atomic<int64_t> pos{0};  // the records before it have been delivered
    std::atomic<bool> cancelled{false};
    std::jthread thread;  // delivers the live records
    std::thread::id tid;
    std::mutex joinMu;
    ~Sub();
  };

  Host(std::shared_ptr<Adapter> adapter, agent::Spec spec, std::unique_ptr<agent::Codec> codec,
       size_t keep);
  Error startStandard(const std::string& logDir, const CommandLine& cmd);
  Error startProgram(const CommandLine& cmd, sys::Stdio in);
  Error startServed(Server& server, const std::string& logDir);
  void openLogs(const std::string& logDir);
  void closeLogs();
  void writeOpen(bool now);
  void readOutput();
  void readErrors(int fd, base::Signal& ended);
  void wait();
  void endReading(std::initializer_list<const base::Signal*> ends);
  void dial();
  void serve(std::shared_ptr<WS> ws);
  void waitServed();
  void removeOwnSocket();
  std::string exitText(const sys::ExitStatus& st, bool hostEnded);
  void finish(std::string text);
  void endInput();
  void kill();
  void over(std::string text);
  size_t handleLine(std::string_view line);
  Error write(const std::string& line);     // once the agent input is ready
  Error writeNow(const std::string& line);  // at once
  Error writeInput(std::string_view data);
  bool append(model::Event&& ev);
  void publish();
  void wakeAll();
  void flushLog();
  // Under the state lock: takes out of the log the chunks that no reader needs any more, as of
  // record seq, and packs those that a reader far behind still needs.
  void retire(int64_t seq, Retired& retired);
  bool seek(Cursor& cur, bool skipLost);
  bool await(int64_t next, const Sub& sub);
  void deliver(const std::shared_ptr<Sub>& sub, int64_t next);
  void give(Sub& sub, RecSpan recs);
  std::function<void()> subscribe(std::shared_ptr<Sub> sub, int64_t from);
  // Logs a line of traffic. The standard output's lines wait in a buffer (later) until the
  // reader would wait for more, so a burst of them costs one write; the others go out at once,
  // after what waits, so the file keeps the order the lines were logged in.
  void rawLog(std::string_view dir, std::string_view line, bool later = false);
  void flushRaw();
  void writeRaw();  // under rawMu_

  std::shared_ptr<Adapter> adapter_;
  const agent::Spec spec_;

  std::mutex codecMu_;
  std::unique_ptr<agent::Codec> codec_;
  Parsed parsed_;  // the reading task's, kept for every line it reads

  std::mutex writeMu_;
  sys::Fd input_;                  // the agent's standard input
  sys::Waker inputEnd_;            // set by the stop: ends a write waiting on the input
  std::unique_ptr<wsLines> wsIn_;  // served mode: the WebSocket, once it is up
  std::shared_ptr<WS> ws_;         // and that WebSocket again, for the stop (state lock)

  std::unique_ptr<sys::Process> proc_;
  sys::Fd stdout_, stderr_;
  base::Signal ready_, outputEnded_, errorsEnded_, done_;
  base::Signal readStop_;  // the program has exited and its streams had their grace
  Error dialErr_;          // served mode: why dialling failed
  // Served mode: the socket, and the ends the served waiter waits for.
  bool served_ = false;
  std::string socket_;
  std::optional<sys::FileID> socketID_;  // what the session came up on (state lock)
  base::Signal procExited_, readingEnded_;
  std::atomic<bool> killed_{false};
  // The WebSocket ended cleanly and the host killed the program that outlived it.
  std::atomic<bool> hostEnded_{false};

  mutable std::mutex stateMu_;
  model::TrimmedLog<KeptRec> kept_;  // the kept records
  std::deque<std::shared_ptr<Chunk>> log_;
  std::deque<std::shared_ptr<const Lagged>> lagged_;  // the chunks just before log_'s first
  std::atomic<int64_t> head_{1};    // the next sequence number; records below it are in the log
  std::atomic<bool> ended_{false};  // the "exited" record is in
  uint64_t nextSub_ = 1;
  std::map<uint64_t, std::shared_ptr<Sub>> subs_;
  size_t delivering_ = 0;  // subscriptions whose task has not ended
  std::condition_variable subsEnded_;
  std::deque<std::string> tail_;
  bool started_ = false, sent_ = false, closing_ = false;
  bool over_ = false;     // the codec said the session is over
  std::string overText_;  // and why
  int exitCode_ = 0;

  // Sleeping subscribers wait here for head_ to move.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  std::atomic<int> sleepers_{0};

  // Logs: set up before the tasks start. The event log is written in batches from its own
  // cursor, in sequence order, outside the state lock.
  bool eventLogOn_ = false, rawLogOn_ = false;
  std::mutex logMu_;
  sys::Fd eventLog_;
  Cursor logCur_;
  std::atomic<int64_t> logPos_{1};  // logCur_.next, for the log's trimming
  std::string logBuf_;
  std::mutex rawMu_;
  sys::Fd rawLog_;
  std::string rawBuf_;  // lines logged and not yet written

  std::vector<std::jthread> tasks_;

  static std::atomic<base::Duration> dialLimit;
};

}  // namespace velna::agent

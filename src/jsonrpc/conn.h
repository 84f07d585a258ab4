// A JSON-RPC 2.0 connection over a reader and a writer descriptor, one JSON object per line:
// it sends requests and notifications, matches replies to waiting calls, and answers the
// peer's requests and notifications through one handler. Requests are answered concurrently,
// each on a thread of its own, in the order they finish; notifications are handled one at a
// time on the reading thread, so a slow notification handler holds up the whole connection.
// Input to one target (see Target) is the exception: its requests and notifications are
// handled in the order they were read, one at a time, on tasks.
//
// Every source of work is bounded: at kMaxInFlight requests in tasks the connection stops
// reading until one is answered (the peer's writes then wait, and nobody else's), requests that
// wait on another connection have a bound of their own so that two connections calling each
// other cannot stop each other's reading, and a request that no thread can be had for is
// answered with an error. Nothing here aborts the process.
//
// Requests the owner names as inline are answered on the reading thread instead, saving a
// thread hand-off each. That is only for handlers that never wait: no call on this or another
// connection, no process, no disk or network wait, no lock held for long. Such a handler
// returns before the next line could have been read, so answering it in place changes nothing
// a peer can see: lines are still read and answered as before, and replies may come in any
// order either way. A handler that may wait (app forwarding, subscriptions that replay a log,
// git, files) must not be inline, or it would stop the reading of every reply on this
// connection until it returns. The answers to the lines of one read go out in one write; like
// every write, it waits while the peer's side of the stream is full.
//
// A socket is read in turns: the process's poller runs a turn on one of its threads when input
// comes, and the turn reads until the socket is empty, so an idle connection holds no thread.
// Turns of one connection never overlap: each holds the read role, and an edge of the socket
// that comes while the role is taken makes its holder look again before it lets go. At
// kMaxInFlight a turn ends keeping the role, heeding only a hang-up, and the request task that
// makes room starts the next one.
//
// On a socket, a lone call reads its own reply when nobody else is reading, so it costs no
// hand-off between threads either. It hands the reading back to a turn as soon as a
// notification or the end of the stream comes, so notifications still run in the read loop,
// in order, before anything read after them. While several calls wait, the read loop
// reads for all of them and each takes its reply from its slot: the reader wakes two of the
// callers whose replies came in one read, and each woken caller wakes two more on its way out,
// since a wake costs its waker far more than a read. The requests callers send while the reader
// wakes them go out together in one write.
//
// The connection never closes its descriptors. Its owner ends it by shutting the stream down
// (which ends the read loop, sets Done and returns every waiting Call), then destroys the Conn
// (which waits for the request handlers still running), and only then closes the descriptors.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "json/json.h"
#include "jsonrpc/message.h"
#include "sys/fd.h"
#include "sys/memory.h"
#include "sys/poller.h"

namespace velna::jsonrpc {

// JSON this program made itself, kept for many replies: written into each as it stands, without
// being checked again, and without a copy: a reply is its head, the shared text and its tail.
struct Encoded {
  std::shared_ptr<const std::string> text;
};

// Lines to write: bytes of their own, with shared immutable buffers between them that go out
// as they are, by writev, however many writes hold them.
class Lines {
 public:
  std::string& bytes() { return bytes_; }
  void append(std::string_view bytes) { bytes_ += bytes; }
  void append(std::shared_ptr<const std::string> shared);
  // Bytes that owner keeps and nobody changes while it is kept.
  void append(std::shared_ptr<const void> owner, std::string_view bytes);
  void append(const Lines& more);
  bool empty() const { return bytes_.empty() && shared_.empty(); }
  size_t size() const { return bytes_.size() + sharedBytes_; }
  // Empties it, keeping up to keep bytes of room.
  void clear(size_t keep);
  void swap(Lines& other) noexcept {
    bytes_.swap(other.bytes_);
    shared_.swap(other.shared_);
    std::swap(sharedBytes_, other.sharedBytes_);
  }
  // Writes it all, retrying short writes; with progressed, a step at a time, stamping it
  // (steady clock, in ns) each time the descriptor takes some of it.
  base::Error WriteTo(int fd, std::atomic<int64_t>* progressed = nullptr) const;

 private:
  std::string bytes_;
  // Each piece goes out before the byte of bytes_ at its offset.
  struct piece {
    size_t at;
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };
  std::vector<piece> shared_;
  size_t sharedBytes_ = 0;
};

// A handler's result: any value that can be written as JSON, or none (written as null).
class Any {
 public:
  Any() = default;
  // Held as it is, with no holder of its own: a kept answer costs its caller no allocation.
  Any(Encoded e) : text_(std::move(e.text)) {}  // NOLINT: implicit, as for any other value
  // Errors (and TRY's failure) are kept out, so they reach a Result<Any> as its error.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Any> && !std::is_same_v<std::decay_t<T>, Encoded> &&
           !std::is_same_v<std::decay_t<T>, base::Error> &&
           !std::is_same_v<std::decay_t<T>, base::detail::Fail>)
      Any(T&& v)  // NOLINT: implicit, so a handler returns its value as it is
      : v_(holderOf(std::forward<T>(v))) {}

  bool has_value() const { return v_ || text_; }
  // Takes the shared text of an Encoded value out, leaving none; none for any other value.
  std::shared_ptr<const std::string> TakeShared() { return std::move(text_); }
  // The value's JSON ("null" for none), or the encoding error.
  base::Result<json::Raw> Encode() const;
  // The same JSON appended to out; on an error, out holds a part of it.
  base::Error AppendTo(std::string& out) const;

 private:
  struct Base {
    virtual ~Base() = default;
    virtual base::Error Append(std::string& out) const = 0;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& u) : v(std::forward<U>(u)) {}
    base::Error Append(std::string& out) const override { return json::AppendJSON(out, v); }
    T v;
  };
  template <class T>
  static std::shared_ptr<const Base> holderOf(T&& v) {
    using V = std::decay_t<T>;
    if constexpr (std::is_empty_v<V> && std::is_trivially_default_constructible_v<V>) {
      // A value without state, such as the {} that many methods answer, is one for all: its
      // holder is shared without a count, so an answer costs no allocation. It is never
      // destroyed, so that an answer still held at the exit can be written.
      static const Holder<V>* const one = new Holder<V>(V{});
      return std::shared_ptr<const Base>(std::shared_ptr<const Base>(), one);
    } else {
      return std::make_shared<Holder<V>>(std::forward<T>(v));
    }
  }
  std::shared_ptr<const Base> v_;
  std::shared_ptr<const std::string> text_;  // an Encoded value's
};

// Takes the method name and the raw parameters; gives a result value (possibly none) or an error.
using Handler =
    std::function<base::Result<Any>(const std::string& method, const json::Raw& params)>;

// Says which requests are answered on the reading thread (see the top of this file).
using Inline = std::function<bool(std::string_view method)>;
// Says which requests wait on another connection (a call passed on to another peer). They do
// not count against the bound that stops the reading (see the top of this file).
using Elsewhere = std::function<bool(std::string_view method)>;
// The target a request or notification is input to (none: empty), and the text a piece is
// refused with when the target's queue is full.
struct Piece {
  std::string target;
  std::string_view full;
};
// Names the target of a request or notification. Pieces of one target keep the order they were
// read in: each is handed to a task once the one before it is handled, and a piece that waits
// holds up neither other targets nor other methods. The piece handed to a task counts as a
// request in flight; those waiting behind it count only against the target's own bound,
// kMaxTargetQueue bytes of params, past which a piece is refused at once (a notification is
// dropped). A piece whose handler fails fails those waiting behind it with its error, so that
// the target never gets input with a gap in it; what still waits when the stream ends is
// dropped: its peer has gone.
using Target = std::function<Piece(std::string_view method, const json::Raw& params)>;

// True on the thread that runs a notification's handler, for the duration of the handler: such
// a handler holds up the connection's reading, so it must not wait for a reply.
bool Notifying();

// Calls a handler so that it cannot bring the connection down: no handler gives the Error
// {-32601, "no method " + method}; an exception escaping it gives "<method> panicked: <what>".
base::Result<Any> Safely(const Handler& handler, const std::string& method,
                         const json::Raw& params);

// The read loop's end reason when a line does not fit the line buffer.
inline constexpr base::ErrorKind ErrLineTooLong{"bufio.Scanner: token too long"};

// The line buffer starts at kInitialBuffer and grows up to kMaxLine.
inline constexpr size_t kInitialBuffer = 64 << 10;
inline constexpr size_t kMaxLine = 64 << 20;
// Lets tests shorten the line limit; 0 restores kMaxLine. Applies to connections made after it.
void SetMaxLineForTest(size_t max);

// How long a request thread that has answered waits for another request before it ends.
inline constexpr base::Duration kIdleTime = std::chrono::seconds(10);
// Lets tests shorten the idle time; zero restores kIdleTime. Applies to connections made after it.
void SetIdleTimeForTest(base::Duration d);

// Requests handed to tasks and not answered yet, per connection: at kMaxInFlight the connection
// stops reading until one is answered, so a client that never reads its replies holds back only
// itself. Requests that wait on another connection have a bound of their own, kMaxElsewhere,
// past which they are answered at once with ErrBusy; so are requests for which no task can be
// had: kMaxTasks request threads at most in the whole process, or a failure to start one.
inline constexpr size_t kMaxInFlight = 64;
inline constexpr size_t kMaxElsewhere = 1024;
inline constexpr size_t kMaxTasks = 4096;
inline constexpr std::string_view kBusy = "the node is too busy to take this request now";
// The params of pieces that may wait for one target; a piece always fits an empty queue.
inline constexpr size_t kMaxTargetQueue = 16 << 20;
// Lowers it for connections made after it, for tests only; 0 restores it.
void SetTargetQueueForTest(size_t bytes);
// Lets tests set the bounds; SIZE_MAX restores a constant, and a task bound of 0 refuses every
// task. Applies to connections made after it (the task bound at once).
void SetBoundsForTest(size_t inFlight, size_t elsewhere, size_t tasks);

// Params given as none are sent as null.
template <class P>
base::Result<json::Raw> EncodeParams(const P& params) {
  if constexpr (std::is_null_pointer_v<P> || std::is_same_v<P, std::nullopt_t>) {
    return json::Raw{"null"};
  } else if constexpr (std::is_same_v<P, json::Raw>) {
    if (params.empty()) return json::Raw{"null"};
    // Checked here, before a call takes an id, and not only when the message is written.
    if (!json::Valid(params.text)) return std::unexpected(base::ErrOf(json::Marshal(params)));
    return params;
  } else {
    auto text = json::Marshal(params);
    if (!text) return std::unexpected(text.error());
    return json::Raw{std::move(*text)};
  }
}

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes the message (its version set to "2.0") and "\n", whole: in one write, or in the write
  // under way when another thread is writing, which takes it along. Returns once it is written.
  base::Error Send(Message m);

  // Sends a request and waits for its reply, the end of the stream or the end of the context.
  // A reply's error member is returned as an error carrying that jsonrpc::Error; a non-empty
  // result is decoded into *result when a target is given.
  template <class P, class R = std::nullptr_t>
  base::Error Call(const base::Context& ctx, std::string_view method, const P& params,
                   R* result = nullptr) {
    auto raw = EncodeParams(params);
    if (!raw) return raw.error();
    auto reply = CallRaw(ctx, method, std::move(*raw));
    if (!reply) return reply.error();
    if constexpr (!std::is_null_pointer_v<R>) {
      if (result && !reply->empty()) return json::Unmarshal(reply->text, *result);
    }
    return {};
  }

  // Sends a notification: the method and params, no id.
  template <class P>
  base::Error Notify(std::string_view method, const P& params) {
    auto raw = EncodeParams(params);
    if (!raw) return raw.error();
    return NotifyRaw(method, std::move(*raw));
  }

  // Writes lines already encoded (each ending in "\n") as they are, with the same guarantee as
  // Send. For a sender that encodes a message once for many connections.
  base::Error SendLines(std::string_view lines);
  base::Error SendLines(const Lines& lines);
  // When a write of lines last got bytes out (the steady clock's time since its epoch; zero
  // before any): a write that waits on a peer that takes nothing is seen to stall, one to a peer
  // that reads slowly to go on.
  std::chrono::nanoseconds LinesProgressed() const {
    return std::chrono::nanoseconds(linesProgressed_.load(std::memory_order_relaxed));
  }

  // Set when the read loop has ended.
  const base::Signal& Done() const { return closed_; }
  // The read loop's end reason (base::ErrEOF at the end of input); none while it runs.
  base::Error Err() const;

 private:
  friend std::unique_ptr<Conn> NewConn(int reader, int writer, Handler handler, Inline inlined,
                                       Elsewhere elsewhere, Target target);
  Conn(int reader, int writer, Handler handler, Inline inlined, Elsewhere elsewhere, Target target);

  // The one-slot channel a waiting call is registered with.
  struct Slot {
    // Set once a reply came, the request could not be written, or the loop ended. A call with a
    // context that never ends sleeps on done alone; one whose context can end waits on ready
    // beside the context.
    sys::Parker done;
    bool cancellable = false;  // set before the slot is registered
    base::Signal ready;
    void Wake() {
      if (cancellable) ready.Set();
      done.Set();
    }
    bool full = false;    // under pendingMu_
    bool queued = false;  // on toWake_; under pendingMu_
    Message reply;
    std::atomic<uint64_t> batch{UINT64_MAX};  // the write its request went out with
    base::Error sendErr;                      // under pendingMu_
  };
  using Calls = std::vector<std::pair<int64_t, std::shared_ptr<Slot>>>;

  base::Result<json::Raw> CallRaw(const base::Context& ctx, std::string_view method,
                                  json::Raw params);
  base::Error NotifyRaw(std::string_view method, json::Raw params);

  // Writing: lines handed in while another thread writes go out with that thread's next write.
  // Without wait, a line queued behind another write returns at once; its batch number goes to
  // *batch, so that a failed write can reach the calls it carried (FailCalls).
  template <class L>
  base::Error WriteLines(const L& lines, bool wait, std::atomic<uint64_t>* batch = nullptr);
  void WriteQueued(std::unique_lock<std::mutex>& lock);
  void HoldWrites();
  void EndHold();
  void FailCalls(uint64_t batch, const base::Error& err);

  // Reading. One thread at a time holds the read role (reading_) and with it the line buffer.
  // Pump reads for it, and Dispatch hands out each line read.
  base::Error Pump(bool toEnd);
  void DropUnread();
  bool MakeRoom();
  void GiveBack();
  std::optional<std::string_view> NextLine();
  void Dispatch(std::string_view line);
  bool Deliver(Message m, const Slot* own);
  Calls::iterator FindCall(int64_t id);  // under pendingMu_; pending_.end() when none
  void WakeSome();
  static constexpr size_t kFanOut = 2;
  using Wakes = std::array<std::shared_ptr<Slot>, kFanOut>;
  Wakes TakeWakes();  // under pendingMu_; woken once it is let go
  void RunRequest(Message m);
  void Flush();
  void End(base::Error reason);

  // A socket is read in turns on the process's poller (conn_socket.cc). Pump's one read gives
  // false when the socket is empty for now and the turn ends; drained says it left room.
  void Turn(uint32_t events);
  base::Result<bool> ReadSocket(bool toEnd, bool& drained);
  enum class CallerRead { kOwnReply, kGaveUp, kLoopsTurn };
  CallerRead ReadAsCaller(const base::Context& ctx, const Slot* own);
  void ReleaseRole();
  void HandToLoop();
  void RoomCame();

  // Another stream is read by a thread of its own (conn_pipe.cc).
  void ReadLoop();
  base::Error ReadPipe();
  bool WaitForRoom(std::unique_lock<std::mutex>& lock);

  void StartRequest(Message m, bool elsewhere, Piece piece = {});
  bool AtBound();
  void Notification(Message m);
  void RunNotification(const Message& m);
  void Work(std::list<std::jthread>::iterator self);
  void NextPiece(const std::string& target);
  void ReapWorkers();

  const int reader_, writer_;
  const Handler handler_;
  const Inline inline_;
  const Elsewhere elsewhere_;
  const Target target_;
  const size_t maxLine_;
  const size_t maxInFlight_, maxElsewhere_, maxTargetQueue_;
  const base::Duration idleTime_;
  const bool direct_;  // the reader is a socket: callers may read, and reads come before polls

  std::mutex writeMu_;  // guards all below
  std::condition_variable writeCv_;
  bool writing_ = false;
  Lines queued_, writeBuf_;
  uint64_t batch_ = 0, written_ = 0;  // batch_: the number of the batch queued_ goes out in
  int writeWaiters_ = 0;
  base::Error writeErr_;  // a failed write breaks the stream: nothing is written after it
  std::atomic<int64_t> linesProgressed_{0};
  uint64_t failedBatch_ = 0;

  mutable std::mutex pendingMu_;  // guards lastID_, pending_, ended_, endReason_ and below
  int64_t lastID_ = 0;
  Calls pending_;                              // by id, in order
  std::vector<std::shared_ptr<Slot>> toWake_;  // filled slots whose callers are not woken yet
  bool ended_ = false;
  base::Error endReason_;
  bool reading_ = false;    // somebody holds the read role
  bool loopsTurn_ = false;  // the read role is handed to the next turn
  bool parked_ = false;     // a turn holds the role until a request task makes room
  bool roomCame_ = false;   // room came before the turn that waits for it parked
  uint32_t missed_ = 0;     // the socket's edges that came while the role was taken
  base::Signal closed_;
  sys::Waker failWake_;  // wakes a caller reading the stream when FailCalls ended a call
  // A socket's watch, which runs a turn on each edge, paused while a caller reads; used only
  // under pendingMu_, so that the Conn can take it away.
  std::unique_ptr<sys::Poller::Watch> watch_;

  // The read role's state.
  sys::PageBuffer buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  base::Error readErr_;
  std::optional<Message> held_;  // a message a caller read, left for the read loop
  Lines out_;                    // inline answers not yet written
  bool holding_ = false;         // the reader holds the writer's role (HoldWrites)
  bool delivered_ = false;       // replies were put in slots whose callers are not woken yet
  bool parking_ = false;         // held_ waits for room: the turn ends, keeping the role

  // Each request runs on a thread of its own at once. A thread that has answered waits a while
  // for the next request, since starting one costs more than a small request; one that leaves
  // queues itself to be joined by the reading task.
  std::mutex workMu_;  // guards all below
  std::condition_variable workCv_;
  struct Queued {
    Message m;
    bool elsewhere;
    std::string target;
  };
  std::deque<Queued> requests_;
  // Each target with a piece handed to a task, and the pieces read after that one.
  struct waiting {
    std::deque<Queued> pieces;
    size_t bytes = 0;  // of their params
  };
  std::map<std::string, waiting, std::less<>> targets_;
  bool readEnded_ = false;  // nothing is handed to a target any more
  int idle_ = 0;            // threads waiting for a request or starting; never fewer than requests_
  bool stopping_ = false;
  size_t inFlight_ = 0, waitingElsewhere_ = 0;  // requests handed to tasks, not answered yet
  bool roomWanted_ = false;                     // the reader waits for inFlight_ to drop
  sys::Waker room_;                             // a stream's read loop waits on it
  std::list<std::jthread> workers_;
  std::vector<std::list<std::jthread>::iterator> finished_;

  // Ends a read loop the owner has not ended when the Conn is destroyed.
  std::pair<base::Context, base::CancelFunc> stop_;
  std::jthread readLoop_;
};

// Makes a connection and starts reading: a socket in turns on the process's poller, so that an
// idle one costs no thread; another stream on a thread of its own.
// Requests whose method inlined accepts are answered on the reading thread; none when it is empty.
// Throws std::system_error when the thread or the watch cannot be had.
std::unique_ptr<Conn> NewConn(int reader, int writer, Handler handler, Inline inlined = nullptr,
                              Elsewhere elsewhere = nullptr, Target target = nullptr);

}  // namespace velna::jsonrpc

// One connection to a terminal-host core: the hello line, then frames of a 9-byte header (channel
// and length little-endian, a kind byte between) and a payload. Channel 0 carries JSON-RPC calls;
// every other channel is a terminal stream (stream.h).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/tunable.h"
#include "json/json.h"
#include "sys/fd.h"
#include "tc/records.h"

namespace velna::tc {

using base::Result;

inline constexpr base::ErrorKind ErrNoCore{"tc: no core answers"};
// The core took the connection but wrote no hello line.
inline constexpr base::ErrorKind ErrNoHello{"tc: no hello"};

enum FrameKind : uint8_t {
  frameData = 0,
  frameAck = 1,
  frameEnd = 2,
  frameSize = 3,
  frameFacts = 5,
};

inline constexpr size_t kMaxFrame = 16 << 20;
// Frames kept, across every channel, for channels not registered yet: each counts its payload
// and kEarlyFrameCost, so that empty frames are bounded too. Past it the connection ends.
inline constexpr size_t kEarlyFrameCost = 64;
inline constexpr size_t kMaxEarly = 16 << 20;
// The hello's bound when the caller's context has none of its own.
inline constexpr base::Duration kHelloLimit = std::chrono::seconds(10);
extern base::Tunable<base::Duration> helloLimit;
// A write to the core that makes no progress for this long ends the connection: the core has
// stopped reading it.
inline constexpr base::Duration kWriteStall = std::chrono::seconds(10);
// So does a core that answers no call for this long while calls wait.
inline constexpr base::Duration kAnswerLimit = std::chrono::seconds(20);
// Shortens the two, for tests only; zero restores them.
void SetLimitsForTest(base::Duration writeStall, base::Duration answerLimit);

// The writing side of the connection, shared by the client and its streams, which may outlive
// it: the descriptor is closed only once the last of them lets go, so nothing writes to a
// reused one. Frames go out whole, in the order they were given. A sender that finds nothing
// under way writes its frame itself; what the socket does not take at once, and every frame
// that comes while one is under way, goes out on the writer's thread, and its sender waits for
// it no longer than its own context. No lock is held while the socket is full.
class Conn {
 public:
  explicit Conn(sys::Fd fd) : fd_(std::move(fd)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts the writer's thread.
  base::Error Start();
  // One frame, whole; returns once it is written. A frame not begun when ctx ends is not sent.
  base::Error Send(const base::Context& ctx, uint32_t channel, uint8_t kind,
                   std::string_view payload);
  base::Error Send(uint32_t channel, uint8_t kind, std::string_view payload) {
    return Send(base::Context(), channel, kind, payload);
  }
  // One frame that nobody waits for: it goes out after those given before it.
  base::Error Post(uint32_t channel, uint8_t kind, std::string_view payload);
  // Ends the connection for the reason: nothing is written after it, the socket is shut down
  // and its reader stops with the reason. The first reason stays.
  void Break(base::Error why);
  // The reason the connection was broken; none while it works.
  base::Error Err() const;
  int fd() const { return fd_.get(); }

 private:
  struct frame;
  base::Error send(const base::Context* ctx, uint32_t channel, uint8_t kind,
                   std::string_view payload);
  void writeLoop();
  void breakLocked(std::unique_lock<std::mutex>& lock, base::Error why);

  mutable std::mutex mu_;  // guards all below
  std::condition_variable cv_;
  std::deque<std::shared_ptr<frame>> queue_;  // for the writer's thread, in order
  bool busy_ = false;                         // a frame is being written
  bool stopping_ = false;
  base::Error err_;
  sys::Fd fd_;
  std::thread writer_;
};

// What a channel number is registered to; called on the client's reader only. An error from
// frame ends the connection with it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void end(const base::Error& err) = 0;
  virtual base::Error frame(uint8_t kind, std::string payload) = 0;
};

class Stream;

// Lets the buffer of a payload that a stream handed over be used again for a later one.
void GiveBack(std::string payload);

class Client {
 public:
  // Connects to the core's socket and exchanges the hello.
  static Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, const std::string& path);
  // The same over a connected socket (name is what errors call it).
  static Result<std::shared_ptr<Client>> Open(const base::Context& ctx, sys::Fd fd,
                                              const std::string& name);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error Close();
  const base::Signal& Done() const { return done_; }
  base::Error Err() const;
  const Hello& hello() const { return hello_; }

  // One call; params is a JSON text ("{}" when empty) and the result's raw JSON comes back.
  Result<json::Raw> CallRaw(const base::Context& ctx, std::string_view method,
                            std::string_view params);
  template <class P, class R>
  base::Error Call(const base::Context& ctx, std::string_view method, const P& params, R* result) {
    auto text = json::Marshal(params);
    if (!text) return text.error();
    auto raw = CallRaw(ctx, method, *text);
    if (!raw) return raw.error();
    if (result) return json::Unmarshal(raw->text, *result);
    return {};
  }
  template <class P>
  base::Error Call(const base::Context& ctx, std::string_view method, const P& params,
                   std::nullptr_t) {
    return Call(ctx, method, params, static_cast<json::Raw*>(nullptr));
  }

  Result<std::vector<Terminal>> List(const base::Context& ctx, const Labels& labels, bool all);
  Result<Terminal> Get(const base::Context& ctx, const std::string& terminal);
  Result<Terminal> Run(const base::Context& ctx, const RunParams& params);
  base::Error Kill(const base::Context& ctx, const std::string& terminal);
  base::Error Remove(const base::Context& ctx, const std::string& terminal);
  Result<std::shared_ptr<Stream>> Attach(const base::Context& ctx, const AttachParams& params);

  // Registers a channel: it gets its early frames first, or the end at once when the connection
  // has ended. A channel the core gave twice, or channel 0, is refused and ends the connection.
  base::Error Register(uint32_t channel, const std::shared_ptr<Channel>& ch);
  // Whether a call has waited longer than the answer limit with no answer from the core since:
  // the connection is then ended, and true.
  bool Stale();
  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  struct Reply;
  using Early = std::vector<std::pair<uint8_t, std::string>>;
  Client(std::shared_ptr<Conn> conn, Hello hello, std::string buffered);
  Result<json::Raw> callRaw(const base::Context& ctx, std::string_view method,
                            std::string_view params, bool attach);
  void read();
  base::Error control(std::string_view payload);
  void stop(base::Error err);

  std::shared_ptr<Conn> conn_;
  Hello hello_;
  std::string pending_;  // bytes read past the hello line
  mutable std::mutex mu_;
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<Reply>> calls_;
  std::map<uint32_t, std::shared_ptr<Channel>> chans_;
  std::set<uint32_t> attaching_;  // given in attach answers, not registered yet
  std::map<uint32_t, Early> early_;
  size_t earlyCost_ = 0;  // of every frame in early_
  size_t earlyFrames_ = 0;
  // When the first call sent since the core's last answer went out; none once every call sent
  // was answered. A call that gave up waiting does not clear it.
  std::optional<std::chrono::steady_clock::time_point> unanswered_;
  bool closed_ = false;
  base::Error readErr_;
  base::Signal done_;
  std::thread reader_;
};

}  // namespace velna::tc

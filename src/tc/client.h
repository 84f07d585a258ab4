// One connection to a terminal-host core: the hello line, then frames of a 9-byte header (channel
// and length little-endian, a kind byte between) and a payload. Channel 0 carries JSON-RPC calls;
// every other channel is a terminal stream (stream.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
inline constexpr size_t kMaxEarly = 16 << 20;
inline constexpr size_t kEarlyFrameCost = 64;
// The hello's bound when the caller's context has none of its own.
inline constexpr base::Duration kHelloLimit = std::chrono::seconds(10);
extern base::Tunable<base::Duration> helloLimit;

// The writing side of the connection, shared by the client and its streams. The descriptor is
// closed only when the last of them lets go, so no call can write to a reused descriptor.
class Conn {
 public:
  explicit Conn(sys::Fd fd) : fd_(std::move(fd)) {}
  base::Error Send(uint32_t channel, uint8_t kind, std::string_view payload);
  int fd() const { return fd_.get(); }

 private:
  std::mutex wmu_;  // one whole frame at a time
  sys::Fd fd_;
};

// What a channel number is registered to; called on the client's reader only.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void end(const base::Error& err) = 0;
  virtual void frame(uint8_t kind, std::string payload) = 0;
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
  // has ended.
  void Register(uint32_t channel, const std::shared_ptr<Channel>& ch);
  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  struct Reply;
  using Early = std::vector<std::pair<uint8_t, std::string>>;
  Client(std::shared_ptr<Conn> conn, Hello hello, std::string buffered);
  void read();
  void control(std::string_view payload);
  void stop(base::Error err);

  std::shared_ptr<Conn> conn_;
  Hello hello_;
  std::string pending_;  // bytes read past the hello line
  mutable std::mutex mu_;
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<Reply>> calls_;
  std::map<uint32_t, std::shared_ptr<Channel>> chans_;
  std::map<uint32_t, Early> early_;
  size_t earlyCost_ = 0;  // of every frame in early_
  size_t earlyFrames_ = 0;
  bool closed_ = false;
  base::Error readErr_;
  base::Signal done_;
  std::thread reader_;
};

}  // namespace velna::tc

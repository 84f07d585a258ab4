// A JSON-RPC 2.0 connection over a reader and a writer descriptor, one JSON object per line:
// it sends requests and notifications, matches replies to waiting calls, and answers the
// peer's requests and notifications through one handler. Requests are answered concurrently,
// each on a thread of its own, in the order they finish; notifications are handled one at a
// time on the reading thread, so a slow notification handler holds up the whole connection.
//
// The connection never closes its descriptors. Its owner ends it by shutting the stream down
// (which ends the read loop, sets Done and returns every waiting Call), then destroys the Conn
// (which waits for the request handlers still running), and only then closes the descriptors.
#pragma once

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

namespace velna::jsonrpc {

// A handler's result: any value that can be written as JSON, or none (written as null).
class Any {
 public:
  Any() = default;
  // Errors (and TRY's failure) are kept out, so they reach a Result<Any> as its error.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Any> && !std::is_same_v<std::decay_t<T>, base::Error> &&
           !std::is_same_v<std::decay_t<T>, base::detail::Fail>)
      Any(T&& v)  // NOLINT: implicit, so a handler returns its value as it is
      : v_(std::make_shared<Holder<std::decay_t<T>>>(std::forward<T>(v))) {}

  bool has_value() const { return v_ != nullptr; }
  // The value's JSON ("null" for none), or the encoding error.
  base::Result<json::Raw> Encode() const;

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
  std::shared_ptr<const Base> v_;
};

// Takes the method name and the raw parameters; gives a result value (possibly none) or an error.
using Handler =
    std::function<base::Result<Any>(const std::string& method, const json::Raw& params)>;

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

  // Writes the message (its version set to "2.0") and "\n" in one write under the write lock.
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

  // Set when the read loop has ended.
  const base::Signal& Done() const { return closed_; }
  // The read loop's end reason (base::ErrEOF at the end of input); none while it runs.
  base::Error Err() const;

 private:
  friend std::unique_ptr<Conn> NewConn(int reader, int writer, Handler handler);
  Conn(int reader, int writer, Handler handler);

  // The one-slot channel a waiting call is registered with.
  struct Slot {
    base::Signal ready;  // a reply came, or the read loop ended
    bool full = false;   // written by the reading task before ready is set
    Message reply;
  };

  base::Result<json::Raw> CallRaw(const base::Context& ctx, std::string_view method,
                                  json::Raw params);
  base::Error NotifyRaw(std::string_view method, json::Raw params);
  void ReadLoop();
  void Dispatch(std::string_view line);
  void StartRequest(Message m);
  void Work(std::list<std::jthread>::iterator self);
  void Answer(const Message& request);
  void ReapWorkers();

  const int reader_, writer_;
  const Handler handler_;
  const size_t maxLine_;
  const base::Duration idleTime_;

  std::mutex writeMu_;

  mutable std::mutex pendingMu_;  // guards lastID_, pending_, ended_ and endReason_
  int64_t lastID_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  bool ended_ = false;
  base::Error endReason_;
  base::Signal closed_;

  // Each request runs on a thread of its own at once. A thread that has answered waits a while
  // for the next request, since starting one costs more than a small request; one that leaves
  // queues itself to be joined by the reading task.
  std::mutex workMu_;  // guards all below
  std::condition_variable workCv_;
  std::deque<Message> requests_;
  int idle_ = 0;  // threads waiting for a request or starting; never fewer than requests_
  bool stopping_ = false;
  std::list<std::jthread> workers_;
  std::vector<std::list<std::jthread>::iterator> finished_;

  // Ends a read loop the owner has not ended when the Conn is destroyed.
  std::pair<base::Context, base::CancelFunc> stop_;
  std::jthread readLoop_;
};

// Makes a connection and starts its read loop on a thread of its own.
std::unique_ptr<Conn> NewConn(int reader, int writer, Handler handler);

}  // namespace velna::jsonrpc

// A small HTTP/1.1 server for the MCP endpoint: one thread per connection with keep-alive, a
// limit on the request head's size, on its number of fields and on the time it and then the
// body take to arrive, responses that can be flushed piece by piece (chunked), a request
// context that ends when the client hangs up, and a close that ends every open connection.
//
// Every source of work is bounded: at most kMaxConns connections (one that comes beyond them
// takes the place of one that waits idle, or else waits in the listener's queue until one
// ends, which no connection that sends nothing can put off for longer than the read time), an
// idle connection ends after kIdleTime, and a head's memory stays within a small multiple of
// its bytes. A body the handler did not read is never waited for: the connection ends after
// the answer. A connection that no thread can be had for is closed; the server goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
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
#include "sys/fd.h"
#include "sys/net.h"
#include "sys/tcp.h"

namespace velna::mcpkeep {

// Header fields in the order received; names compare without regard to case.
class Header {
 public:
  std::string Get(std::string_view name) const;  // the first value, empty when none
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Conn;

struct Request {
  std::string Method, Target, Path, Proto;  // Path: the target's path, percent-decoded
  Header Headers;
  int LocalPort = 0;  // the port of the listener that took the connection
  // Ends when the client hangs up, the server closes, or the handler has returned.
  base::Context Ctx;

  // The body whole; more than max bytes gives "http: request body too large", one that does
  // not arrive within the server's read time "http: request body read timed out".
  base::Result<std::string> ReadBody(size_t max);

 private:
  friend class Conn;
  Conn* conn_ = nullptr;
};

class Response {
 public:
  Header& Headers() { return headers_; }
  // Status and headers go out with the first flush or at the handler's end; later calls are
  // ignored.
  void WriteHeader(int status);
  base::Error Write(std::string_view data);  // kept until the next flush or the handler's end
  base::Error Flush();                       // sends what is kept now; chunked from then on
  // Ends the connection after this answer, whatever the request asked for.
  void CloseConnection();

 private:
  friend class Conn;
  explicit Response(Conn* c) : conn_(c) {}
  base::Error sendHead(bool chunked, bool withBody);
  Conn* conn_;
  Header headers_;
  int status_ = 0;
  bool headSent_ = false, chunked_ = false, noBody_ = false;
  std::string buf_;
  base::Error err_;
};

// Writes a plain-text answer with a line break after it, as an HTTP error.
void HttpError(Response& w, std::string_view text, int status);

using Handler = std::function<void(Response&, Request&)>;

class Server {
 public:
  static constexpr size_t kMaxHeaderBytes = 1 << 20;
  static constexpr size_t kMaxHeaderFields = 256;
  static constexpr size_t kMaxConns = 256;
  static constexpr base::Duration kIdleTime = std::chrono::seconds(60);
  // Lets tests set the bounds of servers made after it; 0 restores a constant.
  static void SetBoundsForTest(size_t conns, base::Duration idle);
  // readTimeout bounds a request's head, from the connection's start or the request's first
  // byte, and then its body, from the end of the head.
  explicit Server(Handler handler, base::Duration readTimeout,
                  size_t maxHeaderBytes = kMaxHeaderBytes);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections accepted on the listener in a background thread until Close.
  void Serve(sys::Fd listener);
  // Stops accepting, closes the listener, ends every open connection (which cancels its
  // request) and waits until every handler has returned.
  void Close();

 private:
  friend class Conn;
  void acceptLoop();
  void reap(bool all);

  const Handler handler_;
  const base::Duration readTimeout_;
  const size_t maxHeaderBytes_;
  const size_t maxConns_;
  const base::Duration idleTime_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal stop_;
  sys::HangupWatch hangups_;
  sys::Fd listener_;
  std::jthread acceptor_;

  std::mutex mu_;  // guards conns_ and closed_, and each connection's idle and finished marks
  std::condition_variable room_;  // a connection went idle or ended, or the server closes
  bool closed_ = false;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace velna::mcpkeep

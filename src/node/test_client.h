// The client's end of a node session served over a socket pair, for the node's tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "jsonrpc/conn.h"
#include "node/session.h"
#include "node/threads.h"
#include "sys/env.h"
#include "sys/fd.h"

namespace velna::node {

// The client's end of one served connection: calls, the notifications it was sent, and the
// requests the node makes of it answered by a handler of the test's.
class TestClient {
 public:
  static constexpr base::Duration kWait = std::chrono::seconds(10);
  using Requests = std::function<base::Result<jsonrpc::Any>(const std::string&, const json::Raw&)>;

  explicit TestClient(std::shared_ptr<Node> n, Requests onRequest = nullptr)
      : onRequest_(std::move(onRequest)) {
    sys::IgnoreSigpipe();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = sys::Fd(fds[0]);
    server_ = std::jthread([n, fd = fds[1], this] {
      Serve(n, sys::Fd(fd));
      served_.Set();
    });
    c_ = jsonrpc::NewConn(fd_.get(), fd_.get(), [this](const std::string& m, const json::Raw& p) {
      return handle(m, p);
    });
  }
  ~TestClient() { Close(); }

  // The raw result, or "error:<code>:<message>".
  std::string Call(const std::string& method, const std::string& params = "") {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    json::Raw result;
    auto e = c_->Call(ctx, method, json::Raw{params}, &result);
    cancel();
    if (e) {
      auto* rpc = base::As<jsonrpc::Error>(e);
      return rpc ? fmt::format("error:{}:{}", rpc->Code, rpc->Message) : "error:" + e.Text();
    }
    return result.empty() ? "null" : result.text;
  }

  void Notify(const std::string& method, const std::string& params) {
    EXPECT_FALSE(c_->Notify(method, json::Raw{params}));
  }

  // Waits until at least n notifications have come; gives them all.
  std::vector<std::string> Notes(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, kWait, [&] { return notes_.size() >= n; });
    return notes_;
  }

  // Ends the client's side and waits until the node has let the connection go.
  void Hangup() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    EXPECT_TRUE(served_.WaitFor(kWait));
  }
  // Hangs up and lets the client's connection go; no call may be running.
  void Close() {
    if (!c_) return;
    Hangup();
    server_ = {};
    c_.reset();
    fd_.Close();
  }
  bool Served() const { return served_.IsSet(); }

 private:
  base::Result<jsonrpc::Any> handle(const std::string& m, const json::Raw& p) {
    if (m == "threads.event" || m == "terminals.output" || m == "terminals.exit") {
      std::lock_guard lock(m_);
      notes_.push_back(m + " " + p.text);
      cv_.notify_all();
      return jsonrpc::Any{};
    }
    if (onRequest_) return onRequest_(m, p);
    return std::unexpected(jsonrpc::Error{jsonrpc::kMethodNotFound, "no method " + m}.Err());
  }

  Requests onRequest_;
  sys::Fd fd_;
  base::Signal served_;
  std::jthread server_;
  std::unique_ptr<jsonrpc::Conn> c_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
};

// A client's end of a connection that the test reads itself, line by line: the lines come
// within TestClient::kWait or not at all, and the connection ends with it however the test ends.
struct rawClient {
  explicit rawClient(const std::shared_ptr<Node>& n) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = sys::Fd(fds[0]);
    lines = std::make_unique<sys::LineReader>(fd.get());
    server = std::jthread([n, far = fds[1], this] {
      Serve(n, sys::Fd(far));
      served.Set();
    });
  }
  ~rawClient() { ::shutdown(fd.get(), SHUT_RDWR); }
  void subscribe() {
    send(R"({"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{"id":"t"}})"
         "\n");
  }
  // Writes the lines as they are, in one write.
  void send(std::string_view text) { EXPECT_FALSE(sys::WriteAll(fd.get(), text)); }
  // The next line; none at the end or when nothing comes within kWait.
  std::optional<std::string> next() {
    pollfd p{.fd = fd.get(), .events = POLLIN};
    if (!lines->Buffered() &&
        ::poll(&p, 1, static_cast<int>(TestClient::kWait / std::chrono::milliseconds(1))) != 1)
      return std::nullopt;
    auto line = lines->Next();
    if (!line) return std::nullopt;
    return *line;
  }

  sys::Fd fd;
  std::unique_ptr<sys::LineReader> lines;
  base::Signal served;
  std::jthread server;
};

// The line that tells a client it is cut off, with how many notifications it was behind.
inline bool cutOffLine(const std::string& line) {
  static const std::regex want(
      R"(\{"jsonrpc":"2\.0","error":\{"code":-32000,"message":"this connection fell [1-9][0-9]* )"
      R"(notifications behind and is closed: connect and subscribe again to catch up"\}\})");
  return std::regex_match(line, want);
}

// A thread of the node's own, described, that the test emits events to.
inline std::shared_ptr<thread> threadOf(Node& n) {
  auto t = std::make_shared<thread>();
  t->described = true;
  n.threads["t"] = t;
  return t;
}

}  // namespace velna::node

// The far end of a connection over a socket pair, for the connection's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "sys/env.h"
#include "sys/fd.h"

namespace velna::jsonrpc {

inline constexpr auto kWait = std::chrono::seconds(10);

struct SocketPair {
  sys::Fd a, b;
  SocketPair() {
    sys::IgnoreSigpipe();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = sys::Fd(fds[0]);
    b = sys::Fd(fds[1]);
  }
};

// The far end of a connection, read and written line by line by the test itself.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  std::string ReadLine() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        cancel();
        return line;
      }
      char chunk[4096];
      auto n = sys::ReadContext(ctx, fd_, chunk, sizeof chunk);
      if (!n || *n == 0) {
        cancel();
        ADD_FAILURE() << "no line: " << base::ErrOf(n).Text();
        return "";
      }
      buf_.append(chunk, *n);
    }
  }
  void Write(std::string_view text) { ASSERT_FALSE(sys::WriteAll(fd_, text)); }
  void WriteLine(std::string_view line) { Write(std::string(line) + "\n"); }
  void Close() { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace velna::jsonrpc

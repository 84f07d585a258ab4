// A plain TCP server of some other program on a loopback port: it takes every connection and
// keeps what is sent on it, answering nothing, until it is closed.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/fd.h"
#include "sys/tcp.h"

namespace velna::testing {

class ForeignListener {
 public:
  // Listens at the port (0: any free one); Port() is 0 when it could not.
  explicit ForeignListener(int port = 0) {
    auto ln = sys::ListenLoopback(port);
    auto wake = sys::Pipe();
    if (!ln || !wake) return;
    ln_ = std::move(*ln);
    port_ = sys::LocalPort(ln_.get());
    wakeRead_ = std::move(wake->read);
    wakeWrite_ = std::move(wake->write);
    thread_ = std::jthread([this] { run(); });
  }
  ~ForeignListener() { Close(); }
  int Port() const { return port_; }
  // Everything its connections sent so far.
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Stops listening and drops its connections: the port is free once this returns.
  void Close() {
    if (!thread_.joinable()) return;
    (void)sys::WriteAll(wakeWrite_.get(), "x");
    thread_.join();
    conns_.clear();
    ln_.Close();
  }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wakeRead_.get(), POLLIN, 0}, {ln_.get(), POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.emplace_back(fd);
      }
      std::vector<int> ended;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        auto n = sys::Read(fds[i].fd, buf, sizeof buf);
        if (!n || *n == 0) {
          ended.push_back(fds[i].fd);
          continue;
        }
        std::lock_guard lock(mu_);
        got_.append(buf, *n);
      }
      std::erase_if(conns_, [&](const sys::Fd& c) {
        return std::find(ended.begin(), ended.end(), c.get()) != ended.end();
      });
    }
  }

  sys::Fd ln_, wakeRead_, wakeWrite_;
  int port_ = 0;
  std::vector<sys::Fd> conns_;  // the server thread's
  std::mutex mu_;
  std::string got_;
  std::jthread thread_;
};

}  // namespace velna::testing

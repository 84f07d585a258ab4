// A client of a node in the benchmark's own process, over a socket pair: requests written as
// lines, lines read back as they come.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "node/node.h"
#include "node/session.h"
#include "sys/fd.h"

namespace velna::node {
namespace {

// What a terminal shows of `read x; exec cat` of data, once a line feed was typed: the typed
// line's echo, then data with each line feed as the terminal writes it.
std::string catShows(std::string_view data) {
  std::string out = "\r\n";
  out.reserve(data.size() + data.size() / 64);
  for (char c : data) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class SocketClient {
 public:
  explicit SocketClient(const std::shared_ptr<Node>& n) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    fd_ = sys::Fd(fds[0]);
    server_ = std::jthread([n, fd = fds[1]] { Serve(n, sys::Fd(fd)); });
  }
  ~SocketClient() {
    shutdown(fd_.get(), SHUT_RDWR);
    server_.join();
  }
  void send(const std::string& method, const std::string& params) {
    std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})",
                                   ++id_, method, params) +
                       "\n";
    if (sys::WriteAll(fd_.get(), line)) abort();
  }
  // The next line; empty at the end.
  std::string next() {
    // Each byte is looked at once, however long the line.
    size_t from = start_;
    for (;;) {
      if (size_t nl = buf_.find('\n', from); nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        return line;
      }
      buf_.erase(0, start_);
      start_ = 0;
      from = buf_.size();
      char chunk[256 << 10];
      auto n = sys::Read(fd_.get(), chunk, sizeof chunk);
      if (!n || *n == 0) return "";
      buf_.append(chunk, *n);
    }
  }
  // The text of a key in a line, up to the next double quote.
  static std::string_view field(std::string_view line, std::string_view key) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
  }
  // Opens a terminal and gives its id.
  std::string open(const std::string& command) {
    send("terminals.open", fmt::format(R"({{"command":{},"cols":80,"rows":24}})", command));
    for (;;) {
      std::string line = next();
      if (line.empty()) abort();
      if (auto id = field(line, R"("result":{"id":")"); !id.empty()) return std::string(id);
    }
  }

  struct Output {
    size_t bytes = 0;    // decoded
    bool whole = false;  // exactly the bytes expected, in order
  };
  // The output of "terminals.output" read until a "terminals.exit" or the end, checked against
  // want as it comes.
  Output outputUntilExit(std::string_view want) {
    Output out;
    bool same = true;
    for (;;) {
      std::string line = next();
      if (line.empty() || line.find(R"("terminals.exit")") != std::string::npos) break;
      if (line.find(R"("terminals.output")") == std::string::npos) continue;
      auto data = base::Base64Decode(field(line, R"("data":")"));
      if (!data) {
        same = false;
        continue;
      }
      same = same && want.substr(std::min(out.bytes, want.size())).starts_with(*data);
      out.bytes += data->size();
    }
    out.whole = same && out.bytes == want.size();
    return out;
  }

 private:
  sys::Fd fd_;
  std::jthread server_;
  int64_t id_ = 0;
  std::string buf_;
  size_t start_ = 0;
};

}  // namespace
}  // namespace velna::node

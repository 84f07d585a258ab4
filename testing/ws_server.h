// The server side of a WebSocket on a Unix-domain socket, for tests and the stand-in app-server:
// the upgrade answer, frames as they come (length form, mask and all) and whole messages, and
// a listener that serves each connection on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "sys/fd.h"

namespace velna::testing {

struct WSFrame {
  bool fin = false;
  uint8_t op = 0;
  int lenForm = 0;  // the 7-bit length field: the length itself, 126 or 127
  bool masked = false;
  std::string key;      // the 4-byte mask key, when masked
  std::string payload;  // unmasked
};

class WSPeer {
 public:
  static constexpr uint8_t kText = 1, kCont = 0, kClose = 8, kPing = 9, kPong = 10;

  explicit WSPeer(sys::Fd fd) : fd_(std::move(fd)) {}
  // Reads the request head and answers it: 101 with the accept key, or `status` (such as
  // "400 Bad Request") when given. Gives the request head.
  base::Result<std::string> Upgrade(std::string_view status = "");
  // Reads the request head alone, leaving the answer to the caller.
  base::Result<std::string> ReadRequest();
  base::Result<WSFrame> ReadFrame();
  // One whole message from the client, answering pings; a close frame gives ErrEOF with
  // `closed` set, and no close frame is sent back.
  base::Result<std::string> ReadMessage(bool* closed = nullptr);
  base::Error Send(uint8_t op, std::string_view payload, bool fin = true);
  base::Error SendText(std::string_view text) { return Send(kText, text); }
  base::Error WriteRaw(std::string_view bytes);
  // Ends the stream without a close frame.
  void Drop();
  int fd() const { return fd_.get(); }

 private:
  base::Error readFull(char* out, size_t n);
  sys::Fd fd_;
  std::string buf_;
  size_t at_ = 0;
  std::mutex writeMu_;
};

// Listens at the path and serves each connection with `serve` on a task of its own. Going away
// it stops listening, ends the open connections and waits for their tasks.
class WSServer {
 public:
  WSServer(std::string path, std::function<void(WSPeer&)> serve);
  ~WSServer();
  const std::string& Path() const { return path_; }
  bool ok() const { return listener_.valid(); }

 private:
  std::string path_;
  std::function<void(WSPeer&)> serve_;
  sys::Fd listener_;
  base::Signal stop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<WSPeer>> peers_;
  std::vector<std::jthread> tasks_;
  std::jthread acceptor_;
};

}  // namespace velna::testing

// A minimal WebSocket client over a Unix-domain socket (WS, DialWS), and the line writer over it
// that a served session uses as its agent input (wsLines): each line becomes one text message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sys/fd.h"

namespace velna::agent {

using base::Error;
using base::Result;

// The server sent a close frame (answered with one of ours).
inline constexpr base::ErrorKind ErrWSClosed{"websocket closed"};

class WS {
 public:
  static constexpr size_t kBuffer = 64 * 1024;
  static constexpr uint64_t kMaxFrame = 64 << 20;
  // The gathered message (all its fragments) and the response head are bounded too, so a peer
  // can't make memory grow without end.
  static constexpr uint64_t kMaxMessage = 64 << 20;
  static constexpr size_t kMaxHead = 64 * 1024;

  ~WS();
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  // One whole message (its payload bytes). A stream that ends between messages gives ErrEOF; a
  // close frame from the server gives ErrWSClosed.
  Result<std::string> ReadMessage();
  // Sends a close frame with no payload, when it can go without waiting, and closes the
  // connection; a reader or writer blocked on it wakes. It never waits on the peer. The
  // descriptor itself is released with the last owner.
  Error Close();
  // Reading ends once what the peer has sent is read, and the peer can send no more; writing
  // goes on.
  void EndReading();
  Error SendText(std::string_view payload) { return send(0x1, payload); }

 private:
  WS(sys::Fd fd) : fd_(std::move(fd)), buf_(kBuffer, '\0') {}
  friend Result<std::shared_ptr<WS>> DialWS(const std::string& path, const base::Context& ctx);
  static std::string frame(uint8_t op, std::string_view payload);
  Error send(uint8_t op, std::string_view payload);
  // Reads more into the buffer; ErrEOF at the end. With a context, gives up when it ends.
  Error fill(const base::Context* ctx = nullptr);
  Error readFull(char* out, size_t n, bool atStart);
  Result<std::string> readHead(const base::Context& ctx);

  sys::Fd fd_;
  std::string buf_;  // read by the one reader only
  size_t start_ = 0, end_ = 0;
  std::mutex writeMu_;
  bool closed_ = false;  // a close frame went out: no frame follows it
};

// Connects to the socket at the path and upgrades the connection to a WebSocket; the
// connecting and the upgrade give up when the context ends.
Result<std::shared_ptr<WS>> DialWS(const std::string& path,
                                   const base::Context& ctx = base::Context());

// The agent input of a served session.
class wsLines {
 public:
  explicit wsLines(std::shared_ptr<WS> ws) : ws_(std::move(ws)) {}
  // Sends the line without its trailing "\n" characters as one text message; reports the whole
  // input as written.
  Result<size_t> Write(std::string_view line);
  Error Close() { return ws_->Close(); }

 private:
  std::shared_ptr<WS> ws_;
};

}  // namespace velna::agent

#include "agent/ws.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/context.h"
#include "base/ids.h"
#include "sys/net.h"
#include "sys/tcp.h"

namespace velna::agent {

namespace {
constexpr uint8_t kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;
}

WS::~WS() {
  if (fd_.valid()) sys::Shutdown(fd_.get());
}

Result<std::shared_ptr<WS>> DialWS(const std::string& path, const base::Context& ctx) {
  sys::Fd fd = TRY(sys::DialUnix(ctx, path));
  std::shared_ptr<WS> ws(new WS(std::move(fd)));
  std::string key = base::Base64Encode(base::RandomBytes(16));
  std::string req =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Failures drop the connection with the WS.
  if (Error err = sys::WriteAll(ws->fd_.get(), req)) return std::unexpected(err);
  std::string head = TRY(ws->readHead(ctx));
  // The status line: "HTTP/1.1 101 Switching Protocols".
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  size_t sp = line.find(' ');
  std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  if (!line.starts_with("HTTP/") || status.size() < 3)
    return std::unexpected(base::Errorf("malformed HTTP response \"{}\"", line));
  if (!status.starts_with("101"))
    return std::unexpected(base::Errorf("not a WebSocket: {}", status));
  return ws;
}

Result<std::string> WS::readHead(const base::Context& ctx) {
  // Bytes after the head are the first frames and stay in the buffer.
  size_t searched = 0;
  for (;;) {
    std::string_view have(buf_.data() + start_, end_ - start_);
    size_t at = have.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (at != std::string_view::npos) {
      std::string head(have.substr(0, at));
      start_ += at + 4;
      return head;
    }
    searched = have.size();
    if (have.size() >= kMaxHead)
      return std::unexpected(base::Errorf("an HTTP response head over {} bytes", kMaxHead));
    if (Error err = fill(&ctx)) {
      if (base::Is(err, base::ErrEOF)) return std::unexpected(Error("unexpected EOF"));
      return std::unexpected(err);
    }
  }
}

Error WS::fill(const base::Context* ctx) {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  char* at = buf_.data() + end_;
  size_t room = buf_.size() - end_;
  auto n = ctx ? sys::ReadContext(*ctx, fd_.get(), at, room) : sys::Read(fd_.get(), at, room);
  if (!n) {
    // A peer that closed with frames of ours unread resets the stream: it ended it all the same.
    static const std::string reset = sys::ErrnoError("read", ECONNRESET).Text();
    if (n.error().Text() == reset) return Error(base::ErrEOF);
    return n.error();
  }
  if (*n == 0) return Error(base::ErrEOF);
  end_ += *n;
  return {};
}

Error WS::readFull(char* out, size_t n, bool atStart) {
  for (size_t got = 0; got < n;) {
    if (start_ == end_) {
      if (Error err = fill()) {
        // Only a stream that ends between frames ends cleanly.
        if (base::Is(err, base::ErrEOF) && !(atStart && got == 0)) return Error("unexpected EOF");
        return err;
      }
    }
    size_t k = std::min(n - got, end_ - start_);
    std::memcpy(out + got, buf_.data() + start_, k);
    start_ += k;
    got += k;
  }
  return {};
}

Result<std::string> WS::ReadMessage() {
  std::string msg;
  bool gathering = false;
  for (;;) {
    unsigned char h[2];
    if (Error err = readFull(reinterpret_cast<char*>(h), 2, /*atStart=*/!gathering)) {
      return std::unexpected(err);
    }
    uint64_t len = h[1] & 0x7F;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (Error err = readFull(reinterpret_cast<char*>(ext), n, false)) return std::unexpected(err);
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    if (len > kMaxFrame) return std::unexpected(base::Errorf("a {}-byte frame", len));
    unsigned char key[4];
    bool masked = h[1] & 0x80;
    if (masked) {
      if (Error err = readFull(reinterpret_cast<char*>(key), 4, false)) return std::unexpected(err);
    }
    uint8_t op = h[0] & 0x0F;
    bool control = op == kClose || op == kPing || op == kPong;
    if (!control && msg.size() + len > kMaxMessage)
      return std::unexpected(base::Errorf("a {}-byte message", msg.size() + len));
    std::string payload(len, '\0');
    if (Error err = readFull(payload.data(), len, false)) return std::unexpected(err);
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= char(key[i % 4]);
    }
    if (op == kClose) {
      (void)send(kClose, "");
      return std::unexpected(Error(ErrWSClosed));
    }
    if (op == kPing) {
      // A pong that can't go out leaves the next read to find the broken connection.
      (void)send(kPong, payload);
      continue;
    }
    if (op == kPong) continue;
    gathering = true;
    msg += payload;
    if (h[0] & 0x80) return msg;
  }
}

std::string WS::frame(uint8_t op, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += char(0x80 | op);
  uint64_t n = payload.size();
  if (n < 126) {
    frame += char(0x80 | n);
  } else if (n <= 65535) {
    frame += char(0x80 | 126);
    frame += char(n >> 8);
    frame += char(n);
  } else {
    frame += char(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) frame += char(n >> s);
  }
  std::string key = base::RandomBytes(4);
  frame += key;
  size_t at = frame.size();
  frame += payload;
  for (size_t i = 0; i < n; ++i) frame[at + i] ^= key[i % 4];
  return frame;
}

Error WS::send(uint8_t op, std::string_view payload) {
  std::string out = frame(op, payload);
  std::lock_guard lock(writeMu_);
  if (closed_) {
    // One close frame only, whichever side began.
    if (op == kClose) return {};
    return Error("use of closed network connection");
  }
  if (op == kClose) closed_ = true;
  return sys::SendAll(fd_.get(), out);
}

void WS::EndReading() { ::shutdown(fd_.get(), SHUT_RD); }

Error WS::Close() {
  Error err;
  {
    // The close frame goes only if it can go at once: a writer blocked on a peer that stopped
    // reading holds the write lock, and the close must not wait for it. The shutdown below
    // wakes that writer.
    std::unique_lock lock(writeMu_, std::try_to_lock);
    if (lock && !closed_) {
      closed_ = true;
      std::string out = frame(kClose, "");
      if (::send(fd_.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        err = sys::ErrnoError("write", errno);
    }
  }
  // Wakes the reader and any writer; the descriptor is closed when the last owner lets the WS
  // go, so nothing can reach a descriptor number that was reused.
  sys::Shutdown(fd_.get());
  return err;
}

Result<size_t> wsLines::Write(std::string_view line) {
  size_t n = line.size();
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (Error err = ws_->SendText(line)) return std::unexpected(err);
  return n;
}

}  // namespace velna::agent

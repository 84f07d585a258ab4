/*
 * Speaks the server side of WebSocket over a Unix socket. Every read goes through readFull's
 * buffer, so bytes that arrive after the request head wait there for ReadFrame. All writes pass
 * through WriteRaw under one lock, so a pong and a caller's send cannot interleave. WSServer
 * accepts on its own thread and keeps each peer and its task; on destruction it stops accepting,
 * drops every peer so blocked reads end, then joins the tasks.
 */
#include "testing/ws_server.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/base64.h"
#include "sys/files.h"
#include "sys/net.h"

namespace velna::testing {

using base::Error;
using base::Result;

Error WSPeer::readFull(char* out, size_t n) {
  // The consumed prefix is compacted only when more bytes are needed, then up to 64 KiB is read at
  // a time; a read of 0 means the peer closed and gives ErrEOF.
  while (buf_.size() - at_ < n) {
    if (at_ > 0) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    char tmp[64 * 1024];
    auto k = sys::Read(fd_.get(), tmp, sizeof tmp);
    if (!k) return k.error();
    if (*k == 0) return Error(base::ErrEOF);
    buf_.append(tmp, *k);
  }
  std::memcpy(out, buf_.data() + at_, n);
  at_ += n;
  return {};
}

Result<std::string> WSPeer::ReadRequest() {
  std::string head;
  // Reads one byte at a time, so nothing past the blank line is taken out of the buffer.
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    if (Error err = readFull(&c, 1)) return std::unexpected(err);
    head += c;
  }
  return head;
}

Result<std::string> WSPeer::Upgrade(std::string_view status) {
  std::string head = TRY(ReadRequest());
  if (!status.empty()) {
    TRY(WriteRaw("HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\n\r\n"));
    return head;
  }
  std::string key;
  for (std::string_view rest = head; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    // min keeps the last line, which has no trailing CRLF, from overrunning rest.
    rest.remove_prefix(std::min(rest.size(), line.size() + 2));
    if (line.starts_with("Sec-WebSocket-Key: ")) key = line.substr(19);
  }
  // The accept value is the base64 of the SHA-1 of the client key joined to the protocol's fixed
  // GUID; the 19 above is the length of the header name plus ": ".
  std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), sum);
  std::string accept =
      base::Base64Encode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
  TRY(
      WriteRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               accept + "\r\n\r\n"));
  return head;
}

Result<WSFrame> WSPeer::ReadFrame() {
  unsigned char h[2];
  TRY(readFull(reinterpret_cast<char*>(h), 2));
  WSFrame f{.fin = bool(h[0] & 0x80), .op = uint8_t(h[0] & 0x0F), .lenForm = h[1] & 0x7F};
  f.masked = h[1] & 0x80;
  uint64_t len = f.lenForm;
  // 126 means a 2-byte and 127 an 8-byte big-endian length follows; ext {0x01, 0x00} gives 256.
  if (len >= 126) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    TRY(readFull(reinterpret_cast<char*>(ext), n));
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
  }
  // 256 << 20 is 268435456 bytes, checked before the payload is allocated.
  if (len > (uint64_t(256) << 20)) return std::unexpected(base::Errorf("a {}-byte frame", len));
  if (f.masked) {
    f.key.resize(4);
    TRY(readFull(f.key.data(), 4));
  }
  f.payload.resize(len);
  TRY(readFull(f.payload.data(), len));
  if (f.masked) {
    for (size_t i = 0; i < len; ++i) f.payload[i] ^= f.key[i % 4];
  }
  return f;
}

Result<std::string> WSPeer::ReadMessage(bool* closed) {
  std::string msg;
  for (;;) {
    WSFrame f = TRY(ReadFrame());
    // A client must mask every frame; a real server drops one that doesn't.
    if (!f.masked) return std::unexpected(Error("an unmasked client frame"));
    if (f.op == kClose) {
      if (closed) *closed = true;
      return std::unexpected(Error(base::ErrEOF));
    }
    if (f.op == kPing) {
      TRY(Send(kPong, f.payload));
      continue;
    }
    if (f.op == kPong) continue;
    // Continuation frames append to the first one, and pings and pongs may arrive between them.
    msg += f.payload;
    if (f.fin) return msg;
  }
}

Error WSPeer::Send(uint8_t op, std::string_view payload, bool fin) {
  std::string frame;
  // Server frames go unmasked; a 300-byte payload takes 126, then 0x01, 0x2C.
  frame += char((fin ? 0x80 : 0) | op);
  uint64_t n = payload.size();
  if (n < 126) {
    frame += char(n);
  } else if (n <= 65535) {
    frame += char(126);
    frame += char(n >> 8);
    frame += char(n);
  } else {
    frame += char(127);
    for (int s = 56; s >= 0; s -= 8) frame += char(n >> s);
  }
  frame += payload;
  return WriteRaw(frame);
}

Error WSPeer::WriteRaw(std::string_view bytes) {
  std::lock_guard lock(writeMu_);
  return sys::WriteAll(fd_.get(), bytes);
}

void WSPeer::Drop() { sys::Shutdown(fd_.get()); }

WSServer::WSServer(std::string path, std::function<void(WSPeer&)> serve)
    : path_(std::move(path)), serve_(std::move(serve)) {
  auto l = sys::ListenUnix(path_);
  if (!l) return;
  listener_ = std::move(*l);
  acceptor_ = std::jthread([this] {
    for (;;) {
      auto fd = sys::Accept(listener_.get(), stop_);
      if (!fd) return;
      auto peer = std::make_shared<WSPeer>(std::move(*fd));
      std::lock_guard lock(mu_);
      peers_.push_back(peer);
      tasks_.emplace_back([this, peer] { serve_(*peer); });
    }
  });
}

WSServer::~WSServer() {
  stop_.Set();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& p : peers_) p->Drop();
  }
  // Clearing joins each task's thread; the acceptor is already joined, so tasks_ no longer
  // changes.
  tasks_.clear();
  if (listener_.valid()) (void)sys::Remove(path_);
}

}  // namespace velna::testing

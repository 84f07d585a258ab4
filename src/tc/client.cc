#include "tc/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "sys/net.h"
#include "tc/stream.h"

namespace velna::tc {

base::Tunable<base::Duration> helloLimit{kHelloLimit};

namespace {

constexpr std::string_view kHello =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"hello\",\"params\":{\"generation\":1,\"framed\":"
    "true}}\n";
static_assert(kHello.size() == 82);

constexpr size_t kReadBuffer = 64 * 1024;
// Reading the rest of a payload this large, only this much of what follows is read along: the next
// header, and little of the next payload, which would have to be copied out of the buffer.
constexpr size_t kLarge = 16 * 1024;
constexpr size_t kLookahead = 1024;

// Buffers of large payloads that their readers gave back. A payload read into fresh memory
// costs a page fault per page, and the allocator hands a freed one back to the system between
// frames; a few kept buffers make a stream as cheap as a socket's reads.
constexpr size_t kMaxSpares = 4 << 20;  // bytes of capacity kept, at most
constexpr size_t kMaxSpare = 1 << 20;
struct spareBuffers {
  std::mutex mu;
  std::vector<std::string> list;
  size_t bytes = 0;
};
spareBuffers& spares() {
  static spareBuffers s;
  return s;
}

std::string payloadBuffer(size_t n) {
  if (n < kLarge) return {};
  auto& s = spares();
  std::lock_guard lock(s.mu);
  for (auto it = s.list.begin(); it != s.list.end(); ++it)
    if (it->capacity() >= n) {
      std::string b = std::move(*it);
      s.list.erase(it);
      s.bytes -= b.capacity();
      return b;
    }
  return {};
}

// The platform's text for a connection this side closed.
constexpr base::ErrorKind ErrNetClosed{"use of closed network connection"};

base::Error Ended() { return base::Error("tc: the connection to the core has ended"); }

bool NullOrAbsent(const json::Raw& raw) { return raw.text.empty() || raw.text == "null"; }

struct ErrorData {
  std::string kind, hint;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("kind", &ErrorData::kind),
                        json::Field("hint", &ErrorData::hint));
  }
};
struct ErrorObject {
  int64_t code = 0;
  std::string message;
  ErrorData data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &ErrorObject::code),
                        json::Field("message", &ErrorObject::message),
                        json::Field("data", &ErrorObject::data));
  }
};

base::Error parseError(const json::Raw& raw) {
  ErrorObject o;
  if (json::Unmarshal(raw.text, o)) return base::Error("tc: " + raw.text);
  return CoreError({o.code, o.message, o.data.kind, o.data.hint});
}

struct HelloLine {
  Hello result;
  json::Raw error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("result", &HelloLine::result),
                        json::Field("error", &HelloLine::error));
  }
};

struct Message {
  std::optional<int64_t> id;
  json::Raw result, error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Message::id), json::Field("result", &Message::result),
                        json::Field("error", &Message::error));
  }
};

struct TerminalParams {
  std::string terminal;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("terminal", &TerminalParams::terminal));
  }
};
struct ListParams {
  bool all = false;
  std::optional<Labels> labels;  // never null
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("all", &ListParams::all),
                        json::Field("labels", &ListParams::labels));
  }
};
struct ListResult {
  std::vector<Terminal> terminals;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("terminals", &ListResult::terminals));
  }
};
struct AttachResult {
  uint32_t channel = 0;
  Terminal terminal;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("channel", &AttachResult::channel),
                        json::Field("terminal", &AttachResult::terminal));
  }
};

// Reads one line of the hello's answer, waiting no longer than the bound; bytes after it are
// left in rest.
Result<std::string> readHelloLine(const base::Context& ctx, int fd, std::string& rest) {
  auto deadline = std::chrono::steady_clock::now() + helloLimit();
  std::string buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (ctx.Canceled()) return std::unexpected(ctx.Err());
    if (left.count() <= 0) return std::unexpected(base::Error("i/o timeout"));
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.Done().Fd(), POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys::ErrnoError("poll", errno));
    }
    if (p[1].revents) return std::unexpected(ctx.Err());
    if (!p[0].revents) continue;
    char chunk[kReadBuffer];
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(sys::ErrnoError("read", errno));
    }
    if (r == 0) return std::unexpected(base::Error(base::ErrEOF));
    buf.append(chunk, static_cast<size_t>(r));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      rest = buf.substr(nl + 1);
      buf.resize(nl + 1);
      return buf;
    }
    if (buf.size() > kReadBuffer) return std::unexpected(base::Error("bufio: buffer full"));
  }
}

}  // namespace

std::string Error::Text() const {
  if (!Kind.empty() && Kind != Message) return "tc: " + Message + " (" + Kind + ")";
  return "tc: " + Message;
}

base::Error CoreError(Error e) {
  auto text = e.Text();
  return base::Error::WithDetail(std::move(text), std::move(e));
}

bool IsKind(const base::Error& err, std::string_view kind) {
  auto* d = err.Detail();
  if (!d) return false;
  auto* e = std::any_cast<Error>(d);
  return e && e->Kind == kind;
}

base::Error Conn::Send(uint32_t channel, uint8_t kind, std::string_view payload) {
  unsigned char head[9];
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) head[i] = static_cast<unsigned char>(channel >> (8 * i));
  head[4] = kind;
  for (int i = 0; i < 4; ++i) head[5 + i] = static_cast<unsigned char>(n >> (8 * i));
  iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  int count = payload.empty() ? 1 : 2;
  std::lock_guard lock(wmu_);
  iovec* at = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = at;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError("write", errno);
    }
    auto done = static_cast<size_t>(w);
    while (count > 0 && done >= at->iov_len) done -= at->iov_len, ++at, --count;
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return {};
}

struct Client::Reply {
  base::Signal done;
  Result<json::Raw> result;
};

Result<std::shared_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& path) {
  auto fd = sys::DialUnix(ctx, path);
  if (!fd) {
    return std::unexpected(
        base::Error::Wrap(fmt::format("{} at {}: {}", ErrNoCore.text, path, fd.error().Text()),
                          base::Error(ErrNoCore)));
  }
  // A socket in a folder others can write to could be anyone's: talk only to our own user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(sys::ErrnoError("getsockopt", errno));
  if (cred.uid != geteuid()) {
    return std::unexpected(base::Error(fmt::format(
        "tc: the core at {} runs as user {}, not as this user ({})", path, cred.uid, geteuid())));
  }
  return Open(ctx, std::move(*fd), path);
}

Result<std::shared_ptr<Client>> Client::Open(const base::Context& ctx, sys::Fd fd,
                                             const std::string& name) {
  // fd closes on every failure below, as it goes out of scope.
  for (size_t off = 0; off < kHello.size();) {
    ssize_t w = ::send(fd.get(), kHello.data() + off, kHello.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(sys::ErrnoError("write", errno));
    off += static_cast<size_t>(w);
  }
  std::string rest;
  auto line = readHelloLine(ctx, fd.get(), rest);
  if (!line) {
    return std::unexpected(
        base::Error(fmt::format("tc: no hello from {}: {}", name, line.error()), ErrNoHello));
  }
  HelloLine h;
  if (auto e = json::Unmarshal(*line, h))
    return std::unexpected(base::Error("tc: hello: " + e.Text()));
  if (!NullOrAbsent(h.error)) return std::unexpected(parseError(h.error));
  if (!h.result.framed)
    return std::unexpected(base::Error("tc: the core didn't switch to framed mode"));
  auto conn = std::make_shared<Conn>(std::move(fd));
  std::shared_ptr<Client> c(new Client(std::move(conn), std::move(h.result), std::move(rest)));
  try {
    c->reader_ = std::thread([raw = c.get()] { raw->read(); });
  } catch (const std::system_error& e) {
    return std::unexpected(base::Error(std::string("tc: ") + e.what()));
  }
  return c;
}

Client::Client(std::shared_ptr<Conn> conn, Hello hello, std::string buffered)
    : conn_(std::move(conn)), hello_(std::move(hello)), pending_(std::move(buffered)) {}

Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
}

base::Error Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // Shutting down wakes the reader; the descriptor itself closes once nothing holds it.
  sys::Shutdown(conn_->fd());
  return {};
}

base::Error Client::Err() const {
  std::lock_guard lock(mu_);
  return readErr_;
}

void Client::read() {
  // One buffer for headers and small frames; each payload is read straight into its own buffer,
  // with at most a little of what follows it, so that a large one is copied by nobody.
  const size_t size = std::max(kReadBuffer, pending_.size());
  auto buf = std::make_unique<char[]>(size);
  size_t start = 0, end = pending_.size();
  std::memcpy(buf.get(), pending_.data(), end);
  pending_ = {};
  base::Error err;
  auto readSome = [&](iovec* iov, int n) -> ssize_t {
    for (;;) {
      ssize_t r = ::readv(conn_->fd(), iov, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = sys::ErrnoError("read", errno);
      if (r == 0) err = base::Error(base::ErrEOF);
      return r;
    }
  };
  for (;;) {
    while (end - start < 9) {
      if (start > 0)
        std::memmove(buf.get(), buf.get() + start, end - start), end -= start, start = 0;
      iovec iov{buf.get() + end, size - end};
      ssize_t r = readSome(&iov, 1);
      if (r <= 0) break;
      end += static_cast<size_t>(r);
    }
    if (err) break;
    auto* h = reinterpret_cast<const unsigned char*>(buf.get() + start);
    uint32_t channel = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
    uint8_t kind = h[4];
    uint32_t n = h[5] | h[6] << 8 | h[7] << 16 | static_cast<uint32_t>(h[8]) << 24;
    start += 9;
    if (n > kMaxFrame) {
      err = base::Error(fmt::format("tc: a frame of {} bytes", n));
      break;
    }
    std::string payload = payloadBuffer(n);
    if (n > 0) {
      payload.resize_and_overwrite(n, [&](char* p, size_t) {
        size_t got = std::min<size_t>(n, end - start);
        std::memcpy(p, buf.get() + start, got);
        start += got;
        while (got < n) {
          // The buffer is empty here: what follows the payload lands in it.
          size_t rest = n - got;
          iovec iov[2] = {{p + got, rest}, {buf.get(), n >= kLarge ? kLookahead : size}};
          ssize_t r = readSome(iov, 2);
          if (r <= 0) break;
          start = 0;
          end = static_cast<size_t>(r) > rest ? static_cast<size_t>(r) - rest : 0;
          got += std::min(rest, static_cast<size_t>(r));
        }
        return got;
      });
      if (err) break;
    }
    if (channel == 0) {
      if (kind == frameData) control(payload);
      continue;
    }
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard lock(mu_);
      auto it = chans_.find(channel);
      if (it == chans_.end()) {
        earlyCost_ += payload.size() + kEarlyFrameCost;
        ++earlyFrames_;
        if (earlyCost_ > kMaxEarly) {
          err = base::Error(fmt::format("tc: {} frames ({} bytes) came for channels not attached",
                                        earlyFrames_, earlyCost_ - earlyFrames_ * kEarlyFrameCost));
          break;
        }
        early_[channel].emplace_back(kind, std::move(payload));
        continue;
      }
      ch = it->second;
      if (kind == frameEnd) chans_.erase(it);
    }
    ch->frame(kind, std::move(payload));
  }
  stop(std::move(err));
}

void GiveBack(std::string payload) {
  if (payload.capacity() < kLarge || payload.capacity() > kMaxSpare) return;
  payload.clear();
  auto& s = spares();
  std::lock_guard lock(s.mu);
  if (s.bytes + payload.capacity() > kMaxSpares) return;
  s.bytes += payload.capacity();
  s.list.push_back(std::move(payload));
}

void Client::stop(base::Error err) {
  std::map<int64_t, std::shared_ptr<Reply>> calls;
  std::map<uint32_t, std::shared_ptr<Channel>> chans;
  {
    std::lock_guard lock(mu_);
    if (closed_) err = base::Error(ErrNetClosed);
    readErr_ = err;
    calls.swap(calls_);
    chans.swap(chans_);
  }
  // The end is known before any caller hears of it, so a caller told the core is lost sees Done.
  done_.Set();
  auto lost = base::Wrapf(err, "tc: lost the core: {}", err.Text());
  for (auto& [id, r] : calls) {
    r->result = std::unexpected(lost);
    r->done.Set();
  }
  for (auto& [n, ch] : chans) ch->end(lost);
}

void Client::control(std::string_view payload) {
  Message m;
  if (json::Unmarshal(payload, m) || !m.id) return;
  std::shared_ptr<Reply> r;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(*m.id);
    if (it == calls_.end()) return;
    r = std::move(it->second);
    calls_.erase(it);
  }
  if (NullOrAbsent(m.error))
    r->result = std::move(m.result);
  else
    r->result = std::unexpected(parseError(m.error));
  r->done.Set();
}

Result<json::Raw> Client::CallRaw(const base::Context& ctx, std::string_view method,
                                  std::string_view params) {
  auto r = std::make_shared<Reply>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (readErr_ || closed_) return std::unexpected(Ended());
    id = ++nextID_;
    calls_.emplace(id, r);
  }
  std::string msg = fmt::format("{{\"id\":{},\"jsonrpc\":\"2.0\",\"method\":", id);
  json::Writer w(msg);
  w.String(method);
  msg += ",\"params\":";
  if (params.empty() || params == "null")
    msg += "{}";
  else
    msg += params;
  msg += '}';
  auto forget = [&] {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  };
  if (auto e = conn_->Send(0, frameData, msg)) {
    forget();
    return std::unexpected(e);
  }
  if (base::WaitAny({&r->done, &ctx.Done()}) != 0) {
    forget();
    if (!r->done.IsSet()) return std::unexpected(ctx.Err());
  }
  return std::move(r->result);
}

Result<std::vector<Terminal>> Client::List(const base::Context& ctx, const Labels& labels,
                                           bool all) {
  ListResult out;
  TRY(Call(ctx, "terminal.list", ListParams{all, labels}, &out));
  return std::move(out.terminals);
}

Result<Terminal> Client::Get(const base::Context& ctx, const std::string& terminal) {
  Terminal t;
  TRY(Call(ctx, "terminal.get", TerminalParams{terminal}, &t));
  return t;
}

Result<Terminal> Client::Run(const base::Context& ctx, const RunParams& params) {
  Terminal t;
  TRY(Call(ctx, "terminal.run", params, &t));
  return t;
}

base::Error Client::Kill(const base::Context& ctx, const std::string& terminal) {
  return Call(ctx, "terminal.kill", TerminalParams{terminal}, nullptr);
}

base::Error Client::Remove(const base::Context& ctx, const std::string& terminal) {
  return Call(ctx, "terminal.rm", TerminalParams{terminal}, nullptr);
}

Result<std::shared_ptr<Stream>> Client::Attach(const base::Context& ctx,
                                               const AttachParams& params) {
  AttachResult a;
  TRY(Call(ctx, "terminal.attach", params, &a));
  auto s = std::make_shared<Stream>(conn_, a.channel, params.observe, std::move(a.terminal));
  Register(a.channel, s);
  return s;
}

void Client::Register(uint32_t channel, const std::shared_ptr<Channel>& ch) {
  // The reader waits on mu_ for this channel, so early frames are handed over under the lock
  // and always before any later frame.
  std::unique_lock lock(mu_);
  Early early;
  if (auto it = early_.find(channel); it != early_.end()) {
    early = std::move(it->second);
    early_.erase(it);
    for (auto& [kind, payload] : early) earlyCost_ -= payload.size() + kEarlyFrameCost;
    earlyFrames_ -= early.size();
  }
  if (readErr_) {
    auto err = readErr_;
    lock.unlock();
    for (auto& [kind, payload] : early) ch->frame(kind, std::move(payload));
    ch->end(base::Wrapf(err, "tc: lost the core: {}", err.Text()));
    return;
  }
  bool ended = false;
  for (auto& [kind, payload] : early) {
    if (ended) break;
    ch->frame(kind, std::move(payload));
    ended = kind == frameEnd;
  }
  if (!ended) chans_.emplace(channel, ch);
}

}  // namespace velna::tc

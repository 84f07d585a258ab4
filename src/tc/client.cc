#include "tc/client.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "sys/net.h"
#include "tc/stream.h"

namespace velna::tc {

base::Tunable<base::Duration> helloLimit{kHelloLimit};

namespace {

base::Tunable<base::Duration> writeStall{kWriteStall};
base::Tunable<base::Duration> answerLimit{kAnswerLimit};

// A limit as it reads in a message: "10s", "250ms".
std::string limitText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Writes what the socket takes now of the buffers, moving them past it; gives the errno of a
// failure, or 0 once it is all written or the socket takes no more for now.
int writeSome(int fd, iovec*& at, int& count, size_t& written) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = at;
    msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? 0 : errno;
    }
    auto done = static_cast<size_t>(w);
    written += done;
    while (count > 0 && done >= at->iov_len) done -= at->iov_len, ++at, --count;
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return 0;
}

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
struct AttachedChannel {
  uint32_t channel = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("channel", &AttachedChannel::channel));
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

void SetLimitsForTest(base::Duration stall, base::Duration answer) {
  writeStall.Set(stall);
  answerLimit.Set(answer);
}

struct Conn::frame {
  std::string bytes;   // what is left of it to write: the header and the payload
  bool begun = false;  // partly written, or taken by the writer's thread: no longer withdrawn
  base::Error err;     // set before done
  base::Signal done;
};

Conn::~Conn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Nothing holds the connection any more: a write still waiting on the core is let go.
    if (busy_) sys::Shutdown(fd_.get());
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

base::Error Conn::Start() {
  try {
    writer_ = std::thread([this] { writeLoop(); });
  } catch (const std::system_error& e) {
    return base::Error(std::string("tc: ") + e.what());
  }
  return {};
}

base::Error Conn::Send(const base::Context& ctx, uint32_t channel, uint8_t kind,
                       std::string_view payload) {
  return send(&ctx, channel, kind, payload);
}

base::Error Conn::Post(uint32_t channel, uint8_t kind, std::string_view payload) {
  return send(nullptr, channel, kind, payload);
}

base::Error Conn::send(const base::Context* ctx, uint32_t channel, uint8_t kind,
                       std::string_view payload) {
  char head[9];
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(channel >> (8 * i));
  head[4] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) head[5 + i] = static_cast<char>(n >> (8 * i));
  if (ctx && ctx->Canceled()) return ctx->Err();
  std::shared_ptr<frame> f;
  std::unique_lock lock(mu_);
  if (err_) return err_;
  if (!busy_ && queue_.empty()) {
    // Nothing under way: written here, as far as the socket takes it now.
    busy_ = true;
    lock.unlock();
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
    iovec* at = iov;
    int count = payload.empty() ? 1 : 2;
    size_t written = 0;
    int e = writeSome(fd_.get(), at, count, written);
    lock.lock();
    busy_ = false;
    if (e) {
      breakLocked(lock, sys::ErrnoError("write", e));
      return err_;
    }
    if (count == 0) {
      if (!queue_.empty()) cv_.notify_all();
      return {};
    }
    // The rest goes first, on the writer's thread.
    f = std::make_shared<frame>();
    for (int i = 0; i < count; ++i)
      f->bytes.append(static_cast<char*>(at[i].iov_base), at[i].iov_len);
    f->begun = written > 0;
    queue_.push_front(f);
  } else {
    f = std::make_shared<frame>();
    f->bytes.append(head, sizeof head).append(payload);
    queue_.push_back(f);
  }
  cv_.notify_all();
  if (!ctx) return {};
  lock.unlock();
  if (base::WaitAny({&f->done, &ctx->Done()}) == 0) return f->err;
  lock.lock();
  if (f->done.IsSet()) return f->err;
  if (!f->begun) std::erase(queue_, f);
  return ctx->Err();
}

void Conn::writeLoop() {
  // Frames the writer takes in one round, at most: enough to coalesce what waits.
  constexpr size_t kBatch = 64;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (!busy_ && !queue_.empty()); });
    if (stopping_) return;
    busy_ = true;
    std::vector<std::shared_ptr<frame>> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      batch.back()->begun = true;
    }
    lock.unlock();
    std::vector<iovec> iov;
    for (auto& f : batch) iov.push_back({f->bytes.data(), f->bytes.size()});
    iovec* at = iov.data();
    int count = static_cast<int>(iov.size());
    base::Error err;
    auto due = std::chrono::steady_clock::now() + writeStall();
    while (count > 0) {
      size_t written = 0;
      if (int e = writeSome(fd_.get(), at, count, written)) {
        err = sys::ErrnoError("write", e);
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (written > 0) due = now + writeStall();
      if (count == 0) break;
      if (now >= due) {
        err =
            base::Error("tc: a write to the core made no progress for " + limitText(writeStall()));
        break;
      }
      pollfd p{fd_.get(), POLLOUT, 0};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
        err = sys::ErrnoError("poll", errno);
        break;
      }
    }
    lock.lock();
    busy_ = false;
    if (err) breakLocked(lock, err);
    const size_t whole = static_cast<size_t>(at - iov.data());  // frames written to the end
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i >= whole) batch[i]->err = err_;
      batch[i]->done.Set();
    }
  }
}

void Conn::Break(base::Error why) {
  std::unique_lock lock(mu_);
  breakLocked(lock, std::move(why));
}

base::Error Conn::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Conn::breakLocked(std::unique_lock<std::mutex>&, base::Error why) {
  if (!err_) {
    err_ = std::move(why);
    sys::Shutdown(fd_.get());  // the reader wakes; a write under way fails
  }
  for (auto& f : queue_) {
    f->err = err_;
    f->done.Set();
  }
  queue_.clear();
}

struct Client::Reply {
  bool attach = false;  // its answer gives a channel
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
  if (auto e = conn->Start()) return std::unexpected(e);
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
  conn_->Break(base::Error(ErrNetClosed));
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
      if (kind != frameData) continue;
      if (auto e = control(payload)) {
        err = e;
        break;
      }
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
    if (auto e = ch->frame(kind, std::move(payload))) {
      err = e;
      break;
    }
  }
  // Whichever ended the connection first, the reader or a writer, says why.
  conn_->Break(std::move(err));
  stop(conn_->Err());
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

base::Error Client::control(std::string_view payload) {
  Message m;
  if (json::Unmarshal(payload, m) || !m.id) return {};
  std::shared_ptr<Reply> r;
  base::Error inUse;
  {
    std::lock_guard lock(mu_);
    // Even an answer nobody waits for any more shows that the core reads its calls.
    auto it = calls_.find(*m.id);
    if (it != calls_.end()) {
      r = std::move(it->second);
      calls_.erase(it);
    }
    unanswered_.reset();
    if (!calls_.empty()) unanswered_ = std::chrono::steady_clock::now();
    // A channel is claimed as its answer is read, before any frame after it: one the core gave
    // twice would take another terminal's output.
    AttachedChannel a;
    if (r && r->attach && NullOrAbsent(m.error) && !json::Unmarshal(m.result.text, a)) {
      if (a.channel == 0 || chans_.contains(a.channel) || !attaching_.insert(a.channel).second) {
        inUse = base::Errorf("tc: the core attached a terminal on channel {}, which is in use",
                             a.channel);
      }
    }
  }
  // Nothing more goes out on a connection whose channels can no longer be told apart: input a
  // caller sends once told would reach the terminal now on that channel.
  if (inUse) conn_->Break(inUse);
  if (!r) return {};
  if (inUse)
    r->result = std::unexpected(inUse);
  else if (NullOrAbsent(m.error))
    r->result = std::move(m.result);
  else
    r->result = std::unexpected(parseError(m.error));
  r->done.Set();
  return inUse;
}

Result<json::Raw> Client::CallRaw(const base::Context& ctx, std::string_view method,
                                  std::string_view params) {
  return callRaw(ctx, method, params, false);
}

Result<json::Raw> Client::callRaw(const base::Context& ctx, std::string_view method,
                                  std::string_view params, bool attach) {
  auto r = std::make_shared<Reply>();
  r->attach = attach;
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (readErr_ || closed_) return std::unexpected(Ended());
    id = ++nextID_;
    calls_.emplace(id, r);
    if (!unanswered_) unanswered_ = std::chrono::steady_clock::now();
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
  if (auto e = conn_->Send(ctx, 0, frameData, msg)) {
    forget();
    return std::unexpected(e);
  }
  // A core that answers nothing for the answer limit is not waited for any longer: the
  // connection ends, which answers this call too.
  bool broken = false;
  for (;;) {
    std::optional<base::Duration> left;
    if (!broken) {
      std::lock_guard lock(mu_);
      auto since = unanswered_.value_or(std::chrono::steady_clock::now());
      left = std::max<base::Duration>(since + answerLimit() - std::chrono::steady_clock::now(),
                                      base::Duration::zero());
    }
    int i = base::WaitAny({&r->done, &ctx.Done()}, left);
    if (i == 0) break;
    if (i == 1) {
      forget();
      if (!r->done.IsSet()) return std::unexpected(ctx.Err());
      break;
    }
    broken = Stale();
  }
  return std::move(r->result);
}

bool Client::Stale() {
  {
    std::lock_guard lock(mu_);
    if (!unanswered_ || std::chrono::steady_clock::now() - *unanswered_ < answerLimit())
      return false;
  }
  conn_->Break(base::Error("tc: the core answered no call for " + limitText(answerLimit())));
  return true;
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
  auto text = TRY(json::Marshal(params));
  auto raw = TRY(callRaw(ctx, "terminal.attach", text, true));
  AttachResult a;
  TRY(json::Unmarshal(raw.text, a));
  auto s = std::make_shared<Stream>(conn_, a.channel, params.observe, std::move(a.terminal));
  TRY(Register(a.channel, s));
  return s;
}

base::Error Client::Register(uint32_t channel, const std::shared_ptr<Channel>& ch) {
  // The reader waits on mu_ for this channel, so early frames are handed over under the lock
  // and always before any later frame.
  std::unique_lock lock(mu_);
  attaching_.erase(channel);
  if (channel == 0 || chans_.contains(channel)) {
    // Whose output would come on it could no longer be told.
    lock.unlock();
    auto err =
        base::Errorf("tc: the core attached a terminal on channel {}, which is in use", channel);
    conn_->Break(err);
    return err;
  }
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
    // Early frames fit in any channel's window: they are bounded together below it.
    for (auto& [kind, payload] : early) (void)ch->frame(kind, std::move(payload));
    ch->end(base::Wrapf(err, "tc: lost the core: {}", err.Text()));
    return {};
  }
  bool ended = false;
  for (auto& [kind, payload] : early) {
    if (ended) break;
    (void)ch->frame(kind, std::move(payload));
    ended = kind == frameEnd;
  }
  if (!ended) chans_.emplace(channel, ch);
  return {};
}

}  // namespace velna::tc

#include "mcpkeep/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>

#include "base/strings.h"
#include "base/tunable.h"

namespace velna::mcpkeep {

namespace {

using Clock = std::chrono::steady_clock;

// What a closing connection reads and drops of what the client sent already, without waiting
// for more, so that the close does not reset it under an answer the client has yet to read.
constexpr size_t kDrainLimit = 256 << 10;
// What a connection keeps of its input buffer between requests.
constexpr size_t kKeptBuffer = 64 << 10;

base::Tunable<size_t> maxConns{Server::kMaxConns};
base::Tunable<base::Duration> idleTime{Server::kIdleTime};

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  for (auto& part : base::Split(value, ",")) {
    if (base::EqualFoldASCII(base::TrimSpace(part), token)) return true;
  }
  return false;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

void Header::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// One accepted connection: its requests one after another on its own thread.
class Conn {
 public:
  Conn(Server* s, sys::Fd fd) : srv_(s), fd_(std::move(fd)) {}

  void run();
  // Marks the connection idle or finished, under the server's lock, and tells the acceptor.
  void mark(std::atomic<bool>& flag) {
    {
      std::lock_guard lock(srv_->mu_);
      flag = true;
    }
    srv_->room_.notify_all();
  }
  void shutdown() {
    std::lock_guard lock(fdMu_);
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  }
  bool finished() const { return finished_; }
  // Idle, and no request's bytes wait unread: a request that came before its thread looked is
  // answered, not cut off to make room.
  bool idle() {
    if (!idle_) return false;
    std::lock_guard lock(fdMu_);
    char c;
    return !fd_.valid() || ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  std::jthread thread;

  base::Result<std::string> readBody(size_t max);
  base::Error send(std::string_view data) { return sys::SendAll(fd_.get(), data); }
  // An unread body is never waited for: the connection ends after the answer.
  bool closeAfter() const { return close_ || !bodyDone_; }
  void setClose() { close_ = true; }
  bool headRequest() const { return head_; }
  bool http10() const { return http10_; }

 private:
  enum class Body { None, Length, Chunked };
  // Reads more input; false at the end, on an error or when the deadline passes.
  bool fill(std::optional<Clock::time_point> deadline);
  // The request head, without its blank line; 0 when the connection is to end, else the status
  // to refuse it with when it cannot be read.
  int readHead(std::string_view& head, std::optional<Clock::time_point> deadline);
  void giveBack();
  int parse(std::string_view head, Request& req);
  void drain();
  bool readLine(std::string& line);
  base::Result<size_t> readSome(char* out, size_t n);

  Server* srv_;
  sys::Fd fd_;
  int localPort_ = 0;
  std::atomic<bool> finished_{false};
  std::atomic<bool> idle_{true};  // waiting for a request to begin
  std::string in_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool timedOut_ = false;  // a read's deadline passed
  std::optional<Clock::time_point> bodyDeadline_;
  bool close_ = false, head_ = false, http10_ = false;
  std::mutex fdMu_;  // the descriptor is never shut down after it was closed
  Body body_ = Body::None;
  uint64_t left_ = 0;  // of the body, or of the current chunk
  bool bodyDone_ = true, bodyBroken_ = false;
  bool expectContinue_ = false;
};

bool Conn::fill(std::optional<Clock::time_point> deadline) {
  if (eof_) return false;
  if (pos_ > 0 && pos_ == in_.size()) in_.clear(), pos_ = 0;
  if (deadline) {
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero() || !sys::WaitReadable(fd_.get(), left)) {
      timedOut_ = true;
      return false;
    }
  }
  char buf[16 << 10];
  auto n = sys::Read(fd_.get(), buf, sizeof buf);
  if (!n || *n == 0) {
    eof_ = true;
    return false;
  }
  // Grown by half at a time, so a head's buffer stays close to its size.
  if (in_.capacity() < in_.size() + *n) in_.reserve(in_.size() + std::max(in_.size() / 2, *n));
  in_.append(buf, *n);
  idle_ = false;
  return true;
}

// A large buffer goes back once a request is done; what was read past it is kept.
void Conn::giveBack() {
  if (in_.capacity() <= kKeptBuffer) return;
  std::string rest(in_, pos_);
  in_.swap(rest);
  pos_ = 0;
}

int Conn::readHead(std::string_view& head, std::optional<Clock::time_point> deadline) {
  size_t scanned = 0;  // bytes after pos_ already searched
  size_t lines = 0;    // line ends seen, up to scanned
  for (;;) {
    // Blank lines before a request are skipped, as is usual.
    while (scanned == 0 && pos_ < in_.size() && (in_[pos_] == '\r' || in_[pos_] == '\n')) ++pos_;
    std::string_view rest(in_.data() + pos_, in_.size() - pos_);
    if (!rest.empty()) idle_ = false;
    for (size_t i = rest.find('\n', scanned > 2 ? scanned - 2 : 0); i != std::string_view::npos;
         i = rest.find('\n', i + 1)) {
      // The request line and the fields: too many is refused before the rest is read.
      if (i >= scanned && ++lines > Server::kMaxHeaderFields + 1) return 431;
      size_t j = i + 1;
      if (j < rest.size() && rest[j] == '\r') ++j;
      if (j < rest.size() && rest[j] == '\n') {
        if (j + 1 > srv_->maxHeaderBytes_) return 431;
        head = rest.substr(0, j + 1);
        pos_ += j + 1;
        return -1;
      }
    }
    if (rest.size() > srv_->maxHeaderBytes_) return 431;
    scanned = rest.size();
    if (!fill(deadline)) return 0;
  }
}

int Conn::parse(std::string_view head, Request& req) {
  // The head's lines, read in place.
  auto nextLine = [&head]() {
    size_t nl = head.find('\n');
    std::string_view l = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view first = nextLine();
  size_t sp1 = first.find(' '),
         sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos ||
      sp1 == 0 || sp2 == sp1 + 1)
    return 400;
  req.Method = first.substr(0, sp1);
  req.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.Proto = first.substr(sp2 + 1);
  if (req.Proto != "HTTP/1.1" && req.Proto != "HTTP/1.0") return 400;
  while (!head.empty()) {
    std::string_view l = nextLine();
    if (l.empty()) continue;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0 || l[0] == ' ' || l[0] == '\t') return 400;
    std::string_view name = l.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    req.Headers.Add(std::string(name), std::string(base::TrimSpace(l.substr(colon + 1))));
  }
  std::string_view target = req.Target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  if (!target.starts_with("/")) return 400;
  auto path = unescapePath(target.substr(0, target.find('?')));
  if (!path) return 400;
  req.Path = std::move(*path);

  head_ = req.Method == "HEAD";
  http10_ = req.Proto == "HTTP/1.0";
  close_ = req.Proto == "HTTP/1.0" || hasToken(req.Headers.Get("Connection"), "close");
  expectContinue_ = req.Proto == "HTTP/1.1" && hasToken(req.Headers.Get("Expect"), "100-continue");
  std::string te = req.Headers.Get("Transfer-Encoding");
  std::string cl = req.Headers.Get("Content-Length");
  body_ = Body::None;
  left_ = 0;
  if (!te.empty()) {
    if (!base::EqualFoldASCII(te, "chunked")) return 501;
    body_ = Body::Chunked;
  } else if (!cl.empty()) {
    for (const auto& [k, v] : req.Headers.All()) {
      if (base::EqualFoldASCII(k, "Content-Length") && v != cl) return 400;
    }
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), left_);
    if (ec != std::errc() || p != cl.data() + cl.size()) return 400;
    if (left_ > 0) body_ = Body::Length;
  }
  bodyDone_ = body_ == Body::None;
  bodyBroken_ = false;
  bodyDeadline_ = Clock::now() + srv_->readTimeout_;
  return 0;
}

bool Conn::readLine(std::string& line) {
  for (;;) {
    size_t nl = in_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(in_, pos_, nl - pos_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ = nl + 1;
      return true;
    }
    if (in_.size() - pos_ > 4096 || !fill(bodyDeadline_)) return false;
  }
}

// Up to n bytes of the body; 0 at its end.
base::Result<size_t> Conn::readSome(char* out, size_t n) {
  auto broken = [&] {
    bodyBroken_ = true;
    close_ = true;
    return std::unexpected(
        base::Error(timedOut_ ? "http: request body read timed out" : "unexpected EOF"));
  };
  if (bodyDone_) return 0;
  if (expectContinue_) {
    expectContinue_ = false;
    if (auto e = send("HTTP/1.1 100 Continue\r\n\r\n")) return broken();
  }
  if (body_ == Body::Chunked && left_ == 0) {
    std::string line;
    if (!readLine(line)) return broken();
    uint64_t size = 0;
    std::string_view digits = std::string_view(line).substr(0, line.find(';'));
    digits = base::TrimSpace(digits);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      bodyBroken_ = true;
      close_ = true;
      return std::unexpected(base::Error("malformed chunked encoding"));
    }
    if (size == 0) {
      // Trailers, up to the blank line.
      do {
        if (!readLine(line)) return broken();
      } while (!line.empty());
      bodyDone_ = true;
      return 0;
    }
    left_ = size;
  }
  if (pos_ == in_.size() && !fill(bodyDeadline_)) return broken();
  size_t k = std::min<uint64_t>({n, left_, in_.size() - pos_});
  std::copy_n(in_.data() + pos_, k, out);
  pos_ += k;
  left_ -= k;
  if (left_ == 0) {
    if (body_ == Body::Length) {
      bodyDone_ = true;
    } else {
      std::string line;
      if (!readLine(line) || !line.empty()) return broken();
    }
  }
  return k;
}

base::Result<std::string> Conn::readBody(size_t max) {
  std::string out;
  char buf[16 << 10];
  for (;;) {
    auto n = readSome(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > max) {
      // What follows is not read: the connection ends after the answer.
      close_ = true;
      return std::unexpected(base::Error("http: request body too large"));
    }
    out.append(buf, *n);
  }
}

void Conn::drain() {
  char buf[16 << 10];
  for (size_t dropped = 0; dropped < kDrainLimit;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    dropped += n;
  }
}

void Conn::run() {
  localPort_ = sys::LocalPort(fd_.get());
  std::optional<Clock::time_point> deadline = Clock::now() + srv_->readTimeout_;
  for (;;) {
    if (!deadline) {
      // Idle between requests, until the next request begins, the idle time has passed, or the
      // server closes.
      giveBack();
      mark(idle_);
      if (pos_ == in_.size() && !fill(Clock::now() + srv_->idleTime_)) break;
      deadline = Clock::now() + srv_->readTimeout_;
    }
    std::string_view head;
    int refuse = readHead(head, deadline);
    if (refuse == 0) break;
    Request req;
    if (refuse < 0) refuse = parse(head, req);
    if (refuse > 0) {
      std::string text = fmt::format("{} {}", refuse, statusText(refuse));
      (void)send(fmt::format(
          "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
          text, text));
      break;
    }
    auto [ctx, cancel] = base::WithCancel(srv_->ctx_);
    req.Ctx = ctx;
    req.LocalPort = localPort_;
    req.conn_ = this;
    uint64_t watch = srv_->hangups_.Add(fd_.get(), cancel);
    Response w(this);
    srv_->handler_(w, req);
    srv_->hangups_.Remove(watch, fd_.get());
    if (!w.headSent_) {
      // Head and body in one write: a second small write would wait for the peer's ACK.
      (void)w.sendHead(false, true);
    } else if (!w.err_ && !w.buf_.empty()) {
      if (w.chunked_) {
        w.err_ = send(fmt::format("{:x}\r\n{}\r\n", w.buf_.size(), w.buf_));
      } else {
        w.err_ = send(w.buf_);
      }
    }
    if (!w.err_ && w.chunked_) w.err_ = send("0\r\n\r\n");
    cancel();
    if (w.err_ || closeAfter() || srv_->ctx_.Canceled()) break;
    deadline.reset();
  }
  {
    std::lock_guard lock(fdMu_);
    // The answer ends with the sending side; then what already came is dropped, never waited
    // for, so that the close does not reset an answer the client is still reading.
    ::shutdown(fd_.get(), SHUT_WR);
    drain();
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.Close();
  }
  mark(finished_);
}

base::Result<std::string> Request::ReadBody(size_t max) { return conn_->readBody(max); }

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

base::Error Response::sendHead(bool chunked, bool withBody) {
  headSent_ = true;
  if (status_ == 0) status_ = 200;
  noBody_ = conn_->headRequest() || status_ == 204 || status_ == 304 || status_ < 200;
  // HTTP/1.0 has no chunks: a streamed body then runs to the connection's end.
  chunked_ = chunked && !noBody_ && !conn_->http10();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
  for (const auto& [k, v] : headers_.All()) {
    // A value never ends the head early.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      continue;
    head += k + ": " + v + "\r\n";
  }
  if (chunked_) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!chunked && (!noBody_ || conn_->headRequest())) {
    head += fmt::format("Content-Length: {}\r\n", buf_.size());
  }
  if (conn_->closeAfter()) head += "Connection: close\r\n";
  head += "\r\n";
  if (noBody_) buf_.clear();
  if (withBody) {
    head += buf_;
    buf_.clear();
  }
  err_ = conn_->send(head);
  return err_;
}

base::Error Response::Write(std::string_view data) {
  if (err_) return err_;
  if (!noBody_) buf_.append(data);
  return {};
}

base::Error Response::Flush() {
  if (err_) return err_;
  if (!headSent_) {
    if (sendHead(true, false)) return err_;
  }
  if (buf_.empty()) return {};
  err_ =
      chunked_ ? conn_->send(fmt::format("{:x}\r\n{}\r\n", buf_.size(), buf_)) : conn_->send(buf_);
  buf_.clear();
  return err_;
}

void Response::CloseConnection() { conn_->setClose(); }

void HttpError(Response& w, std::string_view text, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
  (void)w.Write("\n");
}

void Server::SetBoundsForTest(size_t conns, base::Duration idle) {
  maxConns.Set(conns);
  idleTime.Set(idle);
}

Server::Server(Handler handler, base::Duration readTimeout, size_t maxHeaderBytes)
    : handler_(std::move(handler)),
      readTimeout_(readTimeout),
      maxHeaderBytes_(maxHeaderBytes),
      maxConns_(maxConns()),
      idleTime_(idleTime()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

Server::~Server() { Close(); }

void Server::Serve(sys::Fd listener) {
  listener_ = std::move(listener);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

void Server::acceptLoop() {
  for (;;) {
    auto fd = sys::Accept(listener_.get(), stop_);
    if (!fd) return;
    sys::SetNoDelay(fd->get());
    std::shared_ptr<Conn> room;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        reap(false);
        if (closed_) return;
        if (conns_.size() < maxConns_) break;
        // At the bound, a connection that waits idle makes room. Without one the new one waits
        // (and the rest in the listener's queue) until one goes idle or ends: each is reading
        // within its deadline, or serving a request that was let in.
        auto it = std::find_if(conns_.begin(), conns_.end(), [](auto& c) { return c->idle(); });
        if (it != conns_.end()) {
          room = std::move(*it);
          conns_.erase(it);
          break;
        }
        room_.wait(lock);
      }
    }
    if (room) {
      // Ended and joined before the new one starts, so the threads stay within the bound
      // however fast connections come; joined without the lock, so a request it had just
      // begun holds up only this loop.
      room->shutdown();
      if (room->thread.joinable()) room->thread.join();
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    try {
      auto c = std::make_shared<Conn>(this, std::move(*fd));
      conns_.push_back(c);
      try {
        c->thread = std::jthread([c] { c->run(); });
      } catch (...) {
        conns_.pop_back();
        throw;
      }
    } catch (const std::system_error&) {
      // No thread for it: the connection is closed, the server goes on.
    } catch (const std::bad_alloc&) {
    }
  }
}

void Server::reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all || (*it)->finished()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Close() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  room_.notify_all();
  stop_.Set();
  if (acceptor_.joinable()) acceptor_.join();
  listener_.Close();
  for (auto& c : conns) c->shutdown();
  cancel_();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

}  // namespace velna::mcpkeep

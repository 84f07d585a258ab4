/*
 * Keeps the MCP endpoint's key and port on disk, and picks the port at startup. Open reads or
 * makes the key and reads the kept port. ListenKept tries that port and, when it is busy, asks its
 * holder through WhoHolds: a raw HTTP probe carrying a fresh challenge, whose HMAC proof is
 * checked against one made with this key. Token and Proof are both HMAC-SHA256 in hex, kept apart
 * by a prefix and a NUL. Streams keeps a set of event streams per thread; each Serve blocks its
 * handler's thread writing keep-alives and change notices, and NotifyAll only marks and wakes
 * them.
 */
#include "mcpkeep/keep.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <optional>

#include "base/ids.h"
#include "base/strings.h"
#include "base/tunable.h"
#include "sys/files.h"
#include "sys/tcp.h"

namespace velna::mcpkeep {

namespace {

base::Tunable<base::Duration> retry{kRetry};

constexpr size_t kKeyBytes = 32;
constexpr mode_t kFileMode = 0600;

// Replaces the file whole, with a mode of its own whatever the one it replaces had.
base::Error writeKept(const std::string& path, std::string_view data) {
  (void)sys::Remove(path + ".tmp");
  return sys::WriteFileAtomic(path, data, kFileMode);
}

constexpr std::string_view kKeepaliveText = ": keepalive\n\n";
constexpr std::string_view kChangedText =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}"
    "\n\n";

}  // namespace

void SetRetryForTest(base::Duration d) { retry.Set(d); }

base::Result<Kept> Open(const std::string& dir) {
  Kept k{.Dir = dir};
  (void)sys::MkdirAll(dir, 0700);
  // A key another user could read or put there signs tokens for them: refused, not used.
  TRY(sys::CheckOwnDir(dir));
  std::string keyPath = sys::Join({dir, "mcp.key"});
  auto key = sys::ReadOwnFile(keyPath, /*secret=*/true);
  // Only an ownership failure is passed back; any other read failure, such as a missing file,
  // falls through to making a new key.
  if (!key && base::Is(key.error(), sys::ErrNotOwn)) return std::unexpected(key.error());
  // A short key is replaced: 31 bytes become 32 fresh random ones, while 40 bytes are used whole.
  if (!key || key->size() < kKeyBytes) {
    k.Key = base::RandomBytes(kKeyBytes);
    TRY(writeKept(keyPath, k.Key));
  } else {
    k.Key = std::move(*key);
  }
  // A missing port file leaves Port at 0.
  if (auto text = sys::ReadFile(sys::Join({dir, "mcp.port"}))) {
    std::string_view t = base::TrimSpace(*text);
    int port = 0;
    // For example, " 80 " trims to "80" and gives 80. "12x" stops at 'x', so whole is false and
    // gives 0. "70000" parses but is out of range and gives 0, as does "-5".
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    // Only a port a listener can have is kept; anything else takes a new one.
    bool whole = ec == std::errc() && p == t.data() + t.size();
    k.Port = whole && port >= 1 && port <= 65535 ? port : 0;
  }
  return k;
}

// Port is set even when writing the file fails.
void Kept::Save(int port) {
  Port = port;
  (void)writeKept(sys::Join({Dir, "mcp.port"}), std::to_string(port));
}

base::Result<sys::Fd> Listen(int port) { return sys::ListenLoopback(port); }

base::Result<sys::Fd> Kept::ListenKept(const base::Context& ctx, base::Duration wait) {
  if (Port != 0) {
    if (auto ln = Listen(Port)) return ln;
    // The kept port is busy, so its holder is asked once before any waiting.
    Holder held = WhoHolds(Port, Key);
    // Another node's endpoint will not let the port go, so the wait is skipped. For Other or Ours
    // the port is polled every retry() until the wait runs out.
    if (held != Holder::AnotherNode) {
      auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < wait) {
        // WaitFor is true once the context ends, and that ends the wait with the context's error.
        if (ctx.Done().WaitFor(retry())) return std::unexpected(ctx.Err());
        if (auto ln = Listen(Port)) return ln;
      }
      // With no wait the first answer stands; otherwise the holder is asked again, since it may
      // have changed while waiting.
      if (wait > base::Duration::zero()) held = WhoHolds(Port, Key);
    }
    auto ln = TRY(Listen(0));
    // While an endpoint of this key still holds the kept port, the file keeps that port; any other
    // holder's port is replaced by the new one.
    if (held != Holder::Ours) Save(sys::LocalPort(ln.get()));
    return ln;
  }
  auto ln = TRY(Listen(0));
  Save(sys::LocalPort(ln.get()));
  return ln;
}

namespace {

struct answerHead {
  bool velna = false;  // it carries a non-empty "X-Velna-Mcp"
  std::string proof;   // its "X-Velna-Mcp-Proof"
};

// The head of the answer to one request on the port; none when none came within kProbeLimit.
std::optional<answerHead> ask(int port, std::string_view request) {
  // One deadline covers the dial, the send and every read, so the whole probe stays within
  // kProbeLimit.
  auto end = std::chrono::steady_clock::now() + kProbeLimit;
  auto conn = sys::DialLoopback(port, kProbeLimit);
  if (!conn) return std::nullopt;
  if (sys::SendAll(conn->get(), request)) return std::nullopt;
  std::string in;
  char buf[4096];
  // Reads until the blank line ending the head, or until 64 KiB have come; the body is never read.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < (64 << 10)) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero() || !sys::WaitReadable(conn->get(), left))
      return std::nullopt;
    auto n = sys::Read(conn->get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    in.append(buf, *n);
  }
  size_t endHead = in.find("\r\n\r\n");
  // The status line, e.g. "HTTP/1.1 405 ...", has no colon, so the loop below skips it.
  if (!in.starts_with("HTTP/1.") || endHead == std::string::npos) return std::nullopt;
  auto lines = base::Split(std::string_view(in).substr(0, endHead), "\r\n");
  answerHead head;
  for (auto& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(0, colon);
    std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    if (base::EqualFoldASCII(name, "X-Velna-Mcp") && !value.empty()) head.velna = true;
    // When the proof header repeats, the last one wins.
    if (base::EqualFoldASCII(name, kProofHeader)) head.proof = value;
  }
  return head;
}

std::string hmacHex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

// The token is 64 hex characters, because SHA-256 gives 32 bytes.
std::string Token(std::string_view key, std::string_view thread) { return hmacHex(key, thread); }

std::string Proof(std::string_view key, std::string_view challenge) {
  // The NUL keeps it apart from every token: no thread id holds one.
  return hmacHex(key, std::string("velna-mcp-probe").append(1, '\0').append(challenge));
}

bool HeldByVelna(int port) {
  auto head = ask(
      port,
      fmt::format("GET /mcp/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
  return head && head->velna;
}

Holder WhoHolds(int port, std::string_view key) {
  // The holder is shown a fresh challenge and nothing else: an endpoint of the key answers it
  // with a proof only the key can make; whatever else holds the port learns nothing it could use.
  const std::string challenge = base::Hex(base::RandomBytes(16));
  auto head = ask(port, fmt::format("GET /mcp/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\n"
                                    "Connection: close\r\n\r\n",
                                    port, kChallengeHeader, challenge));
  // No answer, a malformed head, or no non-empty X-Velna-Mcp header all count as Other.
  if (!head || !head->velna) return Holder::Other;
  const std::string want = Proof(key, challenge);
  // The lengths are compared first because CRYPTO_memcmp compares a fixed count. A missing or
  // wrong proof means an endpoint of this system without this key.
  return head->proof.size() == want.size() &&
                 CRYPTO_memcmp(head->proof.data(), want.data(), want.size()) == 0
             ? Holder::Ours
             : Holder::AnotherNode;
}

bool WantsStream(const Request& r) {
  // Only the first Accept value is searched, as a substring.
  return r.Method == "GET" && base::Contains(r.Headers.Get("Accept"), "text/event-stream");
}

void Streams::Serve(Response& w, Request& r, const std::string& thread) {
  auto s = std::make_shared<stream>();
  {
    std::lock_guard lock(mu_);
    m_[thread].insert(s);
  }
  // done is set when the request's context ends: a hangup, a server close or the handler's return.
  auto watch = r.Ctx.Done().OnSet([s] {
    std::lock_guard lock(s->mu);
    s->done = true;
    s->cv.notify_all();
  });
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  base::Duration every = Keepalive > base::Duration::zero() ? Keepalive : kKeepalive;
  // The head is flushed first, so the answer is chunked. If that flush fails, nothing is looped.
  if (!w.Flush()) {
    auto next = std::chrono::steady_clock::now() + every;
    std::unique_lock lock(s->mu);
    for (;;) {
      s->cv.wait_until(lock, next, [&] { return s->pending || s->done; });
      if (s->done) break;
      std::string_view text;
      // A notice is sent before a keep-alive. next is not moved by it, so the keep-alive keeps its
      // schedule.
      if (s->pending) {
        s->pending = false;
        text = kChangedText;
      } else {
        text = kKeepaliveText;
        next = std::chrono::steady_clock::now() + every;
      }
      // s->mu is dropped around the write, so NotifyAll, which takes it while holding mu_, never
      // waits on a slow client.
      lock.unlock();
      bool failed = w.Write(text) || w.Flush();
      lock.lock();
      if (failed) break;
    }
  }
  r.Ctx.Done().Unwatch(watch);
  std::lock_guard lock(mu_);
  // The entry is always found: s was inserted under this key, and the set is erased only once
  // empty, which it is not while s is still in it.
  auto it = m_.find(thread);
  it->second.erase(s);
  if (it->second.empty()) m_.erase(it);
}

void Streams::NotifyAll() {
  std::lock_guard lock(mu_);
  for (auto& [thread, set] : m_) {
    for (const auto& s : set) {
      std::lock_guard one(s->mu);
      s->pending = true;  // one pending notification stands for any number
      s->cv.notify_all();
    }
  }
}

}  // namespace velna::mcpkeep

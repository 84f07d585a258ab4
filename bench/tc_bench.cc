// The core client's hot paths against the plain socket underneath: a terminal's output read
// through a Stream (acknowledgements included) beside the same bytes read from a socket pair, and
// terminal.get round trips beside a raw echo of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "tc/client.h"
#include "tc/stream.h"

namespace {

using namespace velna;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 64 << 20;

const std::string kTerminal =
    R"({"address":"t1","name":"sh","state":"live","argv":["bash","-l"],"cwd":"/home/u",)"
    R"("labels":{"velna-dir":"/home/u","velna-hub":"box","velna-term":"shell"},"cols":120,)"
    R"("rows":40,"pid":4242,"created_ms":1765843200000})";

std::string Header(uint32_t ch, uint8_t kind, size_t n) {
  std::string h(9, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(ch >> (8 * i));
  h[4] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>(static_cast<uint32_t>(n) >> (8 * i));
  return h;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (w <= 0) return;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r);
  }
  return true;
}

// What the client acknowledged, for a sender that keeps within a window as a core does.
struct Acked {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0;
  void add(uint32_t n) {
    std::lock_guard lock(mu);
    bytes += n;
    cv.notify_all();
  }
  // Waits until no more than window bytes of what was sent are unacknowledged.
  void within(uint64_t sent, uint64_t window) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sent - bytes <= window; });
  }
};

// One frame from the client: channel 0 calls get an answer with their id.
bool ServeOne(int fd, std::string& payload, Acked& acked) {
  char h[9];
  if (!ReadFull(fd, h, 9)) return false;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(h[5 + i]);
  payload.resize(n);
  if (!ReadFull(fd, payload.data(), n)) return false;
  if (h[0] != 0) {
    if (h[4] == tc::frameAck && n == 4) {
      uint32_t count = 0;
      for (int i = 3; i >= 0; --i) count = count << 8 | static_cast<unsigned char>(payload[i]);
      acked.add(count);
    }
    return true;
  }
  auto id = payload.substr(6, payload.find(',') - 6);
  std::string answer = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" +
                       (payload.find("terminal.attach") != std::string::npos
                            ? R"({"channel":1,"terminal":)" + kTerminal + "}"
                            : kTerminal) +
                       "}";
  WriteAll(fd, Header(0, tc::frameData, answer.size()) + answer);
  return true;
}

struct Pair {
  int core = -1, node = -1;
  Pair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    core = sv[0], node = sv[1];
  }
};

// A client whose core answers every call on its own thread.
struct Served {
  Pair p;
  std::shared_ptr<tc::Client> c;
  Acked acked;
  std::thread core;
  Served() {
    WriteAll(p.core, R"({"jsonrpc":"2.0","id":0,"result":{"framed":true}})"
                     "\n");
    c = *tc::Client::Open(base::Context(), sys::Fd(p.node), "bench");
    char hello[82];
    ReadFull(p.core, hello, sizeof hello);
    core = std::thread([this] {
      std::string payload;
      while (ServeOne(p.core, payload, acked)) {
      }
    });
  }
  ~Served() {
    shutdown(p.core, SHUT_RDWR);
    c->Close();
    core.join();
    c.reset();
    close(p.core);
  }
};

// The bytes sent: a pattern whose period divides no chunk, so that a chunk lost, doubled or out of
// place shows.
constexpr size_t kPeriod = 251;
const std::string& pattern() {
  static const std::string p = [] {
    std::string p(kChunk + kPeriod, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % kPeriod % 26);
    return p;
  }();
  return p;
}
// Whether got is what was sent from position at on.
bool Sent(size_t at, std::string_view got) {
  return std::string_view(pattern()).substr(at % kPeriod, got.size()) == got;
}

// Sends kPerIteration bytes in chunks, each with a header before it in the same write when framed,
// and no more unacknowledged than a core's window when told what was acknowledged.
void Send(int fd, bool framed, Acked* acked = nullptr, uint64_t before = 0) {
  constexpr uint64_t kWindow = 8 << 20;
  const std::string header = Header(1, tc::frameData, kChunk);
  for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
    if (acked) acked->within(before + sent + kChunk, kWindow);
    const char* chunk = pattern().data() + sent % kPeriod;
    iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(chunk), kChunk}};
    iovec* at = framed ? iov : iov + 1;
    int count = framed ? 2 : 1;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = at;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w <= 0) return;
      for (auto done = static_cast<size_t>(w); count > 0 && done > 0;) {
        size_t take = std::min(done, at->iov_len);
        at->iov_base = static_cast<char*>(at->iov_base) + take;
        at->iov_len -= take, done -= take;
        if (at->iov_len == 0) ++at, --count;
      }
    }
  }
}

void BM_StreamRead(benchmark::State& state) {
  Served s;
  auto stream = *s.c->Attach(base::Context(), {.terminal = "t1", .cols = 120, .rows = 40});
  uint64_t before = 0;
  std::vector<std::string> chunks;
  for (auto _ : state) {
    std::thread out([&] { Send(s.p.core, true, &s.acked, before); });
    size_t got = 0;
    bool same = true;
    while (got < kPerIteration) {
      if (stream->ReadChunks(chunks)) break;
      for (auto& chunk : chunks) {
        same = same && Sent(got, chunk);
        got += chunk.size();
        tc::GiveBack(std::move(chunk));
      }
      chunks.clear();
    }
    out.join();
    before += kPerIteration;
    if (!same || got != kPerIteration) {
      state.SkipWithError("the stream lost bytes");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_StreamRead)->UseRealTime()->Repetitions(5);

void BM_SocketPairRead(benchmark::State& state) {
  Pair p;
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    std::thread out([&] { Send(p.core, false); });
    size_t got = 0;
    bool same = true;
    while (got < kPerIteration) {
      ssize_t n = read(p.node, buf.data(), buf.size());
      if (n <= 0) break;
      same = same && Sent(got, {buf.data(), static_cast<size_t>(n)});
      got += static_cast<size_t>(n);
    }
    out.join();
    if (!same || got != kPerIteration) {
      state.SkipWithError("the socket lost bytes");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  close(p.core), close(p.node);
}
BENCHMARK(BM_SocketPairRead)->UseRealTime()->Repetitions(5);

void BM_TerminalGet(benchmark::State& state) {
  Served s;
  for (auto _ : state) benchmark::DoNotOptimize(s.c->Get(base::Context(), "t1"));
}
BENCHMARK(BM_TerminalGet)->UseRealTime();

// The same request and answer bytes, written and read with nothing in between.
void BM_RawEcho(benchmark::State& state) {
  Pair p;
  std::thread core([&] {
    std::string payload;
    Acked none;
    while (ServeOne(p.core, payload, none)) {
    }
  });
  std::string req =
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.get","params":{"terminal":"t1"}})";
  req = Header(0, tc::frameData, req.size()) + req;
  size_t answer =
      9 + std::string(R"({"jsonrpc":"2.0","id":1,"result":})").size() + kTerminal.size();
  std::vector<char> buf(answer);
  for (auto _ : state) {
    WriteAll(p.node, req);
    ReadFull(p.node, buf.data(), answer);
  }
  shutdown(p.node, SHUT_RDWR);
  core.join();
  close(p.core), close(p.node);
}
BENCHMARK(BM_RawEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velna::bench::RatioReporter reporter(
      {{"BM_StreamRead", "BM_SocketPairRead", "a terminal's output read through a stream"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

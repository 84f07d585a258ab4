// JSON-RPC round trips per second over a Unix socket pair, beside a raw echo of the same bytes
// shaped like the calls: the limit a connection can approach. "vs_raw" is the ratio to
//   1 caller                  -> BM_RawEcho/threads:1, one line at a time over one socket;
//   16 callers, 1 connection  -> BM_RawInFlight, 16 lines in flight on one socket;
//   16 callers, 16 connections -> BM_RawEcho/threads:16, one socket each.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jsonrpc/conn.h"
#include "sys/env.h"
#include "sys/fd.h"

namespace velna::jsonrpc {
namespace {

struct Params {
  int64_t X = 0;
  std::string Name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("x", &Params::X), json::Field("name", &Params::Name));
  }
};

struct SocketPair {
  sys::Fd a, b;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    a = sys::Fd(fds[0]);
    b = sys::Fd(fds[1]);
  }
};

// The bytes one call puts on the wire.
const std::string& RequestLine() {
  static const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"x":1,"name":"hello"}})"
      "\n";
  return line;
}

// One socket pair per caller, its far end echoing whatever it reads.
struct RawEcho {
  SocketPair s;
  std::jthread echo;
  RawEcho() {
    echo = std::jthread([fd = s.b.get()] {
      char buf[64 << 10];
      for (;;) {
        auto n = sys::Read(fd, buf, sizeof buf);
        if (!n || *n == 0 || sys::WriteAll(fd, std::string_view(buf, *n))) return;
      }
    });
  }
  ~RawEcho() {
    shutdown(s.a.get(), SHUT_RDWR);
    echo.join();
  }
};

std::vector<std::unique_ptr<RawEcho>> rawEchoes;

void BM_RawEcho(benchmark::State& state) {
  if (state.thread_index() == 0) {
    rawEchoes.clear();
    for (int i = 0; i < state.threads(); ++i) rawEchoes.push_back(std::make_unique<RawEcho>());
  }
  // The loop's start waits for every thread, so the echoes exist by then.
  const std::string& line = RequestLine();
  std::string back(line.size(), '\0');
  int fd = -1;
  for (auto _ : state) {
    if (fd < 0) fd = rawEchoes[state.thread_index()]->s.a.get();
    if (sys::WriteAll(fd, line)) state.SkipWithError("write");
    for (size_t got = 0; got < back.size();) {
      auto n = sys::Read(fd, back.data() + got, back.size() - got);
      if (!n || *n == 0) {
        state.SkipWithError("read");
        break;
      }
      got += *n;
    }
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) rawEchoes.clear();
}

// One thread keeps 16 lines in flight on one socket: each line that comes back is sent again.
void BM_RawInFlight(benchmark::State& state) {
  constexpr int kInFlight = 16;
  RawEcho e;
  int fd = e.s.a.get();
  const std::string& line = RequestLine();
  std::string lines;
  for (int i = 0; i < kInFlight; ++i) lines += line;
  if (sys::WriteAll(fd, lines)) state.SkipWithError("write");
  std::string buf(64 << 10, '\0');
  size_t have = 0;  // bytes of a line not yet whole
  int ready = 0;
  for (auto _ : state) {
    while (ready == 0) {
      auto n = sys::Read(fd, buf.data(), buf.size());
      if (!n || *n == 0) {
        state.SkipWithError("read");
        return;
      }
      have += *n;
      int back = static_cast<int>(have / line.size());
      have %= line.size();
      ready += back;
      if (sys::WriteAll(fd, std::string_view(lines).substr(0, back * line.size())))
        state.SkipWithError("write");
    }
    --ready;
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// A client and a server connection over one socket pair; the server echoes the params.
struct Pair {
  SocketPair s;
  std::unique_ptr<Conn> server, client;
  Pair() {
    Handler echo = [](const std::string&, const json::Raw& params) -> base::Result<Any> {
      return params;
    };
    // Echo never waits, so the server answers it on its reading thread.
    server = NewConn(s.a.get(), s.a.get(), echo, [](std::string_view) { return true; });
    client = NewConn(s.b.get(), s.b.get(), nullptr);
  }
  ~Pair() {
    shutdown(s.a.get(), SHUT_RDWR);
    shutdown(s.b.get(), SHUT_RDWR);
    client.reset();
    server.reset();
  }
};

std::unique_ptr<Pair> pair;

void BM_Call(benchmark::State& state) {
  if (state.thread_index() == 0) pair = std::make_unique<Pair>();
  base::Context ctx;
  Params params{1, "hello"}, back;
  for (auto _ : state) {
    if (auto e = pair->client->Call(ctx, "echo", params, &back))
      state.SkipWithError(e.Text().c_str());
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) pair.reset();
}

// One connection per caller.
std::vector<std::unique_ptr<Pair>> pairs;

void BM_CallConns(benchmark::State& state) {
  if (state.thread_index() == 0) {
    pairs.clear();
    for (int i = 0; i < state.threads(); ++i) pairs.push_back(std::make_unique<Pair>());
  }
  base::Context ctx;
  Params params{1, "hello"}, back;
  for (auto _ : state) {
    if (auto e = pairs[state.thread_index()]->client->Call(ctx, "echo", params, &back))
      state.SkipWithError(e.Text().c_str());
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) pairs.clear();
}

BENCHMARK(BM_RawEcho)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_RawInFlight)->UseRealTime();
BENCHMARK(BM_Call)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_CallConns)->UseRealTime()->Threads(16);

// Adds to each call run its ratio to the raw run of the same shape.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (auto& r : out) {
      auto it = r.counters.find("round_trips/s");
      if (it == r.counters.end()) continue;
      const std::string& f = r.run_name.function_name;
      std::string key = f + "/" + std::to_string(r.threads);
      if (f.starts_with("BM_Raw")) {
        raw_[key] = it->second.value;
        continue;
      }
      std::string base = f == "BM_CallConns" ? "BM_RawEcho/16"
                         : r.threads == 1    ? "BM_RawEcho/1"
                                             : "BM_RawInFlight/1";
      if (auto raw = raw_.find(base); raw != raw_.end() && raw->second > 0)
        r.counters["vs_raw"] = benchmark::Counter(it->second.value / raw->second);
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  std::map<std::string, double> raw_;
};

}  // namespace
}  // namespace velna::jsonrpc

int main(int argc, char** argv) {
  velna::sys::IgnoreSigpipe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velna::jsonrpc::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

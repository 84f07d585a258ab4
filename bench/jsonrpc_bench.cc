// JSON-RPC round trips per second over a Unix socket pair, beside a raw echo of the same bytes
// over the same kind of socket: the limit a connection can approach. "vs_raw" is the ratio.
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

// A client and a server connection over one socket pair; the server echoes the params.
struct Pair {
  SocketPair s;
  std::unique_ptr<Conn> server, client;
  Pair() {
    Handler echo = [](const std::string&, const json::Raw& params) -> base::Result<Any> {
      return params;
    };
    server = NewConn(s.a.get(), s.a.get(), echo);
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

BENCHMARK(BM_RawEcho)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Call)->UseRealTime()->Threads(1)->Threads(16);

// Adds to each call run its ratio to the raw echo run with as many threads.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (auto& r : out) {
      auto it = r.counters.find("round_trips/s");
      if (it == r.counters.end()) continue;
      if (r.run_name.function_name == "BM_RawEcho") {
        raw_[r.threads] = it->second.value;
      } else if (auto raw = raw_.find(r.threads); raw != raw_.end() && raw->second > 0) {
        r.counters["vs_raw"] = benchmark::Counter(it->second.value / raw->second);
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  std::map<int, double> raw_;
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

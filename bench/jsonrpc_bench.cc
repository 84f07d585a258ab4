// JSON-RPC round trips per second over a Unix socket pair, beside a raw echo of the same bytes
// shaped like the calls: the limit a connection can approach. Repetitions run interleaved at
// random, so that a shared machine's changing load falls on both sides alike; the summary at
// the end gives the ratio of the medians ("vs_raw") for each shape against its raw echo:
//   1 caller                  -> BM_RawEcho/threads:1, one line at a time over one socket;
//   16 callers, 1 connection  -> BM_RawInFlight, 16 lines in flight on one socket;
//   16 callers, 16 connections -> BM_RawEcho/threads:16, one socket each.
// A fourth row puts the plainest program with 16 callers on one socket (BM_BareCallers) against
// the same in-flight echo: the share of it that callers who each sleep for their answer reach.
// The last two put a server connection under a pipelining client that keeps 16 requests in
// flight (answered on the reading thread, then in tasks) against the same in-flight echo.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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

// The plainest program of the connection's shape with 16 callers: each caller writes a line
// carrying its number to one shared socket and sleeps until a reader thread, reading the echoes,
// wakes it. No JSON, no ids to match: what threads that each wait for their own answer on one
// socket can reach, beside which the connection's own figure is read.
struct BareCallers {
  // A caller's line: the request with its number as the id, in two digits.
  static std::string LineOf(int caller) {
    std::string line = RequestLine();
    line.replace(IDAt(), 1, fmt::format("{:02d}", caller));
    return line;
  }
  static size_t IDAt() { return RequestLine().find(R"("id":)") + 5; }
  RawEcho e;
  std::mutex writeMu;
  struct alignas(64) Turn {
    std::atomic<uint32_t> n{0};  // answers this caller has had (32 bits: a futex word)
  };
  std::vector<Turn> turns;
  std::jthread reader;
  explicit BareCallers(int callers) : turns(callers) {
    reader = std::jthread([this, fd = e.s.a.get()] {
      const size_t size = LineOf(0).size(), at = IDAt();
      std::string buf(64 << 10, '\0');
      size_t have = 0;
      for (;;) {
        auto n = sys::Read(fd, buf.data() + have, buf.size() - have);
        if (!n || *n == 0) return;
        have += *n;
        size_t whole = have / size * size;
        for (size_t line = 0; line < whole; line += size) {
          auto& t = turns[(buf[line + at] - '0') * 10 + (buf[line + at + 1] - '0')];
          t.n.fetch_add(1, std::memory_order_release);
          t.n.notify_one();
        }
        memmove(buf.data(), buf.data() + whole, have - whole);
        have -= whole;
      }
    });
  }
  ~BareCallers() { shutdown(e.s.a.get(), SHUT_RDWR); }
};

std::unique_ptr<BareCallers> bare;

void BM_BareCallers(benchmark::State& state) {
  if (state.thread_index() == 0) bare = std::make_unique<BareCallers>(state.threads());
  // The loop's start waits for every thread, so the callers' turns exist by then.
  std::string line;
  BareCallers::Turn* turn = nullptr;
  int fd = -1;
  for (auto _ : state) {
    if (!turn) {
      line = BareCallers::LineOf(state.thread_index());
      turn = &bare->turns[state.thread_index()];
      fd = bare->e.s.a.get();
    }
    uint32_t had = turn->n.load(std::memory_order_acquire);
    {
      std::lock_guard lock(bare->writeMu);
      if (sys::WriteAll(fd, line)) state.SkipWithError("write");
    }
    while (turn->n.load(std::memory_order_acquire) == had) turn->n.wait(had);
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) bare.reset();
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

// A pipelining client keeps 16 requests in flight on one connection to a server connection: each
// reply that comes back sends a request again. The server answers on its reading thread, or in
// tasks as it does handlers that may wait.
void serverInFlight(benchmark::State& state, bool inlined) {
  constexpr int kInFlight = 16;
  SocketPair s;
  Handler echo = [](const std::string&, const json::Raw& params) -> base::Result<Any> {
    return params;
  };
  auto server =
      NewConn(s.a.get(), s.a.get(), echo, [inlined](std::string_view) { return inlined; });
  int fd = s.b.get();
  const std::string& line = RequestLine();
  std::string lines;
  for (int i = 0; i < kInFlight; ++i) lines += line;
  if (sys::WriteAll(fd, lines)) state.SkipWithError("write");
  std::string buf(64 << 10, '\0');
  int ready = 0;
  for (auto _ : state) {
    while (ready == 0) {
      auto n = sys::Read(fd, buf.data(), buf.size());
      if (!n || *n == 0) {
        state.SkipWithError("read");
        break;
      }
      int back = static_cast<int>(std::count(buf.data(), buf.data() + *n, '\n'));
      ready += back;
      if (sys::WriteAll(fd, std::string_view(lines).substr(0, back * line.size())))
        state.SkipWithError("write");
    }
    --ready;
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  shutdown(s.a.get(), SHUT_RDWR);
  shutdown(s.b.get(), SHUT_RDWR);
  server.reset();
}
void BM_ServerInFlight(benchmark::State& state) { serverInFlight(state, true); }
void BM_ServerInFlightTasks(benchmark::State& state) { serverInFlight(state, false); }

BENCHMARK(BM_RawEcho)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_RawInFlight)->UseRealTime();
BENCHMARK(BM_BareCallers)->UseRealTime()->Threads(16);
BENCHMARK(BM_Call)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_CallConns)->UseRealTime()->Threads(16);
BENCHMARK(BM_ServerInFlight)->UseRealTime();
BENCHMARK(BM_ServerInFlightTasks)->UseRealTime();

// Prints every run, then each shape's median rate beside its raw echo's, and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("round_trips/s");
      if (r.run_type != Run::RT_Iteration || it == r.counters.end()) continue;
      rates_[r.run_name.function_name + "/" + std::to_string(r.threads)].push_back(
          it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Shape {
      const char *name, *call, *raw, *goal;
    } shapes[] = {
        {"1 caller", "BM_Call/1", "BM_RawEcho/1", ">= 0.8"},
        {"16 callers, 1 connection", "BM_Call/16", "BM_RawInFlight/1", ">= 0.5"},
        {"16 bare callers, 1 socket", "BM_BareCallers/16", "BM_RawInFlight/1", "-"},
        {"16 callers, 16 connections", "BM_CallConns/16", "BM_RawEcho/16", "-"},
        {"16 in flight, pipelining", "BM_ServerInFlight/1", "BM_RawInFlight/1", ">= 0.5"},
        {"the same, answers in tasks", "BM_ServerInFlightTasks/1", "BM_RawInFlight/1", "-"},
    };
    fmt::print("\n{:<28} {:>14} {:>14} {:>8} {:>6}\n", "shape (medians)", "calls/s", "raw/s",
               "vs_raw", "goal");
    for (const auto& sh : shapes) {
      double call = Median(sh.call), raw = Median(sh.raw);
      if (call <= 0 || raw <= 0) continue;
      fmt::print("{:<28} {:>14.0f} {:>14.0f} {:>8.2f} {:>6}\n", sh.name, call, raw, call / raw,
                 sh.goal);
    }
  }

 private:
  double Median(const std::string& key) {
    auto it = rates_.find(key);
    if (it == rates_.end() || it->second.empty()) return 0;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace
}  // namespace velna::jsonrpc

int main(int argc, char** argv) {
  velna::sys::IgnoreSigpipe();
  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=5";
  std::string mix = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(mix.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velna::jsonrpc::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

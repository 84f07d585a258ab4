// Local terminals: 100 MiB written by cat in a terminal and delivered through the node to one
// socket client, beside the same bytes read from a pseudo-terminal directly; and the time from
// a keystroke sent to the node until its echo comes back, beside the same through the
// pseudo-terminal alone. The ratio at the end says how near the node comes to the terminal.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "node/node.h"
#include "node/session.h"
#include "node_client.h"
#include "pty/pty.h"
#include "ratio_reporter.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::node {
namespace {

constexpr size_t kBytes = 100 << 20;

// The file cat writes, made once.
const std::string& source() {
  static const std::string path = [] {
    std::string p = fmt::format("/tmp/velna-terminal-bench-{}", getpid());
    std::string data(kBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    for (size_t i = 79; i < data.size(); i += 80) data[i] = '\n';
    if (sys::WriteFile(p, data, 0600)) abort();
    return p;
  }();
  return path;
}

void BM_CatThroughNode(benchmark::State& state) {
  static const std::string want = catShows(*sys::ReadFile(source()));
  auto n = Node::New("bench");
  size_t delivered = 0;
  for (auto _ : state) {
    SocketClient c(n);
    std::string id = c.open(fmt::format(R"(["sh","-c","read x; exec cat {}"])", source()));
    c.send("terminals.subscribe", fmt::format(R"({{"id":"{}","from":0}})", id));
    c.send("terminals.input", fmt::format(R"({{"id":"{}","data":"Cg=="}})", id));
    // A client that falls too far behind is started over from the tail: then it has not had
    // every byte, and the figure would not be one.
    auto got = c.outputUntilExit(want);
    delivered += got.bytes;
    c.send("terminals.close", fmt::format(R"({{"id":"{}"}})", id));
    if (!got.whole) {
      state.SkipWithError(
          fmt::format("{} of {} bytes arrived whole", got.bytes, want.size()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(delivered));
  state.counters["delivered_MiB"] = double(delivered) / double(state.iterations()) / (1 << 20);
  n->closeTerminals();
}
BENCHMARK(BM_CatThroughNode)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_CatFromPTY(benchmark::State& state) {
  // cat alone: no typed line before its output.
  static const std::string want = catShows(*sys::ReadFile(source())).substr(2);
  for (auto _ : state) {
    auto p = pty::PTY::Start("/bin/cat", {"cat", source()}, "", std::nullopt, 80, 24, 0, 0);
    if (!p) abort();
    std::string buf(64 << 10, '\0');
    size_t got = 0;
    bool same = true;
    while (auto k = (*p)->Read(buf.data(), buf.size())) {
      same = same && want.compare(std::min(got, want.size()), *k, buf.data(), *k) == 0;
      got += *k;
    }
    if (!same || got != want.size()) {
      state.SkipWithError("output lost");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(want.size()));
}
BENCHMARK(BM_CatFromPTY)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMillisecond);

constexpr int kKeys = 2000;

void percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// One key at a time; the terminal echoes it.
void BM_KeystrokeThroughNode(benchmark::State& state) {
  auto n = Node::New("bench");
  SocketClient c(n);
  std::string id = c.open(R"(["/bin/cat"])");
  c.send("terminals.subscribe", fmt::format(R"({{"id":"{}"}})", id));
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kKeys; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      c.send("terminals.input", fmt::format(R"({{"id":"{}","data":"YQ=="}})", id));
      for (;;) {
        std::string line = c.next();
        if (line.empty()) abort();
        if (line.find(R"("terminals.output")") != std::string::npos) break;
      }
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  percentiles(state, us);
  n->closeTerminals();
}
BENCHMARK(BM_KeystrokeThroughNode)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KeystrokeFromPTY(benchmark::State& state) {
  auto p = pty::PTY::Start("/bin/cat", {}, "", std::nullopt, 80, 24, 0, 0);
  if (!p) abort();
  std::vector<double> us;
  char buf[4096];
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kKeys; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if ((*p)->Write("a")) abort();
      if (!(*p)->Read(buf, sizeof buf)) abort();
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  percentiles(state, us);
}
BENCHMARK(BM_KeystrokeFromPTY)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velna::node

int main(int argc, char** argv) {
  velna::sys::IgnoreSigpipe();
  benchmark::Initialize(&argc, argv);
  velna::bench::RatioReporter reporter(
      {{"BM_CatThroughNode", "BM_CatFromPTY", "cat through the node to one client"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  unlink(velna::node::source().c_str());
  return 0;
}

// The host's fan-out: records per second from one agent to 1, 10 and 100 subscribers. Each
// record is made once and shared by every subscriber.
#include <benchmark/benchmark.h>

#include <atomic>

#include "agent/host.h"
#include "testing/test_adapter.h"

namespace {
using namespace velna;

void BM_FanOut(benchmark::State& state) {
  const int subscribers = int(state.range(0));
  constexpr int kLines = 20000;
  int64_t records = 0;
  for (auto _ : state) {
    auto adapter = std::make_shared<testing::TestAdapter>();
    agent::Spec spec{.ID = "bench",
                     .Dir = "/",
                     .Command = testing::Standin({"outs " + std::to_string(kLines) + " line"})};
    auto host = agent::Host::Start(adapter, "", spec).value();
    std::atomic<int64_t> got{0};
    std::vector<std::function<void()>> cancels;
    for (int i = 0; i < subscribers; ++i)
      cancels.push_back(host->Subscribe(1, [&](const agent::Rec& r) {
        benchmark::DoNotOptimize(r.Event.Text.size());
        got.fetch_add(1, std::memory_order_relaxed);
      }));
    host->Done().Wait();
    records += kLines + 1;
    for (auto& c : cancels) c();
  }
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] =
      benchmark::Counter(double(records) * subscribers, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();

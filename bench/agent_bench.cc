// The host's fan-out: records per second from one agent to 1, 10 and 100 subscribers, with the
// rate at which the same agent's lines are read straight from its pipe as the baseline, and a
// fast subscriber's rate beside a slow one against its rate alone. Sessions are started and
// subscribed before the clock runs and live across iterations; each iteration is one burst: a
// message that makes the agent write kLines lines, until every subscriber has the last.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/host.h"
#include "testing/test_adapter.h"

namespace {
using namespace velna;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 20000;
constexpr int64_t kBurst = kLines + 1;  // the message and its lines

// A running session and the subscribers that wait for each burst's last record.
class Session {
 public:
  explicit Session(int subscribers, const std::string& logDir = "") {
    auto adapter = std::make_shared<testing::TestAdapter>();
    agent::Spec spec{
        .ID = "bench",
        .Dir = "/",
        .Command = testing::Standin({"out started", "bursts " + std::to_string(kLines) + " line"})};
    host_ = agent::Host::Start(adapter, logDir, spec).value();
    last_ = 1;  // "started"
    for (int i = 0; i < subscribers; ++i) Add();
    // Fill the kept records and the log first: the timed bursts see a session in its steady
    // state, where each record replaces an old one.
    for (size_t n = 0; n < 2 * agent::Host::kMaxRecords / kLines + 1; ++n) Burst();
  }
  ~Session() {
    host_->Stop();
    for (auto& c : cancels_) c();
    host_->Done().Wait();
  }
  // A subscriber from the next record on; the given callback runs for each record first.
  std::function<void()>& Add(agent::Host::Callback also = nullptr) {
    ++count_;
    cancels_.push_back(host_->Subscribe(last_ + 1, [this, also](const agent::RecPtr& r) {
      if (also) also(r);
      benchmark::DoNotOptimize(r->Event.Text.data());
      if (r->Seq == target_.load(std::memory_order_relaxed)) {
        std::lock_guard lock(mu_);
        ++arrived_;
        cv_.notify_one();
      }
    }));
    return cancels_.back();
  }
  // Runs one burst until `wait` subscribers (all by default) have its last record; gives the
  // seconds it took.
  double Burst(int wait = -1) {
    if (wait < 0) wait = count_;
    {
      std::lock_guard lock(mu_);
      arrived_ = 0;
    }
    target_ = last_ + kBurst;
    auto start = Clock::now();
    if (host_->Input({.Kind = "send", .Text = "go"})) std::abort();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return arrived_ >= wait; });
    }
    last_ = target_;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::shared_ptr<agent::Host> host_;
  std::vector<std::function<void()>> cancels_;
  int count_ = 0;
  int64_t last_ = 0;
  std::atomic<int64_t> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// The baseline: the same agent, its lines read straight from the pipe and counted.
class Raw {
 public:
  Raw() {
    proc_ = sys::Process::Start(
                sys::Cmd{.Args = testing::Standin({"bursts " + std::to_string(kLines) + " line"}),
                         .In = sys::Stdio::Piped(),
                         .Out = sys::Stdio::Piped()})
                .value();
    reader_.emplace(proc_->Stdout().get(), 64 * 1024);
  }
  ~Raw() {
    proc_->Stdin().Close();
    proc_->Wait();
  }
  double Burst() {
    auto start = Clock::now();
    if (sys::WriteAll(proc_->Stdin().get(), "go\n")) std::abort();
    for (int i = 0; i < kLines; ++i) benchmark::DoNotOptimize(reader_->Next()->size());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::unique_ptr<sys::Process> proc_;
  std::optional<sys::LineReader> reader_;
};

// This process's processor time (all its threads), in seconds.
double cpuTime() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// This process's resident memory, in MiB.
double rssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void fanOut(benchmark::State& state, const std::string& logDir) {
  const int subscribers = int(state.range(0));
  Raw raw;
  Session s(subscribers, logDir);
  double rawTime = 0, time = 0, cpu = 0;
  for (auto _ : state) {
    rawTime += raw.Burst();
    double c = cpuTime();
    double t = s.Burst();
    cpu += cpuTime() - c;
    time += t;
    state.SetIterationTime(t);
  }
  state.counters["rss MiB"] = rssMiB();
  state.counters["cpu ns/record"] = cpu * 1e9 / (double(state.iterations()) * kBurst);
  double records = double(state.iterations()) * kBurst;
  state.counters["records/s"] = records / time;
  state.counters["deliveries/s"] = records * subscribers / time;
  state.counters["raw lines/s"] = double(state.iterations()) * kLines / rawTime;
  state.counters["ratio to raw"] =
      (records / time) / (double(state.iterations()) * kLines / rawTime);
}

void BM_FanOut(benchmark::State& state) { fanOut(state, ""); }
BENCHMARK(BM_FanOut)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// As the agent-host runs it: the event and raw logs written too.
void BM_FanOutLogged(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "velna-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return state.SkipWithError("no temporary folder");
  fanOut(state, dir);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FanOutLogged)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A fast subscriber's time for a burst alone, then beside one that takes a millisecond per
// record: the ratio should stay near 1.
void BM_SlowBesideFast(benchmark::State& state) {
  Session s(1);
  double alone = 0, beside = 0;
  for (auto _ : state) {
    alone += s.Burst(1);
    auto& cancelSlow = s.Add(
        [](const agent::RecPtr&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    double t = s.Burst(1);
    beside += t;
    state.SetIterationTime(t);
    cancelSlow();
  }
  double records = double(state.iterations()) * kBurst;
  state.counters["alone records/s"] = records / alone;
  state.counters["beside slow records/s"] = records / beside;
  state.counters["ratio"] = alone / beside;
}
BENCHMARK(BM_SlowBesideFast)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// A subscriber that joins after a burst of 20,000 deltas: the host's replay of what it keeps,
// beside the replay as the host made it when it kept every record whole (the shared records
// copied under a lock, then each handed to the callback), of the same records in the same
// round. Each replay checks that it got every record, in order.
void BM_Replay(benchmark::State& state) {
  auto adapter = std::make_shared<testing::TestAdapter>();
  agent::Spec spec{
      .ID = "replay",
      .Dir = "/",
      .Command = testing::Standin({"out started", "bursts " + std::to_string(kLines) + " delta:"})};
  auto host = agent::Host::Start(adapter, "", spec).value();
  base::Signal burst;
  auto follow = host->Subscribe(1, [&](const agent::RecPtr& r) {
    if (r->Seq == kBurst + 1) burst.Set();
  });
  if (host->Input({.Kind = "send", .Text = "go"}) || !burst.WaitFor(std::chrono::seconds(60)))
    return state.SkipWithError("no burst");
  std::mutex mu;
  const std::vector<agent::RecPtr> whole = host->Records();
  auto replayer = [](int64_t& next, bool& inOrder) {
    return [&](const agent::RecPtr& r) {
      benchmark::DoNotOptimize(r->Event.Text.data());
      inOrder = inOrder && r->Seq == next++;
    };
  };
  double hostTime = 0, wholeTime = 0;
  for (auto _ : state) {
    int64_t next = 1;
    bool inOrder = true;
    auto start = Clock::now();
    host->Subscribe(1, replayer(next, inOrder))();
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!inOrder || next != kBurst + 2) return state.SkipWithError("the replay lost records");
    hostTime += t;
    state.SetIterationTime(t);

    next = 1;
    start = Clock::now();
    {
      std::vector<agent::RecPtr> copy;
      {
        std::lock_guard lock(mu);
        copy = whole;
      }
      agent::Host::Callback cb = replayer(next, inOrder);
      for (const auto& r : copy) cb(r);
    }
    wholeTime += std::chrono::duration<double>(Clock::now() - start).count();
    if (!inOrder || next != kBurst + 2) return state.SkipWithError("the whole replay lost records");
  }
  const double n = double(state.iterations());
  state.counters["host ms"] = hostTime / n * 1e3;
  state.counters["kept whole ms"] = wholeTime / n * 1e3;
  state.counters["ratio to whole"] = wholeTime / hostTime;
  follow();
  host->Stop();
  host->Done().Wait();
}
BENCHMARK(BM_Replay)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
}  // namespace

BENCHMARK_MAIN();

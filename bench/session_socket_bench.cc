// Records per second to 10 clients of the session socket, against the host's own fan-out to 10
// subscribers in the same run. Each iteration is one burst of each: a message that makes the
// agent write kLines lines, until every client (or subscriber) has the last record. A client
// reads every line and the number of each record.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/host.h"
#include "sys/net.h"
#include "testing/test_adapter.h"

namespace {
using namespace velna;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 20000;
constexpr int64_t kBurst = kLines + 1;  // the message and its lines
constexpr int kReaders = 10;

// A session whose readers, subscribers or socket clients, count the bursts' last records.
class Session {
 public:
  explicit Session(bool socket) {
    auto adapter = std::make_shared<testing::TestAdapter>();
    agent::Spec spec{
        .ID = "bench",
        .Dir = "/",
        .Command = testing::Standin({"out started", "bursts " + std::to_string(kLines) + " line"})};
    host_ = agent::Host::Start(adapter, "", spec).value();
    for (int i = 0; i < kReaders; ++i) socket ? connect() : subscribe();
    Burst();  // every reader is in
  }
  ~Session() {
    host_->Stop();
    for (auto& c : cancels_) c();
    host_->Done().Wait();
    for (auto& fd : clients_) sys::Shutdown(fd.get());
    threads_.clear();
  }
  // One burst until every reader has its last record; gives the seconds it took.
  double Burst() {
    {
      std::lock_guard lock(mu_);
      arrived_ = 0;
    }
    target_ = last_ + kBurst;
    auto start = Clock::now();
    if (host_->Input({.Kind = "send", .Text = "go"})) std::abort();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return arrived_ >= kReaders; });
    }
    last_ = target_;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void arrived(int64_t seq) {
    if (seq != target_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_one();
  }
  void subscribe() {
    cancels_.push_back(host_->Subscribe(2, [this](const agent::RecPtr& r) {
      benchmark::DoNotOptimize(r->Event.Text.data());
      arrived(r->Seq);
    }));
  }
  void connect() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    clients_.emplace_back(sv[0]);
    threads_.emplace_back([h = host_, conn = sv[1]] { (void)h->Serve(sys::Fd(conn)); });
    int fd = sv[0];
    (void)sys::WriteAll(fd, "{\"from\":2}\n");
    threads_.emplace_back([this, fd] {
      sys::LineReader r(fd);
      constexpr std::string_view prefix = "{\"seq\":";
      for (auto line = r.Next(); line; line = r.Next()) {
        if (!line->starts_with(prefix)) continue;
        int64_t seq = 0;
        std::from_chars(line->data() + prefix.size(), line->data() + line->size(), seq);
        arrived(seq);
      }
    });
  }

  std::shared_ptr<agent::Host> host_;
  std::vector<std::function<void()>> cancels_;
  std::vector<sys::Fd> clients_;
  std::vector<std::jthread> threads_;
  int64_t last_ = 1;  // "started"
  std::atomic<int64_t> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

void BM_SocketAgainstFanOut(benchmark::State& state) {
  Session subscribers(false), clients(true);
  double fanOut = 0, socket = 0;
  for (auto _ : state) {
    fanOut += subscribers.Burst();
    double t = clients.Burst();
    socket += t;
    state.SetIterationTime(t);
  }
  double records = double(state.iterations()) * kBurst;
  state.counters["fan-out records/s"] = records / fanOut;
  state.counters["socket records/s"] = records / socket;
  state.counters["ratio"] = fanOut / socket;
}
BENCHMARK(BM_SocketAgainstFanOut)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
}  // namespace

BENCHMARK_MAIN();

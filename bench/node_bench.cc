// The node's socket: "node.ping" round trips for 1 and 64 clients at once beside a raw echo of
// the same bytes over the same kind of socket, and "threads.event" delivery from one agent to
// 10 socket clients beside writing the same lines to those sockets directly. The ratios at the
// end say how near the node comes to what the sockets allow.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"
#include "node/session.h"
#include "sys/env.h"
#include "sys/fd.h"

namespace velna::node {
namespace {

struct SocketPair {
  sys::Fd a, b;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    a = sys::Fd(fds[0]);
    b = sys::Fd(fds[1]);
  }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"node.ping"})"
                          "\n";

// Reads up to and including the next "\n"; false at the end.
bool readLine(int fd, std::string& buf) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[64 << 10];
    auto n = sys::Read(fd, chunk, sizeof chunk);
    if (!n || *n == 0) return false;
    buf.append(chunk, *n);
  }
}

// One far end per client: an echo of the bytes, or the node serving them.
struct Peer {
  SocketPair s;
  std::jthread far;
  explicit Peer(const std::shared_ptr<Node>& n) {
    far = std::jthread([n, fd = s.b.release()] {
      sys::Fd mine(fd);
      if (n) return Serve(n, std::move(mine));
      char buf[64 << 10];
      for (;;) {
        auto got = sys::Read(mine.get(), buf, sizeof buf);
        if (!got || *got == 0 || sys::WriteAll(mine.get(), std::string_view(buf, *got))) return;
      }
    });
  }
  ~Peer() {
    shutdown(s.a.get(), SHUT_RDWR);
    far.join();
  }
};

std::vector<std::unique_ptr<Peer>> peers;

void roundTrips(benchmark::State& state, const std::shared_ptr<Node>& n) {
  if (state.thread_index() == 0) {
    peers.clear();
    for (int i = 0; i < state.threads(); ++i) peers.push_back(std::make_unique<Peer>(n));
  }
  int fd = -1;
  std::string buf;
  for (auto _ : state) {
    if (fd < 0) fd = peers[state.thread_index()]->s.a.get();
    if (sys::WriteAll(fd, kPing) || !readLine(fd, buf)) state.SkipWithError("connection");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawEcho(benchmark::State& state) { roundTrips(state, nullptr); }
void BM_NodePing(benchmark::State& state) {
  static auto n = Node::New("bench");
  roundTrips(state, n);
}
BENCHMARK(BM_RawEcho)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_NodePing)->Threads(1)->Threads(64)->UseRealTime();

// A node with one thread whose events the benchmark emits itself, as its agent would.
class OneThread : public Node {
 public:
  OneThread() : Node("bench") {}
  base::Result<base::CancelFunc> SubscribeThread(const std::string&, EventCallback cb) override {
    std::lock_guard lock(mu_);
    int id = ++next_;
    subs_.emplace(id, std::move(cb));
    return [this, id] {
      std::lock_guard lock(mu_);
      subs_.erase(id);
    };
  }
  size_t live() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }
  void emit(const std::shared_ptr<const model::Event>& ev) {
    std::vector<EventCallback> cbs;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, cb] : subs_) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb(ev);
  }

 private:
  std::mutex mu_;
  std::map<int, EventCallback> subs_;
  int next_ = 0;
};

constexpr int kClients = 10;
constexpr int kEvents = 20000;

std::shared_ptr<const model::Event> delta() {
  return std::make_shared<const model::Event>(
      model::Event{.Kind = "delta", .ID = "b1", .Text = "a streamed token or two"});
}

// Each client counts the lines it reads until it has them all.
void readAll(std::vector<SocketPair>& socks, std::vector<std::jthread>& readers, int lines) {
  for (auto& s : socks) {
    readers.emplace_back([fd = s.a.get(), lines] {
      std::string buf;
      for (int i = 0; i < lines; ++i)
        if (!readLine(fd, buf)) return;
    });
  }
}

void BM_EventFanOut(benchmark::State& state) {
  auto n = std::make_shared<OneThread>();
  std::vector<SocketPair> socks(kClients);
  std::vector<std::jthread> servers;
  for (auto& s : socks) {
    servers.emplace_back([n, fd = s.b.release()] { Serve(n, sys::Fd(fd)); });
    std::string sub = R"({"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{"id":"t"}})"
                      "\n";
    std::string buf;
    if (sys::WriteAll(s.a.get(), sub) || !readLine(s.a.get(), buf))
      state.SkipWithError("subscribe");
  }
  auto ev = delta();
  for (auto _ : state) {
    std::vector<std::jthread> readers;
    readAll(socks, readers, kEvents);
    for (int i = 0; i < kEvents; ++i) n->emit(ev);
    readers.clear();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  for (auto& s : socks) shutdown(s.a.get(), SHUT_RDWR);
  servers.clear();
}
BENCHMARK(BM_EventFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same notification lines written straight to the sockets, one write each, by one writer
// per socket as the node has.
void BM_RawFanOut(benchmark::State& state) {
  std::vector<SocketPair> socks(kClients);
  std::string line;
  (void)json::AppendJSON(line, delta());
  line = R"({"jsonrpc":"2.0","method":"threads.event","params":{"thread":"t","event":)" + line +
         "}}\n";
  for (auto _ : state) {
    std::vector<std::jthread> readers, writers;
    readAll(socks, readers, kEvents);
    for (auto& s : socks)
      writers.emplace_back([fd = s.b.get(), &line] {
        for (int i = 0; i < kEvents; ++i) (void)sys::WriteAll(fd, line);
      });
    writers.clear();
    readers.clear();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table, then each node figure as a share of its raw counterpart.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string& what, const std::string& node, const std::string& raw) {
      if (!rates_.count(node) || !rates_.count(raw) || rates_[raw] == 0) return;
      std::printf("%-34s %10.0f/s, %.2f of raw (%.0f/s)\n", what.c_str(), rates_[node],
                  rates_[node] / rates_[raw], rates_[raw]);
    };
    ratio("node.ping, 1 client", "BM_NodePing/real_time/threads:1",
          "BM_RawEcho/real_time/threads:1");
    ratio("node.ping, 64 clients", "BM_NodePing/real_time/threads:64",
          "BM_RawEcho/real_time/threads:64");
    ratio("threads.event to 10 clients", "BM_EventFanOut/real_time", "BM_RawFanOut/real_time");
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace velna::node

int main(int argc, char** argv) {
  velna::sys::IgnoreSigpipe();
  benchmark::Initialize(&argc, argv);
  velna::node::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

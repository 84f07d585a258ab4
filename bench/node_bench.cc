// The node's socket: "node.ping", "threads.list" (50 threads), "node.info" and "node.load" round
// trips for 1 and 64 clients at once beside a raw peer that answers each line with the node's
// own reply bytes over the same kind of socket, 16 pings in flight on one connection beside 16
// echoed lines, and "threads.event" delivery from one agent to 10 socket clients beside writing
// the same lines to those sockets directly. The ratios at the end say how near the node comes
// to what the sockets allow; "pool" is the poller's threads after a node's run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "node/node.h"
#include "node/session.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/poller.h"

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

// Reads up to and including the next "\n" into line; false at the end.
bool readLine(int fd, std::string& buf, std::string* line = nullptr) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      if (line) line->assign(buf, 0, nl + 1);
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[64 << 10];
    auto n = sys::Read(fd, chunk, sizeof chunk);
    if (!n || *n == 0) return false;
    buf.append(chunk, *n);
  }
}

// One far end per client: the node serving the bytes, or a raw peer that answers each line
// read with the reply given (an echo of what it read when there is none).
struct Peer {
  SocketPair s;
  std::jthread far;
  explicit Peer(const std::shared_ptr<Node>& n, std::string reply = "") {
    far = std::jthread([n, fd = s.b.release(), reply] {
      sys::Fd mine(fd);
      if (n) return Serve(n, std::move(mine));
      char buf[64 << 10];
      std::string out;
      for (;;) {
        auto got = sys::Read(mine.get(), buf, sizeof buf);
        if (!got || *got == 0) return;
        std::string_view in(buf, *got);
        out.clear();
        if (reply.empty())
          out = in;
        else
          for (char c : in)
            if (c == '\n') out += reply;
        if (sys::WriteAll(mine.get(), out)) return;
      }
    });
  }
  ~Peer() {
    shutdown(s.a.get(), SHUT_RDWR);
    far.join();
  }
};

std::vector<std::unique_ptr<Peer>> peers;

// What every reply must be: the whole line, or its start when it ends in "*".
bool matches(const std::string& line, std::string_view want) {
  if (want.ends_with('*')) {
    want.remove_suffix(1);
    return line.starts_with(want) && line.ends_with("}}\n");
  }
  return line == want;
}

// Round trips of `request`, `inFlight` lines at a time, each client on a connection of its own;
// every reply is checked against want (the request echoed when want is empty).
void roundTrips(benchmark::State& state, const std::shared_ptr<Node>& n,
                const std::string& request = kPing, const std::string& reply = "", int inFlight = 1,
                std::string want = "") {
  if (want.empty())
    want = n               ? R"({"jsonrpc":"2.0","id":1,"result":{}})"
                             "\n"
           : reply.empty() ? request
                           : reply;
  if (state.thread_index() == 0) {
    peers.clear();
    for (int i = 0; i < state.threads(); ++i) peers.push_back(std::make_unique<Peer>(n, reply));
  }
  int fd = -1;
  std::string buf, burst, line;
  for (int i = 0; i < inFlight; ++i) burst += request;
  for (auto _ : state) {
    if (fd < 0) fd = peers[state.thread_index()]->s.a.get();
    if (sys::WriteAll(fd, burst)) state.SkipWithError("connection");
    for (int i = 0; i < inFlight; ++i) {
      if (!readLine(fd, buf, &line)) state.SkipWithError("connection");
      if (!matches(line, want)) {
        state.SkipWithError("a reply that isn't the one asked for");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * inFlight);
  // The poller's threads at the end: a steady load should not have made more.
  if (n && state.thread_index() == 0) state.counters["pool"] = sys::Poller::Get().Threads();
}

// A node with 50 threads to list.
class FiftyThreads : public Node {
 public:
  FiftyThreads() : Node("bench") {
    for (int i = 0; i < 50; ++i)
      list_.push_back({.ID = fmt::format("0b6f1c2e-7a41-4d0e-9c3b-{:012d}", i),
                       .Session = fmt::format("5d3e2f10-aa41-4c7e-8d2b-{:012d}", i),
                       .Dir = "/home/someone/code/project",
                       .Agent = "claude",
                       .Model = "opus",
                       .Title = "Tidy the notes",
                       .State = "idle",
                       .Started = base::Now()});
  }
  // The list never changes, so no lock: the node's own list takes each thread's lock only for
  // the copy of that thread.
  std::vector<ThreadInfo> Threads() override { return list_; }

 private:
  std::vector<ThreadInfo> list_;
};

std::string request(std::string_view method) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}"}})"
                     "\n",
                     method);
}

// The node's reply to one request, as the raw peer sends it back.
std::string replyOf(const std::shared_ptr<Node>& n, const std::string& req) {
  Peer p(n);
  std::string buf;
  if (sys::WriteAll(p.s.a.get(), req)) return "";
  char chunk[64 << 10];
  while (buf.find('\n') == std::string::npos) {
    auto got = sys::Read(p.s.a.get(), chunk, sizeof chunk);
    if (!got || *got == 0) return "";
    buf.append(chunk, *got);
  }
  return buf.substr(0, buf.find('\n') + 1);
}

std::shared_ptr<Node> fifty() {
  static auto n = std::make_shared<FiftyThreads>();
  return n;
}

// The node's reply to a method, made once before any client runs; "node.load" tells the time,
// so only its start is known.
const std::string& replyFor(const std::string& method) {
  static std::mutex mu;
  static std::map<std::string, std::string> replies;
  std::lock_guard lock(mu);
  auto& r = replies[method];
  if (r.empty()) {
    r = replyOf(fifty(), request(method));
    if (method == "node.load") r = r.substr(0, r.find(R"("at":)")) + "*";
  }
  return r;
}

// The raw peer sends the node's reply as it was once; node.load's as it was when first asked.
std::string rawReply(const std::string& method) {
  static std::map<std::string, std::string> whole;
  if (!whole.count(method)) whole[method] = replyOf(fifty(), request(method));
  return whole[method];
}

void BM_Node(benchmark::State& state, std::string method, int inFlight) {
  roundTrips(state, fifty(), request(method), "", inFlight, replyFor(method));
}
// Only the first client makes the peers, so only it needs the reply.
void BM_Raw(benchmark::State& state, std::string method, int inFlight) {
  std::string reply;
  if (state.thread_index() == 0) reply = rawReply(method);
  roundTrips(state, nullptr, request(method), reply, inFlight, replyFor(method));
}
BENCHMARK_CAPTURE(BM_Node, list, "threads.list", 1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, list, "threads.list", 1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Node, list16, "threads.list", 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, list16, "threads.list", 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Node, info, "node.info", 1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, info, "node.info", 1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Node, info16, "node.info", 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, info16, "node.info", 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Node, load, "node.load", 1)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, load, "node.load", 1)->Threads(1)->Threads(64)->UseRealTime();

void BM_NodePipelined(benchmark::State& state) { roundTrips(state, fifty(), kPing, "", 16); }
void BM_RawPipelined(benchmark::State& state) { roundTrips(state, nullptr, kPing, "", 16); }
BENCHMARK(BM_NodePipelined)->UseRealTime();
BENCHMARK(BM_RawPipelined)->UseRealTime();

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
  base::Result<base::CancelFunc> SubscribeRuns(const std::string&, RunCallback cb,
                                               std::shared_ptr<RunPacing>) override {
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
  // Each event on its own, as a trickle comes.
  void emit(const std::shared_ptr<const model::Event>& ev) {
    std::vector<RunCallback> cbs;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, cb] : subs_) cbs.push_back(cb);
    }
    auto run = std::make_shared<EventRun>();
    run->events.push_back(ev);
    for (auto& cb : cbs) cb(run);
  }

 private:
  std::mutex mu_;
  std::map<int, RunCallback> subs_;
  int next_ = 0;
};

constexpr int kClients = 10;
constexpr int kEvents = 20000;

std::shared_ptr<const model::Event> delta() {
  return std::make_shared<const model::Event>(
      model::Event{.Kind = "delta", .ID = "b1", .Text = "a streamed token or two"});
}

std::string deltaLine() {
  std::string line;
  (void)json::AppendJSON(line, delta());
  return R"({"jsonrpc":"2.0","method":"threads.event","params":{"thread":"t","event":)" + line +
         "}}\n";
}

// Each client reads its lines until it has them all, each the event's whole line; wrong
// counts the clients that did not.
void readAll(std::vector<SocketPair>& socks, std::vector<std::jthread>& readers, int lines,
             std::atomic<int>& wrong) {
  for (auto& s : socks) {
    readers.emplace_back([fd = s.a.get(), lines, &wrong] {
      static const std::string want = deltaLine();
      std::string buf, line;
      for (int i = 0; i < lines; ++i)
        if (!readLine(fd, buf, &line) || line != want) return ++wrong, void();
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
  std::atomic<int> wrong{0};
  for (auto _ : state) {
    std::vector<std::jthread> readers;
    readAll(socks, readers, kEvents, wrong);
    for (int i = 0; i < kEvents; ++i) n->emit(ev);
    readers.clear();
  }
  if (wrong) state.SkipWithError("a client missed events");
  state.SetItemsProcessed(state.iterations() * kEvents);
  for (auto& s : socks) shutdown(s.a.get(), SHUT_RDWR);
  servers.clear();
}
BENCHMARK(BM_EventFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same notification lines written straight to the sockets, one write each, by one writer
// per socket as the node has.
void BM_RawFanOut(benchmark::State& state) {
  std::vector<SocketPair> socks(kClients);
  const std::string line = deltaLine();
  std::atomic<int> wrong{0};
  for (auto _ : state) {
    std::vector<std::jthread> readers, writers;
    readAll(socks, readers, kEvents, wrong);
    for (auto& s : socks)
      writers.emplace_back([fd = s.b.get(), &line] {
        for (int i = 0; i < kEvents; ++i) (void)sys::WriteAll(fd, line);
      });
    writers.clear();
    readers.clear();
  }
  if (wrong) state.SkipWithError("a client missed lines");
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RawFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table, then each node figure (the median of its repetitions) as a share of
// its raw counterpart's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.run_type == Run::RT_Iteration && it != r.counters.end())
        rates_[r.benchmark_name()].push_back(it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string& what, const std::string& node, const std::string& raw) {
      double n = median(node), r = median(raw);
      if (n == 0 || r == 0) return;
      std::printf("%-34s %10.0f/s, %.2f of raw (%.0f/s)\n", what.c_str(), n, n / r, r);
    };
    ratio("node.ping, 1 client", "BM_NodePing/real_time/threads:1",
          "BM_RawEcho/real_time/threads:1");
    ratio("node.ping, 64 clients", "BM_NodePing/real_time/threads:64",
          "BM_RawEcho/real_time/threads:64");
    for (std::string m : {"list", "info"}) {
      std::string what = m == "list" ? "threads.list, " : "node.info, ";
      for (std::string t : {"1", "64"})
        ratio(what + t + " client(s)", "BM_Node/" + m + "/real_time/threads:" + t,
              "BM_Raw/" + m + "/real_time/threads:" + t);
      ratio(what + "16 pipelined", "BM_Node/" + m + "16/real_time", "BM_Raw/" + m + "16/real_time");
    }
    for (std::string t : {"1", "64"})
      ratio("node.load, " + t + " client(s)", "BM_Node/load/real_time/threads:" + t,
            "BM_Raw/load/real_time/threads:" + t);
    ratio("16 pings in flight", "BM_NodePipelined/real_time", "BM_RawPipelined/real_time");
    ratio("threads.event to 10 clients", "BM_EventFanOut/real_time", "BM_RawFanOut/real_time");
  }

 private:
  // The median of a benchmark's repetitions, 0 when it did not run.
  double median(const std::string& name) {
    auto v = rates_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace
}  // namespace velna::node

int main(int argc, char** argv) {
  velna::sys::IgnoreSigpipe();
  // Defaults first, so that flags given on the command line win: the ratios are of medians of
  // repetitions run interleaved, so that a shared machine's changing load falls on both sides.
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=3";
  std::string mix = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(mix.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  velna::node::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

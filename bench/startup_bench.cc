// Start-up: from the exec of `velna node serve` to its first "node.ping" answer, beside the
// exec of a minimal static server (startup_limit) that binds its socket and answers one line:
// the most an exec, a bind and one round trip allow here. Each iteration is a pair, the node
// and the limit in turns, and the figure is the median of the pairs' ratios, so that a shared
// machine's changing load falls on both alike. Every answer is checked byte for byte.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/env.h"
#include "sys/files.h"
#include "testing/temp_home.h"

extern char** environ;

namespace velna {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"node.ping"})"
                          "\n";
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                          "\n";

// Connects to a socket as soon as something listens there, woken by its folder's changes (and
// every millisecond, for a bind that comes before its listen). The watch is made once: closing
// an inotify descriptor takes the kernel milliseconds.
class Dialer {
 public:
  Dialer(const std::string& dir, const std::string& path) {
    if (in_ < 0 || inotify_add_watch(in_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) in_ = -1;
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path.c_str(), sizeof addr_.sun_path - 1);
  }
  ~Dialer() { close(in_); }
  bool ok() const { return in_ >= 0; }

  // The connection, or -1 after 10 s.
  int dial() {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0) return fd;
      close(fd);
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) drain();
    }
    return -1;
  }
  void drain() {
    char buf[4096];
    while (read(in_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int in_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  sockaddr_un addr_{};
};

// Starts args with env, asks for a ping on path and reads the answer: the time from the exec to
// the answer's last byte, or a negative one when the answer is not the ping's. The process is
// stopped (SIGTERM) and reaped afterwards, outside the time.
double startAndPing(const std::vector<std::string>& args, std::vector<std::string> env,
                    Dialer& dialer, const std::string& path) {
  unlink(path.c_str());
  dialer.drain();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto start = Clock::now();
  int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  double took = -1;
  if (int fd = dialer.dial(); fd >= 0) {
    std::string got;
    if (write(fd, kPing.data(), kPing.size()) == ssize_t(kPing.size())) {
      char buf[256];
      while (got.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    if (got == kPong) took = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
  }
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  return took;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StartUp(benchmark::State& state) {
  testing::TempHome home("vs");
  const std::string dir = sys::Join({home.Path(), ".velna"});
  const std::string sock = sys::Join({dir, "node.sock"});
  if (sys::MkdirAll(dir, 0700)) return state.SkipWithError("home");
  Dialer dialer(dir, sock);
  if (!dialer.ok()) return state.SkipWithError("inotify");
  std::vector<std::string> env{"HOME=" + home.Path(), "VELNA_NODE_SOCK=" + sock,
                               "PATH=" + sys::Getenv("PATH")};
  const std::vector<std::string> node{VELNA_BIN, "node", "serve"}, limit{VELNA_LIMIT, sock};
  std::vector<double> nodes, limits, ratios;
  bool nodeFirst = true;
  for (auto _ : state) {
    double n, l;
    if (nodeFirst) {
      n = startAndPing(node, env, dialer, sock);
      l = startAndPing(limit, env, dialer, sock);
    } else {
      l = startAndPing(limit, env, dialer, sock);
      n = startAndPing(node, env, dialer, sock);
    }
    nodeFirst = !nodeFirst;
    if (n < 0 || l < 0) return state.SkipWithError("a start that did not answer the ping");
    state.SetIterationTime(n);
    nodes.push_back(n);
    limits.push_back(l);
    ratios.push_back(n / l);
  }
  state.counters["node_ms"] = median(nodes) * 1e3;
  state.counters["limit_ms"] = median(limits) * 1e3;
  state.counters["of_limit"] = median(ratios);
}
BENCHMARK(BM_StartUp)->UseManualTime()->Unit(benchmark::kMillisecond);

// The usual table, then the median of the repetitions' figures.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.error_message.empty())
        for (auto& [k, v] : figures_) v.push_back(r.counters.at(k).value);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (figures_["of_limit"].empty()) return;
    std::printf(
        "start-up to the first node.ping answer: %.2f ms, %.2f of the limit (%.2f ms), "
        "medians of %zu runs of pairs\n",
        median(figures_["node_ms"]), median(figures_["of_limit"]), median(figures_["limit_ms"]),
        figures_["of_limit"].size());
  }

 private:
  std::map<std::string, std::vector<double>> figures_{
      {"node_ms", {}}, {"limit_ms", {}}, {"of_limit", {}}};
};

}  // namespace
}  // namespace velna

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=5";
  args.push_back(reps.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  velna::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

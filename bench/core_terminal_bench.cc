// Terminals in the core (the stand-in core, started as the node starts the real one): bytes
// written by cat in a core terminal and delivered through the node to one socket client, beside
// the same bytes through a local terminal of a node without a core; and the first
// "terminals.list" of a fresh node while the core holds 100 terminals.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "node/core.h"
#include "node/node.h"
#include "node/session.h"
#include "node_client.h"
#include "ratio_reporter.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "tc/core.h"

namespace velna::node {
namespace {

constexpr size_t kBytes = 32 << 20;

// The bytes cat writes.
const std::string& data() {
  static const std::string d = [] {
    std::string d(kBytes, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    for (size_t i = 79; i < d.size(); i += 80) d[i] = '\n';
    return d;
  }();
  return d;
}

// A folder of the run's own: the output file, the core's copy, its state and socket.
const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vcbXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string d = tmpl;
    if (sys::WriteFile(d + "/out", data(), 0600)) abort();
    auto core = sys::ReadFile(std::string(VELNA_STANDIN_DIR) + "/standin_core");
    if (!core || sys::MkdirAll(d + "/bin", 0700) ||
        sys::WriteFile(d + "/bin/tolmo-core", *core, 0700))
      abort();
    return d;
  }();
  return dir;
}

const tc::Core& core() {
  static const tc::Core c = [] {
    auto env = sys::Environ();
    env.push_back("XDG_STATE_HOME=" + folder() + "/state");
    auto made = tc::NewCore(folder() + "/bin/tolmo-core", "velna", env);
    if (!made) abort();
    return *made;
  }();
  return c;
}

std::shared_ptr<Node> nodeWithCore() {
  auto n = Node::New("bench");
  n->UseCore(core());
  return n;
}

// cat writes the file once the typed line arrives; the client checks every byte that reaches it.
void catThrough(benchmark::State& state, const std::shared_ptr<Node>& n) {
  static const std::string want = catShows(data());
  size_t delivered = 0;
  for (auto _ : state) {
    SocketClient c(n);
    std::string id = c.open(fmt::format(R"(["sh","-c","read x; exec cat {}/out"])", folder()));
    c.send("terminals.subscribe", fmt::format(R"({{"id":"{}"}})", id));
    c.send("terminals.input", fmt::format(R"({{"id":"{}","data":"Cg=="}})", id));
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
}

void BM_CatThroughCore(benchmark::State& state) {
  auto n = nodeWithCore();
  catThrough(state, n);
  n->Close();
}
BENCHMARK(BM_CatThroughCore)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_CatThroughLocalTerminal(benchmark::State& state) {
  auto n = Node::New("bench");
  catThrough(state, n);
  n->Close();
}
BENCHMARK(BM_CatThroughLocalTerminal)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMillisecond);

// The first list of a fresh node: its first connection (the core checked) and the list.
void BM_FirstListOf100(benchmark::State& state) {
  auto setup = nodeWithCore();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto t = setup->OpenTerminal({"/bin/sleep", "600"}, folder(), {}, 80, 24, 0, 0, "");
    if (!t) abort();
    ids.push_back(t->ID);
  }
  setup->Close();
  std::vector<double> ms;
  for (auto _ : state) {
    auto n = nodeWithCore();
    auto t0 = std::chrono::steady_clock::now();
    auto list = n->Terminals();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (list.size() != 100) state.SkipWithError("not 100 terminals");
    n->Close();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  auto n = nodeWithCore();
  for (auto& id : ids) n->CloseTerminal(id);
  n->Close();
}
BENCHMARK(BM_FirstListOf100)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velna::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velna::bench::RatioReporter reporter(
      {{"BM_CatThroughCore", "BM_CatThroughLocalTerminal", "cat through the core to one client"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The core is a daemon: ended by the pid it wrote down.
  using velna::node::core;
  if (auto pid = velna::sys::ReadFile(core().Paths.State + "/core.pid"))
    if (int p = atoi(pid->c_str()); p > 1) kill(p, SIGTERM);
  velna::sys::Remove(velna::node::folder() + "/out");
  return 0;
}

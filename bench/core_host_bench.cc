// Threads hosted in the core: a turn's records through the core-hosted path (the built velna as
// the agent host in a stand-in core, followed by the node's hostConn over the session socket)
// against the same turn of an in-node agent::Host followed by its own subscriber, in one run;
// and the adoption of 100 running agent hosts by a node starting beside them.
//
// The agent is a script that answers each message with the stream-JSON lines of one reply of
// kDeltas text deltas, all at once, so the figures are the paths' own and not the fake agent's
// pacing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "agent/agent.h"
#include "agent/host.h"
#include "claude/adapter.h"
#include "node/hostconn.h"
#include "node/hostcore.h"
#include "sys/files.h"
#include "testing/standin_core_run.h"

namespace {
using namespace velna;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 5000;

struct Place {
  std::string dir;  // short: it holds the sockets
  std::unique_ptr<testing::StandinCore> core;
  std::shared_ptr<testing::coreClient> client;
  node::hostPlace at;
  agent::Spec spec(const std::string& id) const {
    return {
        .ID = id, .Dir = dir, .Command = {"sh", "-c", kAgent, "sh", dir + "/init", dir + "/reply"}};
  }
  // On each message: the init line the first time, then the reply's lines.
  static constexpr const char* kAgent =
      "i=$1; while IFS= read -r l; do case $l in *'\"type\":\"user\"'*) cat $i $2; i=;; esac; "
      "done";
};

Place* place;

double rssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void writeAgentFiles(const std::string& dir) {
  std::ofstream init(dir + "/init");
  init << R"({"type":"system","subtype":"init","model":"fake","permissionMode":"default"})"
       << "\n";
  std::ofstream reply(dir + "/reply");
  reply
      << R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_b","model":"fake"}}})"
      << "\n"
      << R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})"
      << "\n";
  std::string text;
  for (int i = 0; i < kDeltas; ++i) {
    std::string word = "word" + std::to_string(i) + " ";
    text += word;
    reply
        << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")"
        << word << "\"}}}\n";
  }
  reply
      << R"({"type":"assistant","message":{"id":"msg_b","model":"fake","content":[{"type":"text","text":")"
      << text << "\"}]}}\n"
      << R"({"type":"result","subtype":"success","result":")" << text
      << R"(","total_cost_usd":0.25})"
      << "\n";
}

// Counts a subscriber's records and wakes the waiter at the end of a turn.
class Turns {
 public:
  agent::Host::Callback func() {
    return [this](const agent::RecPtr& r) {
      std::lock_guard lock(mu_);
      ++records_;
      if (r->Event.Kind == model::kind::Turn && !r->Event.Working) {
        ++ended_;
        cv_.notify_all();
      }
    };
  }
  struct Took {
    int64_t records = 0;
    Clock::duration turn{}, input{};  // from the message to the turn's end, and to its answer
  };
  // Gives one message and waits for its turn to end. The message is given on a task of its own,
  // as the node's clients give it: a core-hosted session answers an input only once its agent
  // host has had 150 ms to refuse it, and the turn's records do not wait for that answer.
  template <class Session>
  Took Turn(Session& s, benchmark::State& state) {
    int64_t before, want;
    {
      std::lock_guard lock(mu_);
      before = records_;
      want = ended_ + 1;
    }
    const auto start = Clock::now();
    auto input = std::async(std::launch::async, [&s] {
      base::Error e = s.Input({.Kind = "send", .Text = "go"});
      return std::pair{e, Clock::now()};
    });
    Took took;
    {
      std::unique_lock lock(mu_);
      bool ended = cv_.wait_for(lock, 60s, [&] { return ended_ >= want; });
      took = {.records = records_ - before, .turn = Clock::now() - start};
      if (!ended) state.SkipWithError("the turn didn't end");
    }
    auto [err, answered] = input.get();
    if (err) state.SkipWithError(err.Text().c_str());
    took.input = answered - start;
    return took;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t records_ = 0, ended_ = 0;
};

// The mean turn of each path, for the ratio printed at the end.
double inNodeTurn = 0, coreTurn = 0;

// Turns of one session, timed after a first one that starts it; their mean into `mean`.
template <class Session>
void turns(benchmark::State& state, base::Result<std::shared_ptr<Session>> started,
           double* mean = nullptr) {
  if (!started) return state.SkipWithError(started.error().Text().c_str());
  Session& s = **started;
  Turns t;
  auto cancel = s.Subscribe(1, t.func());
  t.Turn(s, state);
  int64_t records = 0;
  Clock::duration input{};
  Clock::duration all{};
  for (auto _ : state) {
    auto took = t.Turn(s, state);
    records += took.records;
    input += took.input;
    all += took.turn;
    state.SetIterationTime(std::chrono::duration<double>(took.turn).count());
  }
  if (mean) *mean = std::chrono::duration<double>(all).count() / double(state.iterations());
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  state.counters["input answered ms"] =
      std::chrono::duration<double, std::milli>(input).count() / double(state.iterations());
  cancel();
  s.Stop();
  s.Done().Wait();
}

void BM_TurnInNode(benchmark::State& state) {
  turns(state, agent::Host::Start(agent::Get("claude"), "", place->spec("in-node")), &inNodeTurn);
}
BENCHMARK(BM_TurnInNode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// As the agent host runs its session: with the event and raw logs.
void BM_TurnInNodeLogged(benchmark::State& state) {
  turns(state, agent::Host::Start(agent::Get("claude"), place->dir + "/logs",
                                  place->spec("in-node-logged")));
}
BENCHMARK(BM_TurnInNodeLogged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_TurnThroughCore(benchmark::State& state) {
  turns(state, node::tcStartHost(place->at, *agent::Get("claude"), place->spec("cored")),
        &coreTurn);
}
BENCHMARK(BM_TurnThroughCore)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// 100 agent hosts left running by a node that went; the time until a new node has adopted them
// all, and what the adoption added to its memory.
void BM_Adopt100(benchmark::State& state) {
  constexpr int kHosts = 100;
  std::vector<std::string> ids;
  for (int i = 0; i < kHosts; ++i) ids.push_back("adopt-" + std::to_string(i));
  {
    std::vector<std::shared_ptr<node::hostConn>> started;
    for (auto& id : ids) {
      auto c = node::tcStartHost(place->at, *agent::Get("claude"), place->spec(id));
      if (!c) return state.SkipWithError(c.error().Text().c_str());
      started.push_back(*c);
    }
    for (auto& c : started) c->Leave();
    for (auto& c : started) c->Done().Wait();
  }
  std::vector<std::shared_ptr<node::hostConn>> adopted;
  std::mutex mu;  // the hosts are adopted on several tasks at once
  for (auto _ : state) {
    const double rss = rssMiB();
    auto start = Clock::now();
    node::adoptHosts(
        place->at, [](const std::string&) { return false; },
        [&](node::hostToAdopt, std::shared_ptr<node::hostConn> c) {
          std::lock_guard lock(mu);
          adopted.push_back(std::move(c));
        });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (adopted.size() != ids.size()) state.SkipWithError("not every host was adopted");
    state.counters["adopted"] = double(adopted.size());
    state.counters["rss added MiB"] = rssMiB() - rss;
    state.counters["rss MiB"] = rssMiB();
  }
  for (auto& c : adopted) c->Stop();
  for (auto& c : adopted) c->Done().Wait();
}
BENCHMARK(BM_Adopt100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  testing::AgentHostIsVelna(VELNA_BIN);
  claude::Register();
  char tmpl[] = "/tmp/chbXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  Place p;
  p.dir = tmpl;
  writeAgentFiles(p.dir);
  auto core = testing::StandinCore::Start(VELNA_STANDIN_DIR "/standin_core", p.dir);
  if (!core) return 1;
  p.core = std::move(*core);
  p.client = std::make_shared<testing::coreClient>(*p.core);
  p.at = {.core = std::make_shared<node::clientTerminals>(
              [c = p.client](const base::Context& ctx) { return (*c)(ctx); }),
          .agents = p.dir + "/agents",
          .hub = "bench"};
  place = &p;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (inNodeTurn > 0 && coreTurn > 0)
    printf("a turn through the core at %.2fx the speed of one in the node\n",
           inNodeTurn / coreTurn);
  p.core.reset();
  std::filesystem::remove_all(p.dir);
  return 0;
}

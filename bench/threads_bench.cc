// A whole node as the app meets it: the built velna serving its socket, one thread whose agent
// process writes stream-JSON lines, and 10 socket clients subscribed to the thread. It measures
// the events per second that reach every client (agent process → host → thread → sessions →
// sockets), the time from an agent's line to a client's notification, and the node's resident
// memory when idle and when its thread holds a full log.
//
// The agent is this program itself, linked into a temporary PATH as "claude": the node runs it
// as it runs Claude Code. It speaks the same lines as the built-in fake agent, without the fake
// agent's 20 ms pause after each delta (which would make the agent, not the node, the measure):
//   "burst N"    one message of N text deltas, all written at once
//   "paced N US" N text deltas, one every US microseconds, each carrying its write time
//   "fill N"     N messages of a block, 4 deltas and the finished block each, written at once
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "node/client.h"
#include "node/transport.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/net.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The agent.

void put(const std::string& s) { (void)sys::WriteAll(1, s); }

std::string messageStart(const std::string& id) {
  return R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + id +
         R"(","model":"fake"}}})"
         "\n"
         R"({"type":"stream_event","event":{"type":"content_block_start","index":0,)"
         R"("content_block":{"type":"text","text":""}}})"
         "\n";
}
std::string delta(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
         R"("delta":{"type":"text_delta","text":")" +
         text + "\"}}}\n";
}
std::string finished(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","message":{"id":")" + id +
         R"(","model":"fake","content":[{"type":"text","text":")" + text + "\"}]}}\n";
}
std::string result(int64_t n) {
  return R"({"type":"result","subtype":"success","result":"done","total_cost_usd":)" +
         std::to_string(n) + "}\n";
}

void turn(const std::string& prompt, int64_t n) {
  std::istringstream words(prompt);
  std::string what;
  int64_t count = 0, pause = 0;
  words >> what >> count >> pause;
  std::string id = "msg_" + std::to_string(n);
  if (what == "burst") {
    std::string all = messageStart(id), text;
    for (int64_t i = 0; i < count; ++i) all += delta("word ");
    put(all + finished(id, "burst") + result(n));
  } else if (what == "paced") {
    put(messageStart(id));
    for (int64_t i = 0; i < count; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::microseconds(pause));
      put(delta(std::to_string(monoNanos()) + " "));
    }
    put(finished(id, "paced") + result(n));
  } else {
    const std::string piece = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed ";
    std::string all;
    for (int64_t k = 0; k < count; ++k) {
      std::string mid = id + "_" + std::to_string(k);
      all += messageStart(mid);
      for (int i = 0; i < 4; ++i) all += delta(piece);
      all += finished(mid, piece + piece + piece + piece);
      if (all.size() > (1 << 20)) put(std::exchange(all, {}));
    }
    put(all + result(n));
  }
}

int agentMain() {
  std::string line;
  bool init = false;
  for (int64_t n = 1; std::getline(std::cin, line);) {
    json v = json::parse(line, nullptr, false);
    if (!v.is_object()) continue;
    std::string type = v.value("type", "");
    if (type == "control_request") {
      json answer = {{"type", "control_response"},
                     {"response",
                      {{"subtype", "success"},
                       {"request_id", v.value("request_id", json(""))},
                       {"response", json::object()}}}};
      put(answer.dump() + "\n");
    } else if (type == "user") {
      if (!init)
        put(R"({"type":"system","subtype":"init","model":"fake"})"
            "\n");
      init = true;
      std::string prompt;
      if (auto m = v.find("message"); m != v.end() && m->is_object())
        if (auto c = m->find("content"); c != m->end() && c->is_string()) prompt = *c;
      turn(prompt, n++);
    }
  }
  return 0;
}

// The node and its clients.

// A node of the built velna in a home of its own, with this program as its "claude".
class Rig {
 public:
  Rig() : home_("vb") {
    std::string bin = sys::Join({home_.Path(), "bin"});
    dir_ = sys::Join({home_.Path(), "work"});
    if (sys::MkdirAll(bin, 0700) || sys::MkdirAll(dir_, 0700)) abort();
    auto self = sys::Executable();
    if (!self || symlink(self->c_str(), (bin + "/claude").c_str()) != 0) abort();
    setenv("PATH", (bin + ":" + sys::Getenv("PATH")).c_str(), 1);
    setenv("VELNA_TC", "off", 1);
    // The node ends by itself should this program die.
    setenv("VELNA_E2E_PARENT", std::to_string(getpid()).c_str(), 1);
    for (const char* v : {"VELNA_NODE_SOCK", "VELNA_WORKSPACE", "CLAUDE_CONFIG_DIR"}) unsetenv(v);
    auto p = sys::Process::Start(sys::Cmd{.Args = {VELNA_BIN, "node", "serve"},
                                          .In = sys::Stdio::Discard(),
                                          .Out = sys::Stdio::Discard(),
                                          .Err = sys::Stdio::Discard()});
    if (!p) abort();
    node_ = std::move(*p);
    sock_ = sys::Join({home_.Path(), ".velna", "node.sock"});
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ctl_) {
      if (auto c = node::Dial(base::Context(), sock_)) {
        ctl_ = std::move(*c);
      } else if (std::chrono::steady_clock::now() > until) {
        abort();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~Rig() {
    (void)call("node.shutdown", json::object());
    ctl_.reset();
    node_->Wait();
  }

  json call(const std::string& method, const json& params) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    velna::json::Raw result;
    base::Error err = ctl_->c().Call(ctx, method, velna::json::Raw{params.dump()}, &result);
    cancel();
    if (err) return json{{"error", err.Text()}};
    return result.empty() ? json() : json::parse(result.text);
  }
  bool startThread() {
    auto info = call("threads.start", {{"id", "t"}, {"dir", dir_}, {"agent", "claude"}});
    return info.value("id", "") == "t";
  }
  // Resident memory of the node in bytes.
  double rss() {
    std::ifstream in("/proc/" + std::to_string(node_->Pid()) + "/status");
    std::string key;
    double kb = 0;
    while (in >> key) {
      if (key == "VmRSS:") {
        in >> kb;
        break;
      }
      in.ignore(1 << 12, '\n');
    }
    return kb * 1024;
  }
  const std::string& sock() const { return sock_; }

 private:
  testing::TempHome home_;
  std::string dir_, sock_;
  std::unique_ptr<sys::Process> node_;
  std::unique_ptr<node::Client> ctl_;
};

// A socket client subscribed to the thread, reading its notifications as raw lines.
class Subscriber {
 public:
  explicit Subscriber(const std::string& sock) {
    auto fd = sys::DialUnix(base::Context(), sock);
    if (!fd) abort();
    fd_ = std::move(*fd);
    if (sys::WriteAll(
            fd_.get(),
            R"({"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{"thread":"t"}})"
            "\n"))
      abort();
    // What came before the answer is the replay of earlier turns.
    while (readLine().find(R"("method":)") != std::string_view::npos) {
    }
  }

  struct Turn {
    int64_t events = 0;
    std::vector<int64_t> latencies;  // of the deltas that carry their write time, in ns
  };
  // Reads the notifications of one turn, up to its end.
  Turn follow() {
    Turn t;
    for (;;) {
      std::string_view l = readLine();
      if (l.empty()) return t;
      ++t.events;
      if (l.find(R"("turn_end")") != std::string_view::npos) return t;
      auto at = l.find(R"("kind":"delta")");
      if (at == std::string_view::npos) continue;
      auto text = l.find(R"("text":")", at);
      if (text == std::string_view::npos) continue;
      const char* p = l.data() + text + 8;
      int64_t sent = 0;
      auto [end, ec] = std::from_chars(p, l.data() + l.size(), sent);
      if (ec == std::errc() && end != p && *end == ' ') t.latencies.push_back(readAt_ - sent);
    }
  }

 private:
  // The next line; empty at the end of the stream.
  std::string_view readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string_view l(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        return l;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      size_t had = buf_.size();
      buf_.resize(had + (256 << 10));
      auto n = sys::Read(fd_.get(), buf_.data() + had, buf_.size() - had);
      readAt_ = monoNanos();
      buf_.resize(had + (n ? *n : 0));
      if (!n || *n == 0) return {};
    }
  }

  sys::Fd fd_;
  std::string buf_;
  size_t pos_ = 0;
  int64_t readAt_ = 0;
};

constexpr int kClients = 10;

struct Fixture {
  Rig rig;
  std::vector<std::unique_ptr<Subscriber>> subs;
  Fixture() {
    if (!rig.startThread()) abort();
    for (int i = 0; i < kClients; ++i) subs.push_back(std::make_unique<Subscriber>(rig.sock()));
  }
  // Sends the prompt and follows its turn on every client.
  std::vector<Subscriber::Turn> turn(const std::string& prompt) {
    std::vector<Subscriber::Turn> turns(subs.size());
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < subs.size(); ++i)
      readers.emplace_back([&, i] { turns[i] = subs[i]->follow(); });
    auto sent = rig.call("threads.send", {{"thread", "t"}, {"text", prompt}});
    if (sent.contains("error")) abort();
    readers.clear();
    return turns;
  }
};

// Made by the first benchmark that needs it; main ends it, and the node with it.
std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void BM_EventsToTenClients(benchmark::State& state) {
  auto& f = fixture();
  const int64_t deltas = state.range(0);
  int64_t events = 0;
  for (auto _ : state) {
    auto turns = f.turn("burst " + std::to_string(deltas));
    for (auto& t : turns)
      if (t.events != turns[0].events) state.SkipWithError("the clients saw different events");
    events += turns[0].events;
  }
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
  state.counters["notes/s"] =
      benchmark::Counter(double(events * kClients), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToTenClients)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Deltas 500 µs apart, so that each goes through on its own.
void BM_LineToNotification(benchmark::State& state) {
  auto& f = fixture();
  std::vector<int64_t> all;
  for (auto _ : state) {
    for (auto& t : f.turn("paced 2000 " + std::to_string(state.range(0))))
      all.insert(all.end(), t.latencies.begin(), t.latencies.end());
  }
  if (all.empty()) return state.SkipWithError("no latencies");
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return double(all[size_t(q * double(all.size() - 1))]) / 1e3; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["samples"] = double(all.size());
}
BENCHMARK(BM_LineToNotification)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_IdleNodeRSS(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (rig.call("node.ping", json::object()).contains("error")) state.SkipWithError("ping");
    state.counters["MiB"] = rig.rss() / (1 << 20);
  }
}
BENCHMARK(BM_IdleNodeRSS)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// A thread whose log is at its cap, followed by one client.
void BM_FullThreadNodeRSS(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.startThread()) return state.SkipWithError("start");
    Subscriber app(rig.sock());
    // 20000 messages of 6 events: the log is full, its older half without deltas.
    std::jthread reader([&] { app.follow(); });
    rig.call("threads.send", {{"thread", "t"}, {"text", "fill 20000"}});
    reader.join();
    state.counters["MiB"] = rig.rss() / (1 << 20);
    auto log = rig.call("threads.read", {{"thread", "t"}});
    state.counters["events"] = log.is_array() ? double(log.size()) : 0;
  }
}
BENCHMARK(BM_FullThreadNodeRSS)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace velna::bench

int main(int argc, char** argv) {
  std::string_view self(argv[0]);
  if (self.substr(self.rfind('/') + 1) == "claude") return velna::bench::agentMain();
  velna::sys::IgnoreSigpipe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  velna::bench::shared.reset();
  benchmark::Shutdown();
  return 0;
}

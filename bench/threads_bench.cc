// A whole node as the app meets it: the built velna serving its socket, one thread whose agent
// process writes stream-JSON lines, and 10 socket clients subscribed to the thread. It measures
// the events per second that reach every client (agent process → host → thread → sessions →
// sockets) beside the agent host's own fan-out and beside raw writes of the same notification
// lines to 10 readers, the time from an agent's line to a client's notification, and the node's
// resident memory when idle, per delta, when its thread holds a full log, and after clients that
// never read were cut off; and a burst far larger than a connection holds to a client that reads
// on and parses each line. Every client checks that it got each event whole, the numbered deltas
// in order and none missing.
//
// The agent is this program itself, linked into a temporary PATH as "claude": the node runs it
// as it runs Claude Code. It speaks the same lines as the built-in fake agent, without the fake
// agent's 20 ms pause after each delta (which would make the agent, not the node, the measure):
//   "burst N"    one message of N text deltas numbered "00000" on (5 bytes each, modulo 100000),
//                written as fast as the pipe takes them
//   "paced N US" N text deltas, one every US microseconds, each carrying its write time
//   "fill N"     N messages of a block, 4 deltas and the finished block each, written at once
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/host.h"
#include "base/context.h"
#include "claude/adapter.h"
#include "node/client.h"
#include "node/threads.h"
#include "node/transport.h"
#include "ratio_reporter.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/memory.h"
#include "sys/net.h"
#include "sys/process.h"
#include "sys/rlimit.h"
#include "sys/tcp.h"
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
// The text of the i-th delta of a burst: its number in 5 digits.
std::string numbered(int64_t i) { return fmt::format("{:05d}", i % 100000); }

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
    // Written in pieces as they are made, so that the host reads while the agent writes; each
    // line is the one template with its number put in, so that the agent costs little beside
    // the host that reads it.
    constexpr size_t kPiece = 64 << 10;
    const std::string line = delta("00000");
    const size_t digits = line.find("00000");
    std::string all = messageStart(id);
    all.reserve(kPiece + line.size());
    for (int64_t i = 0; i < count; ++i) {
      all += line;
      const std::string number = numbered(i);
      std::memcpy(all.data() + all.size() - line.size() + digits, number.data(), 5);
      if (all.size() >= kPiece) {
        put(all);
        all.clear();
      }
    }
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

// The MCP configuration the node gave, kept in the working folder for the endpoint's benchmark.
// As Claude Code takes it: JSON text, else the path of a file that holds it.
void keepMCPConfig(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--mcp-config") {
      std::string config = argv[i + 1];
      if (!config.starts_with("{")) {
        std::ifstream in(config);
        config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      std::ofstream("mcp.json.part") << config;
      std::rename("mcp.json.part", "mcp.json");
    }
}

int agentMain(int argc, char** argv) {
  keepMCPConfig(argc, argv);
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
  // With mcp, the agent is given the node's MCP endpoint.
  bool startThread(bool mcp = false) {
    json params = {{"id", "t"}, {"dir", dir_}, {"agent", "claude"}};
    if (mcp) params["mcp"] = true;
    auto info = call("threads.start", params);
    return info.value("id", "") == "t";
  }
  // Resident memory of the node in bytes.
  double rss() { return status("VmRSS:") * 1024; }
  // A number from the node's /proc status ("VmRSS:" and "VmHWM:" in KiB, "Threads:").
  double status(const std::string& what) {
    std::ifstream in("/proc/" + std::to_string(node_->Pid()) + "/status");
    std::string key;
    double v = 0;
    while (in >> key) {
      if (key == what) {
        in >> v;
        break;
      }
      in.ignore(1 << 12, '\n');
    }
    return v;
  }
  const std::string& dir() const { return dir_; }
  int pid() const { return node_->Pid(); }
  const std::string& sock() const { return sock_; }

 private:
  testing::TempHome home_;
  std::string dir_, sock_;
  std::unique_ptr<sys::Process> node_;
  std::unique_ptr<node::Client> ctl_;
};

// What a client saw of one turn.
struct clientTurn {
  int64_t events = 0, deltas = 0;
  bool whole = true;               // every delta numbered as the burst numbers them came, in order
  std::vector<int64_t> latencies;  // of the deltas that carry their write time, in ns
};
// How a client follows a turn.
struct clientHow {
  bool numbered = false;           // the turn is a burst: check its deltas' numbers
  bool parse = false;              // parse each line as a JSON value, as an app would
  std::string* capture = nullptr;  // the turn's lines, as they came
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
  // A reader of lines written straight to fd.
  explicit Subscriber(sys::Fd fd) : fd_(std::move(fd)) {}

  using Turn = clientTurn;
  using How = clientHow;
  // Reads the notifications of one turn, up to its end.
  Turn follow(How how = {}) {
    Turn t;
    for (;;) {
      std::string_view l = readLine();
      if (l.empty()) {
        t.whole = false;
        return t;
      }
      ++t.events;
      if (how.capture) how.capture->append(l.data(), l.size() + 1);
      if (how.parse) {
        auto v = json::parse(l, nullptr, false);
        if (v.is_discarded()) t.whole = false;
        benchmark::DoNotOptimize(v);
      }
      if (l.find(R"("turn_end")") != std::string_view::npos) return t;
      auto at = l.find(R"("kind":"delta")");
      if (at == std::string_view::npos) continue;
      auto text = l.find(R"("text":")", at);
      if (text == std::string_view::npos) continue;
      const char* p = l.data() + text + 8;
      int64_t sent = 0;
      auto [end, ec] = std::from_chars(p, l.data() + l.size(), sent);
      if (ec != std::errc() || end == p) continue;
      if (how.numbered) {
        // 5 digits and the closing quote, the next number after the last.
        if (end - p != 5 || *end != '"' || sent != t.deltas % 100000) t.whole = false;
        ++t.deltas;
      } else if (*end == ' ') {
        t.latencies.push_back(readAt_ - sent);
      }
    }
  }

 private:
  // The next line, without its "\n"; empty at the end of the stream.
  std::string_view readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string_view l(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        return l;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      // Read straight into the buffer's spare room: zeroing it first would cost this client
      // more than the node's write.
      // (The size this library's resize_and_overwrite passes is its capacity, not the one asked
      // for: the read goes after what the buffer had.)
      bool more = false;
      const size_t had = buf_.size();
      buf_.resize_and_overwrite(had + (256 << 10), [&](char* p, size_t) {
        auto n = sys::Read(fd_.get(), p + had, 256 << 10);
        more = n && *n > 0;
        return had + (more ? *n : 0);
      });
      readAt_ = monoNanos();
      if (!more) return {};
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
  std::vector<Subscriber::Turn> turn(const std::string& prompt, Subscriber::How how = {}) {
    std::vector<Subscriber::Turn> turns(subs.size());
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < subs.size(); ++i)
      readers.emplace_back([&, i, how]() mutable {
        if (i > 0) how.capture = nullptr;
        turns[i] = subs[i]->follow(how);
      });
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

constexpr int64_t kBurst = 20000;
std::string burst() { return "burst " + std::to_string(kBurst); }

// Each client must have had every delta of the burst, in order, and the same events as the others.
const char* burstError(const std::vector<Subscriber::Turn>& turns) {
  for (auto& t : turns) {
    if (!t.whole || t.deltas != kBurst) return "a client missed deltas or got them out of order";
    if (t.events != turns[0].events) return "the clients saw different events";
  }
  return nullptr;
}

// Each repetition is shown: the figures at the end give the median of them and their range.
benchmark::internal::Benchmark* fanOut(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
}

void BM_EventsToTenClients(benchmark::State& state) {
  auto& f = fixture();
  int64_t events = 0;
  for (auto _ : state) {
    auto turns = f.turn(burst(), {.numbered = true});
    if (auto err = burstError(turns)) {
      state.SkipWithError(err);
      break;
    }
    events += turns[0].events;
  }
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
  state.counters["notes/s"] =
      benchmark::Counter(double(events * kClients), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToTenClients)->Apply([](auto* b) { fanOut(b); });

// The baseline of the two fan-outs: the notification lines of one burst as the node sent them,
// written straight to 10 socket readers that read and check them as the node's clients do, by
// one writer per socket in pieces as large as the node's writes.
void BM_RawToTenClients(benchmark::State& state) {
  std::string lines;
  auto& f = fixture();
  if (auto err = burstError(f.turn(burst(), {.numbered = true, .capture = &lines})))
    return state.SkipWithError(err);
  int64_t events = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Subscriber>> readers;
    std::vector<sys::Fd> ends;
    for (int i = 0; i < kClients; ++i) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
      readers.push_back(std::make_unique<Subscriber>(sys::Fd(fds[0])));
      ends.emplace_back(fds[1]);
    }
    std::vector<Subscriber::Turn> turns(kClients);
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kClients; ++i) {
        tasks.emplace_back([&, i] { turns[i] = readers[i]->follow({.numbered = true}); });
        tasks.emplace_back([&, i] {
          constexpr size_t kPiece = 256 << 10;
          for (size_t at = 0; at < lines.size(); at += kPiece)
            if (sys::WriteAll(ends[i].get(), std::string_view(lines).substr(at, kPiece))) return;
        });
      }
    }
    if (auto err = burstError(turns)) {
      state.SkipWithError(err);
      break;
    }
    events += turns[0].events;
  }
  state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawToTenClients)->Apply([](auto* b) { fanOut(b); });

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

// The agent host alone, as the node's first stage: the same agent, the same burst and its records
// fanned out to 10 subscribers, in the same run as BM_EventsToTenClients (whose events/s over
// this one's is the node's share of what its host reaches). Each subscriber checks the deltas'
// numbers as a client does.
void BM_HostToTenSubscribers(benchmark::State& state) {
  auto& f = fixture();  // the agent on PATH
  auto host = agent::Host::Start(std::make_shared<claude::Adapter>(), "",
                                 agent::Spec{.ID = "host", .Dir = f.rig.dir()}, node::kMaxLog);
  if (!host) return state.SkipWithError(host.error().Text().c_str());
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  std::vector<Subscriber::Turn> turns(kClients);
  std::vector<std::function<void()>> cancels;
  for (int i = 0; i < kClients; ++i)
    cancels.push_back((*host)->Subscribe(1, [&, i](const agent::RecPtr& r) {
      Subscriber::Turn& t = turns[i];
      ++t.events;
      if (r->Event.Kind == model::kind::Delta) {
        if (r->Event.Text != numbered(t.deltas)) t.whole = false;
        ++t.deltas;
      }
      if (r->Event.TurnEnd) {
        std::lock_guard lock(mu);
        ++ended;
        cv.notify_all();
      }
    }));
  int64_t counted = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      for (auto& t : turns) t = {};
    }
    if ((*host)->Input({.Kind = "send", .Text = burst()})) state.SkipWithError("input");
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return ended == kClients; })) {
      state.SkipWithError("no turn end");
      break;
    }
    ended = 0;
    if (auto err = burstError(turns)) {
      state.SkipWithError(err);
      break;
    }
    counted += turns[0].events;
  }
  state.counters["events/s"] = benchmark::Counter(double(counted), benchmark::Counter::kIsRate);
  (*host)->Stop();
  for (auto& c : cancels) c();
  (*host)->Done().Wait();
}
BENCHMARK(BM_HostToTenSubscribers)->Apply([](auto* b) { fanOut(b); });

// One turn of the thread, followed to its end by the client.
void followTurn(Rig& rig, Subscriber& app, const std::string& prompt, Subscriber::How how = {}) {
  std::jthread reader([&] { app.follow(how); });
  rig.call("threads.send", {{"thread", "t"}, {"text", prompt}});
}

// The node's memory per 5-byte delta beyond its text: a thread's log grown by a burst that stays
// below the log's cap, followed by a client that reads as fast as it can (0) or one that parses
// each line as it reads it (1), which the node has to wait for.
void BM_DeltaRecordBytes(benchmark::State& state) {
  constexpr int64_t kDeltas = 19000;
  const bool parse = state.range(0) == 1;
  for (auto _ : state) {
    Rig rig;
    if (!rig.startThread()) return state.SkipWithError("start");
    Subscriber app(rig.sock());
    followTurn(rig, app, "burst 100", {.parse = parse});
    double before = rig.rss();
    followTurn(rig, app, "burst " + std::to_string(kDeltas), {.parse = parse});
    state.counters["B/record"] = (rig.rss() - before) / kDeltas - 5;
  }
}
BENCHMARK(BM_DeltaRecordBytes)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A subscriber that joins after a burst of deltas: the replay of what is kept, from the agent
// host alone (a burst of 20,000) and from a whole node to a socket client (a burst that stays
// below the thread's log cap).
void BM_ReplayDeltas(benchmark::State& state) {
  constexpr int64_t kHostDeltas = 20000, kNodeDeltas = 19950;
  auto& f = fixture();  // the agent on PATH
  for (auto _ : state) {
    auto host = agent::Host::Start(std::make_shared<claude::Adapter>(), "",
                                   agent::Spec{.ID = "replay", .Dir = f.rig.dir()});
    if (!host) return state.SkipWithError(host.error().Text().c_str());
    base::Signal ended;
    auto follow = (*host)->Subscribe(1, [&](const agent::RecPtr& r) {
      if (r->Event.TurnEnd) ended.Set();
    });
    if ((*host)->Input({.Kind = "send", .Text = "burst " + std::to_string(kHostDeltas)}) ||
        !ended.WaitFor(60s))
      return state.SkipWithError("no turn end");
    int64_t replayed = 0;
    auto start = std::chrono::steady_clock::now();
    auto late = (*host)->Subscribe(1, [&](const agent::RecPtr& r) {
      benchmark::DoNotOptimize(r->Event.Text.data());
      ++replayed;
    });
    state.counters["host_ms"] = msSince(start);
    state.counters["host_records"] = double(replayed);
    late();
    follow();
    (*host)->Stop();
    (*host)->Done().Wait();

    Rig rig;
    if (!rig.startThread()) return state.SkipWithError("start");
    Subscriber app(rig.sock());
    followTurn(rig, app, "burst " + std::to_string(kNodeDeltas));
    start = std::chrono::steady_clock::now();
    Subscriber joined(rig.sock());  // returns once the replay is read
    state.counters["node_ms"] = msSince(start);
  }
}
BENCHMARK(BM_ReplayDeltas)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// A burst of 200,000 deltas, far more than a connection holds, to one client that reads on and
// parses each line as an app does: it gets every delta, in order, however far it falls behind.
void BM_BurstToParsingClient(benchmark::State& state) {
  constexpr int64_t kDeltas = 200000;
  for (auto _ : state) {
    Rig rig;
    if (!rig.startThread()) return state.SkipWithError("start");
    Subscriber app(rig.sock());
    Subscriber::Turn t;
    const auto start = std::chrono::steady_clock::now();
    {
      std::jthread reader([&] { t = app.follow({.numbered = true, .parse = true}); });
      rig.call("threads.send", {{"thread", "t"}, {"text", "burst " + std::to_string(kDeltas)}});
    }
    const double ms = msSince(start);
    if (!t.whole || t.deltas != kDeltas)
      return state.SkipWithError("the client was cut off, missed deltas or got them out of order");
    state.counters["ms"] = ms;
    state.counters["events/s"] = double(t.events) / ms * 1e3;
  }
}
BENCHMARK(BM_BurstToParsingClient)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// A client that subscribes to the thread and never reads.
sys::Fd silentSubscriber(const std::string& sock) {
  auto fd = sys::DialUnix(base::Context(), sock);
  if (!fd || sys::WriteAll(
                 fd->get(),
                 R"({"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{"thread":"t"}})"
                 "\n"))
    abort();
  return std::move(*fd);
}

// Whether the node ends the connection within the limit: it shuts its side down.
bool endedByNode(int fd, base::Duration limit) {
  pollfd p{.fd = fd, .events = POLLRDHUP};
  return ::poll(&p, 1, static_cast<int>(limit / 1ms)) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

// The node's resident memory 5 s after each of three bursts of 40,000 deltas that one client
// reads whole; with silent, 10 more clients subscribe before each burst, never read, are cut off
// and close. Empty, with the reason in err, when something went wrong.
std::vector<double> burstsRSS(bool silent, std::string& err) {
  constexpr int64_t kDeltas = 40000;
  constexpr int kSilent = 10;
  Rig rig;
  if (!rig.startThread()) return err = "start", std::vector<double>{};
  Subscriber app(rig.sock());
  std::vector<double> out;
  for (int b = 0; b < 3; ++b) {
    std::vector<sys::Fd> quiet;
    if (silent)
      for (int i = 0; i < kSilent; ++i) quiet.push_back(silentSubscriber(rig.sock()));
    Subscriber::Turn t;
    {
      std::jthread reader([&] { t = app.follow({.numbered = true}); });
      rig.call("threads.send", {{"thread", "t"}, {"text", "burst " + std::to_string(kDeltas)}});
    }
    if (!t.whole || t.deltas != kDeltas)
      return err = "the reading client missed deltas or got them out of order", out;
    for (auto& q : quiet)
      if (!endedByNode(q.get(), 60s)) return err = "a client that never read was not cut off", out;
    quiet.clear();
    std::this_thread::sleep_for(5s);
    out.push_back(rig.rss());
  }
  return out;
}

// What 10 clients that never read leave behind once they are cut off: the node's memory after
// three bursts with them beside the same bursts without them (goal: within 10 MiB), and how much
// it grew from the first burst to the third, with them and without.
void BM_CutOffReadersRSS(benchmark::State& state) {
  for (auto _ : state) {
    std::string err;
    auto without = burstsRSS(false, err);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    auto with = burstsRSS(true, err);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    constexpr double kMiB = 1 << 20;
    state.counters["without_MiB"] = without.back() / kMiB;
    state.counters["with_MiB"] = with.back() / kMiB;
    state.counters["above_MiB"] = (with.back() - without.back()) / kMiB;
    state.counters["grew_MiB"] = (with.back() - with.front()) / kMiB;
    state.counters["grew_without_MiB"] = (without.back() - without.front()) / kMiB;
  }
}
BENCHMARK(BM_CutOffReadersRSS)->Iterations(1)->Repetitions(1);

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"node.ping"})"
                          "\n";

// Reads up to a line's end, waiting at most the limit for each read; false at the end or the limit.
bool answered(int fd, base::Duration limit = 10s) {
  char buf[4096];
  for (;;) {
    if (!sys::WaitReadable(fd, limit)) return false;
    auto n = sys::Read(fd, buf, sizeof buf);
    if (!n || *n == 0) return false;
    if (std::string_view(buf, *n).find('\n') != std::string_view::npos) return true;
  }
}

// 10,000 connections that send nothing: how many the node holds (each answers a ping after all
// are made), its memory and threads then, and the time a new connection's ping takes.
void BM_TenThousandIdle(benchmark::State& state) {
  constexpr int kConns = 10000;
  for (auto _ : state) {
    Rig rig;
    std::vector<sys::Fd> conns;
    for (int i = 0; i < kConns; ++i) {
      auto fd = sys::DialUnix(base::Context(), rig.sock());
      if (!fd) break;
      conns.push_back(std::move(*fd));
    }
    int held = 0;
    for (auto& c : conns) (void)sys::WriteAll(c.get(), kPing);
    for (auto& c : conns) held += answered(c.get());
    state.counters["held"] = held;
    state.counters["MiB"] = rig.rss() / (1 << 20);
    state.counters["threads"] = rig.status("Threads:");
    state.counters["node_fds"] = double(sys::ReadDir("/proc/" + std::to_string(rig.pid()) + "/fd")
                                            .value_or(std::vector<std::string>{})
                                            .size());
    // A new connection's ping, dial included; -1 when it is not answered.
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto fd = sys::DialUnix(base::Context(), rig.sock());
      bool ok = fd && !sys::WriteAll(fd->get(), kPing) && answered(fd->get());
      ms.push_back(
          ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count()
             : -1);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["new_ping_ms"] = ms[ms.size() / 2];
  }
}
BENCHMARK(BM_TenThousandIdle)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// 1 GiB of lines that are not JSON, 1 MiB each, on 8 connections at once: the idle node's
// memory afterwards beside its memory at start.
void BM_BadLinesRSS(benchmark::State& state) {
  constexpr int kConns = 8;
  constexpr int64_t kEach = (int64_t(1) << 30) / kConns;
  const std::string line = std::string((1 << 20) - 1, 'x') + "\n";
  for (auto _ : state) {
    Rig rig;
    if (rig.call("node.ping", json::object()).contains("error")) return state.SkipWithError("ping");
    double start = rig.rss();
    std::atomic<int64_t> sent = 0;
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kConns; ++i)
        clients.emplace_back([&] {
          // The replies (one short error a line) fit the socket's buffer; read at the end.
          int64_t mine = 0;
          for (int tries = 0; mine < kEach && tries < 100; ++tries) {
            auto fd = sys::DialUnix(base::Context(), rig.sock());
            if (!fd) continue;
            while (mine < kEach && !sys::WriteAll(fd->get(), line)) mine += int64_t(line.size());
            (void)sys::ShutdownWrite(fd->get());
            while (answered(fd->get())) {
            }
          }
          sent += mine;
        });
    }
    if (rig.call("node.ping", json::object()).contains("error")) return state.SkipWithError("ping");
    double after = rig.rss();
    state.counters["GiB_sent"] = double(sent) / (1 << 30);
    state.counters["start_MiB"] = start / (1 << 20);
    state.counters["after_MiB"] = after / (1 << 20);
    state.counters["after/start"] = after / start;
  }
}
BENCHMARK(BM_BadLinesRSS)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// The port of the thread's MCP endpoint, from the configuration its agent was given.
int mcpPort(const std::string& dir) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(dir + "/mcp.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto at = text.find("127.0.0.1:"); at != std::string::npos)
      return std::atoi(&text[at + 10]);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The MCP endpoint without a token: 3,000 idle connections, then 120 request heads of 1 MiB in
// 5-byte fields at once. The node's threads idle, with the 3,000 and at their peak; its peak
// memory above idle; and its idle memory afterwards beside before.
void BM_MCPHeads(benchmark::State& state) {
  constexpr int kIdle = 3000, kHeads = 120;
  std::string head = "POST /mcp/t HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (head.size() < (1 << 20)) head += "a: b\r\n";
  head += "\r\n";
  for (auto _ : state) {
    Rig rig;
    if (!rig.startThread(true)) return state.SkipWithError("start");
    int port = mcpPort(rig.dir());
    if (!port) return state.SkipWithError("no MCP endpoint");
    double idle = rig.rss(), idleThreads = rig.status("Threads:");
    std::vector<sys::Fd> held;
    for (int i = 0; i < kIdle; ++i)
      if (auto fd = sys::DialLoopback(port, 5s)) held.push_back(std::move(*fd));
    std::atomic<bool> done = false;
    double peakThreads = rig.status("Threads:");
    const double heldThreads = peakThreads;
    std::jthread sampler([&] {
      while (!done) {
        peakThreads = std::max(peakThreads, rig.status("Threads:"));
        std::this_thread::sleep_for(2ms);
      }
    });
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < kHeads; ++i)
        senders.emplace_back([&] {
          auto fd = sys::DialLoopback(port, 5s);
          if (!fd) return;
          (void)sys::SendAll(fd->get(), head);
          while (answered(fd->get())) {
          }
        });
    }
    done = true;
    sampler.join();
    held.clear();
    if (rig.call("node.ping", json::object()).contains("error")) return state.SkipWithError("ping");
    state.counters["threads_idle"] = idleThreads;
    state.counters["threads_3000"] = heldThreads;
    state.counters["threads_peak"] = peakThreads;
    state.counters["peak_above_MiB"] = (rig.status("VmHWM:") * 1024 - idle) / (1 << 20);
    state.counters["idle_MiB"] = idle / (1 << 20);
    state.counters["after/idle"] = rig.rss() / idle;
  }
}
BENCHMARK(BM_MCPHeads)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace velna::bench

int main(int argc, char** argv) {
  std::string_view self(argv[0]);
  if (self.substr(self.rfind('/') + 1) == "claude") return velna::bench::agentMain(argc, argv);
  velna::sys::IgnoreSigpipe();
  velna::sys::RaiseNofile();  // the client side of 10,000 connections
  // The agent host runs here with the allocator set as the node sets it.
  velna::sys::TuneAllocator();
  benchmark::Initialize(&argc, argv);
  // The fan-outs' events per second as shares of each other.
  velna::bench::RatioReporter reporter(
      {{"BM_EventsToTenClients", "BM_HostToTenSubscribers",
        "a whole node to 10 clients, of its host's own fan-out (goal 0.8)"},
       {"BM_HostToTenSubscribers", "BM_RawToTenClients",
        "the host's fan-out to 10 subscribers, of raw writes to 10 readers (goal 0.4)"},
       {"BM_EventsToTenClients", "BM_RawToTenClients",
        "a whole node to 10 clients, of raw writes to 10 readers (goal 0.3)"}},
      {.counter = "events/s", .scale = 1e3, .unit = "k events/s"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  velna::bench::shared.reset();
  benchmark::Shutdown();
  return 0;
}

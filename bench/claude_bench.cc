// Transcript paging and indexing on generated transcripts of 16, 64 and 256 MiB: the index build
// beside a plain sequential read of the same file (the limit), and the last page and a page from
// the middle with and without an index. "read_bytes" is what the call read from the file; it
// should stay near the 4 MiB window whatever the file's size. bigResults: the last page of a
// transcript whose every turn holds a 1 MiB tool result beside one without such results, with
// and without the program's allocator settings; "vs_small" is the ratio of their times.
// deltaLines: the live codec's reading of streamed text deltas, the quick way beside the general
// one; hostDeltas: those lines through the agent host to a subscriber.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "agent/host.h"
#include "claude/adapter.h"
#include "claude/codec.h"
#include "claude/transcript.h"
#include "sys/files.h"
#include "sys/memory.h"

namespace velna::claude {
namespace {

constexpr int64_t kMiB = 1 << 20;

std::string& benchDir() {
  static std::string dir;
  return dir;
}

// Lines shaped as Claude Code writes them: the common keys first, then the type and message.
class generator {
 public:
  // bigTurns: every turn's first tool result is 1 MiB; else one in a hundred is.
  explicit generator(bool bigTurns = false) : bigTurns_(bigTurns) {}
  std::string prompt() {
    return line("user", fmt::format(R"({{"role":"user","content":"{}"}})", text(200, 2000)));
  }
  std::string assistant(size_t size) {
    return line("assistant",
                fmt::format(R"({{"id":"msg_{}","type":"message","role":"assistant",)"
                            R"("model":"claude-x","content":[{{"type":"text","text":"{}"}}],)"
                            R"("usage":{{"input_tokens":12,"output_tokens":340}}}})",
                            n_, text(size, size)));
  }
  std::string toolUse() {
    return line("assistant",
                fmt::format(R"({{"id":"msg_{}","type":"message","role":"assistant",)"
                            R"("model":"claude-x","content":[{{"type":"tool_use","id":"toolu_{}",)"
                            R"("name":"Bash","input":{{"command":"{}"}}}}]}})",
                            n_, n_, text(40, 400)));
  }
  std::string toolResult(size_t size) {
    return line("user", fmt::format(R"({{"role":"user","content":[{{"tool_use_id":"toolu_{}",)"
                                    R"("type":"tool_result","content":"{}","is_error":false}}]}})",
                                    n_, text(size, size)));
  }
  // One turn: a prompt, then tool calls with their results and the agent's text; now and then a
  // result or a message of a whole MiB.
  std::string turn() {
    std::string t = prompt();
    int calls = pick(2, 12);
    for (int i = 0; i < calls; i++) {
      t += toolUse();
      // Both draws are made in both kinds, so two generators give the same turns.
      bool rare = pick(0, 99) == 0;
      size_t size = static_cast<size_t>(pick(500, 20000));
      bool big = bigTurns_ ? i == 0 : rare;
      t += toolResult(big ? kMiB : size);
      t += assistant(pick(1000, 6000));
    }
    return t;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string text(size_t lo, size_t hi) {
    static const std::string words =
        "the quick brown fox jumps over the lazy dog while the build runs and the tests pass ";
    size_t n = static_cast<size_t>(pick(static_cast<int>(lo), static_cast<int>(hi)));
    std::string s;
    s.reserve(n);
    while (s.size() < n) s += words;
    s.resize(n);
    return s;
  }
  std::string line(std::string_view type, const std::string& message) {
    ++n_;
    return fmt::format(
        R"({{"parentUuid":"p-{}","isSidechain":false,"userType":"external","cwd":"/home/u/proj",)"
        R"("sessionId":"5d1c0b7e","version":"2.0.0","gitBranch":"main","type":"{}",)"
        R"("message":{},"uuid":"u-{}","timestamp":"2025-01-01T00:00:00.000Z"}})"
        "\n",
        n_ - 1, type, message, n_);
  }
  bool bigTurns_;
  std::mt19937 rng_{42};
  int64_t n_ = 0;
};

// The transcript of the given size (at least), generated once; its indexed twin is a symbolic
// link, so the index cache, which goes by path, serves one name and not the other.
struct transcript {
  std::string path, linked;
  int64_t size = 0;
};
const transcript& transcriptOf(int64_t mib) {
  static std::map<int64_t, transcript> made;
  auto& t = made[mib];
  if (!t.path.empty()) return t;
  t.path = sys::Join({benchDir(), fmt::format("t{}.jsonl", mib)});
  t.linked = sys::Join({benchDir(), fmt::format("t{}-indexed.jsonl", mib)});
  std::ofstream out(t.path, std::ios::binary);
  generator g;
  while (t.size < mib * kMiB) {
    std::string turn = g.turn();
    out << turn;
    t.size += static_cast<int64_t>(turn.size());
  }
  out.close();
  std::filesystem::create_symlink(t.path, t.linked);
  if (!BuildIndex(t.linked)) abort();
  return t;
}

// Bytes this process has read, by any means.
int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

void plainRead(benchmark::State& state) {
  const auto& t = transcriptOf(state.range(0));
  std::string buf(kIndexBuffer, '\0');
  for (auto _ : state) {
    int fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t total = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += n;
    close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * t.size);
}

void buildIndex(benchmark::State& state) {
  const auto& t = transcriptOf(state.range(0));
  size_t users = 0;
  for (auto _ : state) {
    auto idx = BuildIndex(t.linked);
    if (!idx) state.SkipWithError("index failed");
    users = (*idx)->starts.size();
  }
  state.SetBytesProcessed(state.iterations() * t.size);
  state.counters["user_lines"] = static_cast<double>(users);
}

// A page ending at the middle of the file (range 1 = 1), or the last page; from the indexed name
// when range 2 is 1.
void page(benchmark::State& state) {
  const auto& t = transcriptOf(state.range(0));
  bool middle = state.range(1) == 1, indexed = state.range(2) == 1;
  const std::string& path = indexed ? t.linked : t.path;
  if (Indexed(path) != indexed) state.SkipWithError("index state is not as asked");
  int64_t read = 0, span = 0;
  size_t events = 0;
  for (auto _ : state) {
    int64_t before = bytesRead();
    TranscriptPage p;
    if (middle) {
      p = ReadPage(path, "/home/u/proj", t.size / 2, kPagePrompts);
    } else {
      p = std::move(ReadLast(path, "/home/u/proj", kPagePrompts).Page);
    }
    read += bytesRead() - before;
    if (p.Err) state.SkipWithError(p.Err.Text().c_str());
    span = p.End - p.Start;
    events = p.Events.size();
  }
  state.counters["read_bytes"] =
      benchmark::Counter(static_cast<double>(read) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["page_bytes"] = benchmark::Counter(
      static_cast<double>(span), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["events"] = static_cast<double>(events);
}

// Only finding the page's bounds (line end and start), without decoding: the paging's own cost.
void pageStart(benchmark::State& state) {
  const auto& t = transcriptOf(state.range(0));
  bool middle = state.range(1) == 1, indexed = state.range(2) == 1;
  const std::string& path = indexed ? t.linked : t.path;
  int64_t read = 0, span = 0;
  for (auto _ : state) {
    int64_t before = bytesRead();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto end = lineEnd(fd, middle ? t.size / 2 : t.size);
    int64_t start = 0;
    if (auto idx = cachedIndex(path, fd, sys::StatFile(fd, path).value_or(sys::FileStat{}))) {
      start = startBefore(*idx, *end, kPagePrompts);
    } else {
      start = scanBack(fd, *end, kPagePrompts).value_or(-1);
    }
    close(fd);
    read += bytesRead() - before;
    span = *end - start;
  }
  state.counters["read_bytes"] =
      benchmark::Counter(static_cast<double>(read) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["page_bytes"] = benchmark::Counter(
      static_cast<double>(span), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

// Only the line assembly of a last page (read through the 64 KiB buffer, lines handed out
// whole), without decoding.
void pageLines(benchmark::State& state) {
  const auto& t = transcriptOf(state.range(0));
  int fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t end = *lineEnd(fd, t.size), start = *scanBack(fd, end, kPagePrompts);
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    readLines(fd, start, end, [&](std::string_view) { ++lines; });
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * (end - start));
  state.counters["lines"] = static_cast<double>(lines);
}

// A transcript of 16 MiB whose every turn holds a 1 MiB tool result (1), and the same turns less
// those results (0), so that the two pages compare the same work.
const std::string& resultsTranscript(bool big) {
  static std::string paths[2];
  if (paths[big].empty()) {
    paths[1] = sys::Join({benchDir(), "big-results.jsonl"});
    paths[0] = sys::Join({benchDir(), "small-results.jsonl"});
    std::ofstream bigOut(paths[1], std::ios::binary), smallOut(paths[0], std::ios::binary);
    generator g(true);
    for (int64_t size = 0; size < 16 * kMiB;) {
      std::string turn = g.turn();
      bigOut << turn;
      size += static_cast<int64_t>(turn.size());
      for (size_t s = 0, nl; (nl = turn.find('\n', s)) != std::string::npos; s = nl + 1) {
        if (nl - s < kMiB)
          smallOut.write(turn.data() + s, static_cast<std::streamsize>(nl + 1 - s));
      }
    }
  }
  return paths[big];
}

// The generator's two kinds differ only in which results are 1 MiB: their prompts and tool
// calls come from the same draws.
bool sameDraws() {
  generator a(true), b(false);
  auto shape = [](const std::string& turn) {
    std::string kept;
    for (size_t s = 0, nl; (nl = turn.find('\n', s)) != std::string::npos; s = nl + 1) {
      std::string_view line(turn.data() + s, nl - s);
      if (line.find("tool_result") == std::string_view::npos) kept.append(line).push_back('\n');
    }
    return kept;
  };
  for (int i = 0; i < 50; i++)
    if (shape(a.turn()) != shape(b.turn())) return false;
  return true;
}

// The memory this process holds now, in MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * sysconf(_SC_PAGESIZE)) / kMiB;
}

// The last page of a transcript with 1 MiB results (big 1) or without (big 0), with glibc's own
// allocator settings (tuned 0, run first) or those the program sets at start (tuned 1, which
// the benchmarks after these run with too). "rss_mib" is what the process holds once the pages
// are freed: the memory the settings keep for reuse.
void bigResults(benchmark::State& state) {
  const std::string& path = resultsTranscript(state.range(0) == 1);
  if (state.range(1) == 1) sys::TuneAllocator();
  int64_t span = 0;
  size_t events = 0;
  for (auto _ : state) {
    auto p = ReadLast(path, "/home/u/proj", kPagePrompts);
    if (p.Page.Err) state.SkipWithError(p.Page.Err.Text().c_str());
    span = p.Page.End - p.Page.Start;
    events = p.Page.Events.size();
  }
  state.counters["page_bytes"] = benchmark::Counter(
      static_cast<double>(span), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["events"] = static_cast<double>(events);
  state.counters["rss_mib"] = residentMiB();
}

// Adds to a page with 1 MiB results its time over the page without them, same settings.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (auto& r : out) {
      if (r.run_name.function_name != "bigResults" || r.run_type != Run::RT_Iteration) continue;
      const std::string& args = r.run_name.args;  // "big:B/tuned:T"
      std::string tuned = args.substr(args.find('/'));
      double t = r.GetAdjustedRealTime();
      if (args.starts_with("big:0")) {
        small_[tuned] = t;
      } else if (small_[tuned] > 0) {
        r.counters["vs_small"] = benchmark::Counter(t / small_[tuned]);
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  std::map<std::string, double> small_;
};

// A line as Claude Code writes it while it streams: the event, then the session's keys.
std::string streamLine(std::string_view event) {
  return fmt::format(R"({{"type":"stream_event","event":{},"session_id":)"
                     R"("5d1c0b7e-1f0a-4c2e-9b7d-3a6f0e2d8c41","parent_tool_use_id":null,)"
                     R"("uuid":"0b9e4c1a-77d2-4f38-a5e6-9c1d2b3f4a50"}})",
                     event);
}
// The texts of the deltas in turn, as JSON writes them and as they read.
const std::string kWords[] = {"The",      " quick",        " brown", " fox", " jumps",
                              " over\\n", " the \\\\lazy", " dog",   "."};
const std::string kTexts[] = {"The",     " quick",      " brown", " fox", " jumps",
                              " over\n", " the \\lazy", " dog",   "."};
std::string textDelta(size_t i) {
  return streamLine(fmt::format(
      R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
      kWords[i % std::size(kWords)]));
}
// Whether the i-th delta's event reads as it was written.
bool deltaOf(size_t i, const model::Event& ev) {
  return ev.Kind == model::kind::Delta && ev.Text == kTexts[i % std::size(kTexts)];
}
const std::string kMessageStart =
    streamLine(R"({"type":"message_start","message":{"id":"msg_01","model":"claude-x"}})");

// The lines Claude Code writes while it streams a message's text: a delta each, with the keys it
// writes beside it. general:1 reads them as any other line is read, the line record first and
// then the parser: the baseline of the quick way the codec's Parse takes for them.
void deltaLines(benchmark::State& state) {
  const bool general = state.range(0) == 1;
  codec c("/home/u/proj");
  c.Parse(kMessageStart);
  std::vector<std::string> lines;
  for (size_t i = 0; i < 1000; ++i) lines.push_back(textDelta(i));
  int64_t events = 0, wrong = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < lines.size(); ++i) {
      auto got = general ? c.p.feed(*decodeLine(lines[i])) : c.Parse(lines[i]).Events;
      events += static_cast<int64_t>(got.size());
      if (got.size() != 1 || !deltaOf(i, got[0])) ++wrong;
    }
  }
  if (wrong || events != state.iterations() * static_cast<int64_t>(lines.size()))
    state.SkipWithError("a delta went missing or came changed");
  state.SetItemsProcessed(events);
}

int64_t cpuNanos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// The same lines through the agent host, from the agent's pipe to one subscriber: a message of
// 20,000 text deltas and its end, which a shell playing the agent writes from a file for each
// message it is sent. cpu_ns/event is the CPU time this process (the host's reader and the
// subscriber) spends per event, which the machine's other work changes less than the rate.
void hostDeltas(benchmark::State& state) {
  constexpr size_t kDeltas = 20000;
  const std::string burst = sys::Join({benchDir(), "burst.jsonl"});
  {
    std::ofstream out(burst, std::ios::binary);
    out << kMessageStart << "\n"
        << streamLine(R"({"type":"content_block_start","index":0,"content_block":)"
                      R"({"type":"text","text":""}})")
        << "\n";
    for (size_t i = 0; i < kDeltas; ++i) out << textDelta(i) << "\n";
    out << R"({"type":"result","subtype":"success","result":"done","total_cost_usd":1})"
        << "\n";
  }
  const std::string agent = "while IFS= read -r l; do case \"$l\" in *'\"type\":\"user\"'*) cat '" +
                            burst + "';; esac; done";
  auto host = agent::Host::Start(
      std::make_shared<Adapter>(), "",
      agent::Spec{.ID = "bench", .Dir = benchDir(), .Command = {"/bin/sh", "-c", agent, "claude"}});
  if (!host) return state.SkipWithError(host.error().Text().c_str());
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int64_t> events = 0, deltas = 0;
  int64_t ends = 0;
  // The subscriber's own: where in its message the next delta is, and any that came changed,
  // out of order, or with a message short of its deltas.
  size_t at = 0;
  std::atomic<int64_t> wrong = 0;
  auto cancel = (*host)->Subscribe(1, [&](const agent::RecPtr& r) {
    events.fetch_add(1, std::memory_order_relaxed);
    if (r->Event.Kind == model::kind::Delta) {
      deltas.fetch_add(1, std::memory_order_relaxed);
      if (!deltaOf(at++, r->Event)) ++wrong;
    }
    if (r->Event.TurnEnd) {
      if (at != kDeltas) ++wrong;
      at = 0;
      std::lock_guard lock(mu);
      ++ends;
      cv.notify_all();
    }
  });
  int64_t turns = 0;
  auto turn = [&] {
    if ((*host)->Input({.Kind = "send", .ID = fmt::format("m{}", turns), .Text = "go"}))
      return false;
    std::unique_lock lock(mu);
    const int64_t want = ++turns;
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ends >= want; });
  };
  // The kept records are filled first: the timed turns see a session in its steady state, where
  // each record replaces an old one.
  for (size_t i = 0; i < 2 * agent::Host::kMaxRecords / kDeltas + 1; ++i)
    if (!turn()) return state.SkipWithError("no turn end");
  const int64_t filled = events.load();
  int64_t cpu = 0;
  for (auto _ : state) {
    int64_t before = cpuNanos();
    if (!turn()) {
      state.SkipWithError("no turn end");
      break;
    }
    cpu += cpuNanos() - before;
  }
  if (wrong || deltas != turns * static_cast<int64_t>(kDeltas))
    state.SkipWithError("a delta went missing or came changed");
  const double n = static_cast<double>(events.load() - filled);
  state.counters["events/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["cpu_ns/event"] = static_cast<double>(cpu) / n;
  (*host)->Stop();
  cancel();
  (*host)->Done().Wait();
}

BENCHMARK(deltaLines)->ArgName("general")->Arg(0)->Arg(1);
BENCHMARK(hostDeltas)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bigResults)
    ->ArgNames({"big", "tuned"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(plainRead)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(buildIndex)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(page)
    ->ArgNames({"MiB", "middle", "indexed"})
    ->ArgsProduct({{16, 64, 256}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(pageLines)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(pageStart)
    ->ArgNames({"MiB", "middle", "indexed"})
    ->ArgsProduct({{16, 64, 256}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velna::claude

int main(int argc, char** argv) {
  if (!velna::claude::sameDraws()) {
    std::fprintf(stderr,
                 "the generator's kinds draw apart: their pages would compare unlike turns\n");
    return 1;
  }
  std::string tmpl = velna::sys::Join({velna::sys::TempDir(), "velna-claude-bench-XXXXXX"});
  if (!mkdtemp(tmpl.data())) return 1;
  velna::claude::benchDir() = tmpl;
  setenv("XDG_CACHE_HOME", tmpl.c_str(), 1);  // anything the parser keeps stays in the folder
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velna::claude::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(tmpl);
  return 0;
}

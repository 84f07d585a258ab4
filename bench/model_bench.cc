// Writing and reading an event with a tool call, the record every streamed step becomes.
#include <benchmark/benchmark.h>

#include "model/event.h"

namespace {
using namespace velna;

model::Event ToolEvent() {
  auto tc = std::make_shared<model::ToolCall>();
  tc->ID = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  tc->Name = "Bash";
  tc->Summary = "ls -la src/agent && git status --short";
  tc->Input = "ls -la src/agent && git status --short";
  tc->Result = std::string(2000, 'x') + "\n<done> & \"quoted\"";
  tc->Args.data = R"({"command":"ls -la src/agent && git status --short","timeout":120000})";
  tc->Kind = "shell";
  tc->State = "done";
  tc->Done = true;
  tc->ExitCode = 0;
  auto e = std::make_shared<model::Entry>();
  e->ID = "msg_01XYZ:1";
  e->Kind = "tool";
  e->Tool = tc;
  e->At = base::Now();
  e->Turn = "turn-7";
  return model::Event{.Kind = "block", .Entry = e};
}

void BM_WriteEvent(benchmark::State& state) {
  auto ev = ToolEvent();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass each write appends into room
    // already grown, and out ends holding exactly one event's text.
    out.clear();
    benchmark::DoNotOptimize(json::AppendJSON(out, ev));
  }
  // Every pass writes the same event, so one pass's length times the passes gives the bytes
  // written.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_WriteEvent);

void BM_ReadEvent(benchmark::State& state) {
  // The text is made once, outside the loop, so only reading is timed.
  std::string text = json::Marshal(ToolEvent()).value();
  for (auto _ : state) {
    // A fresh event each pass, so every read starts from an empty record.
    model::Event ev;
    benchmark::DoNotOptimize(json::Unmarshal(text, ev));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadEvent);
}  // namespace

BENCHMARK_MAIN();

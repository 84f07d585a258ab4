// Event JSON beside the fastest readers and writers at hand, on three documents: a streamed
// delta, a tool call with 2 KB of plain text, and a shell result with tabs, quotes, newlines and
// UTF-8. Reading is measured against simdjson On-Demand filling the same record, writing against
// RapidJSON writing the same fields; "x_base" is our CPU time over theirs (lower is better).
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <map>
#include <string>

#include "base/base64.h"
#include "model/event.h"

namespace velna {
namespace {

// The smallest document: three short strings, every other field left at its default so both
// writers omit it.
model::Event Delta() {
  return model::Event{.Kind = "delta",
                      .ID = "msg_01XYZabcDEF:0",
                      .Text = " the failing test in `src/agent` first, then"};
}

// A block event whose entry carries a tool call, so writing and reading go two objects deep
// (event, entry, tool).
model::Event ToolCall() {
  auto tc = std::make_shared<model::ToolCall>();
  tc->ID = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  tc->Name = "Read";
  tc->Summary = "src/agent/host.cc";
  tc->Input = "/home/user/src/agent/host.cc";
  std::string text;
  while (text.size() < 2048) text += "The agent host numbers the events of a session and keeps ";
  tc->Result = text;
  // Args holds raw JSON text; WriteTool writes it base64-encoded under "args" and FillTool decodes
  // it, so the baselines pay the same conversion.
  tc->Args.data = R"({"file_path":"/home/user/src/agent/host.cc"})";
  tc->Kind = "read";
  tc->State = "done";
  tc->Done = true;
  auto e = std::make_shared<model::Entry>();
  e->ID = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
  e->Kind = "tool";
  e->Tool = tc;
  // A time with nanoseconds, which WriteEntry formats back to RFC 3339 text and FillEntry parses
  // again.
  e->At = base::ParseRFC3339("2026-12-15T20:23:33.123456789Z").value();
  e->Turn = "turn-7";
  return model::Event{.Kind = "block", .Entry = e};
}

model::Event ShellResult() {
  std::string out;
  // Two listing lines are repeated until at least 1500 bytes; their tabs, quotes, newlines and
  // multi-byte UTF-8 make every writer escape or copy non-ASCII bytes.
  while (out.size() < 1500)
    out +=
        "-rw-r--r--\t1 user\tstaff\t4096\tDéc 15 20:23 \"host.cc\"\n"
        "drwxr-xr-x\t2 user\tstaff\t  64\t12月 15 20:23 naïve café/ ✓\n";
  // ExitCode is tested for presence, not value, so this zero is still written as "exit_code":0.
  return model::Event{.Kind = "result",
                      .ID = "toolu_01ABCDEFGHIJKLMNOPQRSTUV",
                      .Text = out,
                      .ExitCode = 0,
                      .State = "done"};
}

// Setup builds each event fresh through kDocs.at, which throws on an unknown name; the keys must
// match the names main registers.
const std::map<std::string, model::Event (*)()> kDocs = {
    {"delta", &Delta}, {"tool_call", &ToolCall}, {"shell_result", &ShellResult}};

// simdjson On-Demand filling the same records, with the same conversions (base64, times).
namespace od = simdjson::ondemand;

// The view from get_string points into the parser's buffer, which the next iterate reuses, so the
// record takes its own copy.
std::string Str(od::value v) { return std::string(std::string_view(v.get_string())); }

model::ToolCall FillTool(od::object obj) {
  model::ToolCall t;
  // On-Demand reads fields once, in document order: each branch consumes its value exactly once,
  // and keys not listed are skipped.
  for (auto field : obj) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "id")
      t.ID = Str(v);
    else if (k == "name")
      t.Name = Str(v);
    else if (k == "summary")
      t.Summary = Str(v);
    else if (k == "input")
      t.Input = Str(v);
    else if (k == "result")
      t.Result = Str(v);
    else if (k == "failed")
      t.Failed = v.get_bool();
    else if (k == "done")
      t.Done = v.get_bool();
    else if (k == "args")
      t.Args.data = base::Base64Decode(std::string_view(v.get_string())).value();
    else if (k == "kind")
      t.Kind = Str(v);
    else if (k == "state")
      t.State = Str(v);
    else if (k == "exit_code")
      t.ExitCode = int64_t(v.get_int64());
  }
  return t;
}

// "tool" recurses into FillTool, and "at" pays the same RFC 3339 parse as our reader.
model::Entry FillEntry(od::object obj) {
  model::Entry e;
  for (auto field : obj) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "id")
      e.ID = Str(v);
    else if (k == "kind")
      e.Kind = Str(v);
    else if (k == "text")
      e.Text = Str(v);
    else if (k == "tool")
      e.Tool = std::make_shared<model::ToolCall>(FillTool(v.get_object()));
    else if (k == "streaming")
      e.Streaming = v.get_bool();
    else if (k == "at")
      e.At = base::ParseRFC3339(std::string_view(v.get_string())).value();
    else if (k == "turn")
      e.Turn = Str(v);
  }
  return e;
}

model::Event FillEvent(od::object obj) {
  model::Event ev;
  for (auto field : obj) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "kind")
      ev.Kind = Str(v);
    else if (k == "id")
      ev.ID = Str(v);
    else if (k == "text")
      ev.Text = Str(v);
    else if (k == "parent")
      ev.Parent = Str(v);
    else if (k == "entry")
      ev.Entry = std::make_shared<model::Entry>(FillEntry(v.get_object()));
    else if (k == "failed")
      ev.Failed = v.get_bool();
    else if (k == "exit_code")
      ev.ExitCode = int64_t(v.get_int64());
    else if (k == "field")
      ev.Field = Str(v);
    else if (k == "state")
      ev.State = Str(v);
    else if (k == "turn")
      ev.Turn = Str(v);
  }
  return ev;
}

// RapidJSON writing the same fields under the same omit rules.
using RWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// Empty strings are left out, the omit rule the baseline shares; the explicit length keeps
// embedded NUL bytes.
void Put(RWriter& w, const char* key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void WriteTool(RWriter& w, const model::ToolCall& t) {
  w.StartObject();
  // id and name are written even when empty, unlike the fields passed to Put.
  w.Key("id");
  w.String(t.ID.data(), static_cast<rapidjson::SizeType>(t.ID.size()));
  w.Key("name");
  w.String(t.Name.data(), static_cast<rapidjson::SizeType>(t.Name.size()));
  Put(w, "summary", t.Summary);
  Put(w, "input", t.Input);
  Put(w, "result", t.Result);
  // The comma operator writes the key and its value under one if; false flags are omitted.
  if (t.Failed) w.Key("failed"), w.Bool(true);
  if (t.Done) w.Key("done"), w.Bool(true);
  if (!t.Args.empty()) Put(w, "args", base::Base64Encode(t.Args.data));
  Put(w, "kind", t.Kind);
  Put(w, "state", t.State);
  if (t.ExitCode) w.Key("exit_code"), w.Int64(*t.ExitCode);
  w.EndObject();
}

void WriteEntry(RWriter& w, const model::Entry& e) {
  w.StartObject();
  w.Key("id");
  w.String(e.ID.data(), static_cast<rapidjson::SizeType>(e.ID.size()));
  w.Key("kind");
  w.String(e.Kind.data(), static_cast<rapidjson::SizeType>(e.Kind.size()));
  Put(w, "text", e.Text);
  if (e.Tool) w.Key("tool"), WriteTool(w, *e.Tool);
  if (e.Streaming) w.Key("streaming"), w.Bool(true);
  // A zero time is omitted; any other is formatted, which .value() expects to succeed.
  if (!base::IsZero(e.At)) Put(w, "at", base::FormatRFC3339(e.At).value());
  Put(w, "turn", e.Turn);
  w.EndObject();
}

void WriteEvent(RWriter& w, const model::Event& ev) {
  w.StartObject();
  w.Key("kind");
  w.String(ev.Kind.data(), static_cast<rapidjson::SizeType>(ev.Kind.size()));
  Put(w, "id", ev.ID);
  Put(w, "text", ev.Text);
  Put(w, "parent", ev.Parent);
  if (ev.Entry) w.Key("entry"), WriteEntry(w, *ev.Entry);
  if (ev.Failed) w.Key("failed"), w.Bool(true);
  if (ev.ExitCode) w.Key("exit_code"), w.Int64(*ev.ExitCode);
  Put(w, "field", ev.Field);
  Put(w, "state", ev.State);
  Put(w, "turn", ev.Turn);
  w.EndObject();
}

void BM_DecodeSimdjson(benchmark::State& state, const std::string& doc) {
  // Our own encoder makes the input once, so both readers parse identical bytes; padded_string
  // appends the padding On-Demand needs to read past the end.
  std::string text = json::Marshal(kDocs.at(doc)()).value();
  simdjson::padded_string padded(text);
  od::parser parser;
  for (auto _ : state) {
    // The parser is reused, so its buffers are allocated once rather than on each iteration.
    auto d = parser.iterate(padded);
    model::Event ev = FillEvent(d.get_object());
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Decode(benchmark::State& state, const std::string& doc) {
  std::string text = json::Marshal(kDocs.at(doc)()).value();
  for (auto _ : state) {
    model::Event ev;
    // A truthy result from Unmarshal is an error, which marks the run failed.
    if (json::Unmarshal(text, ev)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_EncodeRapidjson(benchmark::State& state, const std::string& doc) {
  model::Event ev = kDocs.at(doc)();
  rapidjson::StringBuffer sb;
  RWriter w(sb);
  for (auto _ : state) {
    // Clearing the buffer keeps its capacity, and Reset lets a writer that finished a document
    // start a new root.
    sb.Clear();
    w.Reset(sb);
    WriteEvent(w, ev);
    benchmark::DoNotOptimize(sb.GetString());
  }
  // After the loop the buffer holds the last iteration's output, whose size matches every
  // iteration's.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sb.GetSize()));
}

void BM_Encode(benchmark::State& state, const std::string& doc) {
  model::Event ev = kDocs.at(doc)();
  std::string out;
  for (auto _ : state) {
    // clear keeps the string's capacity, so later iterations append without reallocating.
    out.clear();
    benchmark::DoNotOptimize(json::AppendJSON(out, ev));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// Adds to each of our runs its time over the baseline's run of the same document.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // OO_None turns off colour and the other console output options.
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    // For example, BM_DecodeSimdjson/delta loses its "Simdjson" suffix and is stored as
    // BM_Decode/delta; when BM_Decode/delta arrives it finds that entry and gets x_base = its CPU
    // time over the baseline's.
    for (auto& r : out) {
      std::string name = r.run_name.function_name;
      // Per-iteration CPU time in the run's unit; the ratio is of CPU, not real, time.
      double t = r.GetAdjustedCPUTime();
      size_t slash = name.find('/');
      std::string op = name.substr(0, slash), doc = name.substr(slash + 1);
      bool base = false;
      for (std::string_view lib : {"Simdjson", "Rapidjson"})
        if (op.ends_with(lib)) op.resize(op.size() - lib.size()), base = true;
      if (base) {
        base_[op + "/" + doc] = t;
      } else if (auto it = base_.find(name); it != base_.end() && it->second > 0) {
        r.counters["x_base"] = benchmark::Counter(t / it->second);
      }
    }
    ConsoleReporter::ReportRuns(out);
  }

 private:
  // Baseline CPU times, keyed by the name of our run they compare with.
  std::map<std::string, double> base_;
};

}  // namespace
}  // namespace velna

int main(int argc, char** argv) {
  using namespace velna;
  // Each baseline is registered just before our benchmark of the same document, so it runs and
  // reports first and its time is in base_ when ours arrives.
  for (const char* doc : {"delta", "tool_call", "shell_result"}) {
    // The extra argument is bound as the benchmark's document name, which the benchmark looks up
    // in kDocs.
    benchmark::RegisterBenchmark((std::string("BM_DecodeSimdjson/") + doc).c_str(),
                                 BM_DecodeSimdjson, std::string(doc));
    benchmark::RegisterBenchmark((std::string("BM_Decode/") + doc).c_str(), BM_Decode,
                                 std::string(doc));
  }
  for (const char* doc : {"delta", "tool_call", "shell_result"}) {
    benchmark::RegisterBenchmark((std::string("BM_EncodeRapidjson/") + doc).c_str(),
                                 BM_EncodeRapidjson, std::string(doc));
    benchmark::RegisterBenchmark((std::string("BM_Encode/") + doc).c_str(), BM_Encode,
                                 std::string(doc));
  }
  // Flags are parsed only after registration, so filters see the registered names; unknown flags
  // end the run with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

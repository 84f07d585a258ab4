#include "testing/test_adapter.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "base/signal.h"
#include "sys/files.h"

namespace velna::testing {

namespace {
class LineCodec : public agent::Codec {
 public:
  explicit LineCodec(std::vector<std::string> open) : open_(std::move(open)) {}
  base::Result<agent::Encoded> Encode(const agent::Input& in) override {
    if (in.Kind == "bad") return std::unexpected(base::Error("refused"));
    agent::Encoded out;
    if (in.Kind == "send") {
      auto e = std::make_shared<model::Entry>();
      e->ID = in.ID;
      e->Kind = "user";
      e->Text = in.Text;
      out.Events.push_back({.Kind = "user", .Entry = e});
      out.Lines.push_back("send:" + in.Text);
    } else {
      // Any other kind becomes kind:value with no event; for example, Kind "mode" with Value
      // "plan" gives the line "mode:plan".
      out.Lines.push_back(in.Kind + ":" + in.Value);
    }
    return out;
  }
  std::vector<std::string> Open() override { return open_; }
  agent::Parsed Parse(std::string_view line) override {
    agent::Parsed out;
    if (line == "started") {
      out.Events.push_back({.Kind = "started", .Session = "s1"});
    } else if (line.starts_with("delta:")) {
      // 6 is the length of "delta:", and every delta carries the fixed ID "e".
      out.Events.push_back({.Kind = "delta", .ID = "e", .Text = std::string(line.substr(6))});
    } else if (line.starts_with("reply:")) {
      out.Lines.emplace_back(line.substr(6));
    } else {
      out.Events.push_back({.Kind = "note", .Text = std::string(line)});
    }
    return out;
  }

 private:
  std::vector<std::string> open_;
};
}  // namespace

std::unique_ptr<agent::Codec> TestAdapter::Codec(const agent::Spec&) {
  return std::make_unique<LineCodec>(openLines);
}

base::Result<agent::CommandLine> TestAdapter::Command(const agent::Spec& spec) {
  return agent::CommandLine{.Args = spec.Command};
}

std::vector<std::string> Standin(std::vector<std::string> steps) {
  steps.insert(steps.begin(), VELNA_STANDIN_AGENT);
  return steps;
}

bool StopReturns(agent::Host& h, int pid) {
  base::Signal stopped;
  std::jthread stopper([&] {
    h.Stop();
    stopped.Set();
  });
  bool returned = stopped.WaitFor(std::chrono::seconds(10));
  // The stopper thread is joined when this returns, so a hung Stop is still waited for after the
  // kill.
  if (!returned) kill(pid, SIGKILL);
  return returned;
}

bool Running(int pid) {
  std::string stat = sys::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  // rfind is used because the name in parentheses may itself hold ") "; for "42 (sh) S 1", end is
  // 6 and the state 'S' at 8 gives true, while a missing file reads as "" and gives false.
  size_t end = stat.rfind(") ");  // the state follows the program's name
  return end != std::string::npos && stat.compare(end + 2, 1, "Z") != 0;
}

}  // namespace velna::testing

// A test adapter whose program is the stand-in agent, and a small line codec:
//   sends become a "user" event and the line "send:" + text; kind "bad" is refused;
//   output "started" becomes a "started" event, "delta:X" a delta, "reply:X" writes X back,
//   anything else a "note" event with the line as its text.
#pragma once

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/host.h"

namespace velna::testing {

class TestAdapter : public agent::Adapter {
 public:
  explicit TestAdapter(std::string name = "test") : name_(std::move(name)) {}
  std::vector<std::string> openLines;  // what the codec's Open gives

  agent::Caps Caps() const override { return {}; }
  agent::Availability Check(const base::Context&) override { return {.Installed = true}; }
  std::unique_ptr<agent::Codec> Codec(const agent::Spec& spec) override;
  // The spec's command names the stand-in's steps.
  base::Result<agent::CommandLine> Command(const agent::Spec& spec) override;
  base::Result<agent::Page> History(const agent::Spec&, int64_t, int) override {
    return agent::Page{};
  }
  std::string Name() const override { return name_; }
  base::Result<agent::TUICommand> TUI(const agent::Spec&, const std::string&) override {
    return agent::TUICommand{};
  }

 private:
  std::string name_;
};

// The stand-in agent's argument list for the given steps.
std::vector<std::string> Standin(std::vector<std::string> steps);

// Stops the host from a task of its own and gives whether Stop returned within 10 s. A stop
// that hangs has the program (pid) killed, so that the test can still end.
bool StopReturns(agent::Host& h, int pid);

// Whether the process runs still: it has not ended, as a zombie or for good.
bool Running(int pid);

}  // namespace velna::testing

// The Tandril adapter: runs the Tandril command-line agent (`tandril --acp`) as a thread's agent
// over the Agent Client Protocol, with per-thread instructions, opens its own terminal UI on the
// thread's session, reads a thread's history by letting Tandril replay the saved session, and
// moves a session's files between machines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/time.h"

namespace velna::tandril {

inline constexpr base::ErrorKind errNoTandril{
    "there's no tandril command: Tandril CLI isn't installed "
    "(brew install tandril-cli, or npm i -g @morvat/tandril)"};

// How long History lets Tandril replay a saved session.
inline constexpr base::Duration kHistoryLimit = std::chrono::seconds(30);
// Changes the limit, for tests only.
void SetHistoryLimitForTest(base::Duration limit);

// The path of the tandril program (PATH, then the folders its installers use), or empty.
std::string Binary();
// TANDRIL_HOME when set and not empty, else ~/.tandril.
std::string Home();
// This process's environment less what marks other agents' sessions and Tandril's own
// per-session variables.
std::vector<std::string> Env();

// The arguments and extra environment of a spec: permission mode, effort, instructions.
struct Flags {
  std::vector<std::string> Args, Env;
};
Flags flags(const agent::Spec& spec);

// Writes the thread's instructions file and gives the folder Tandril is pointed at; empty when
// there are none or they cannot be written safely (the session then runs without them).
std::string instructionsDir(const agent::Spec& spec);

class Adapter final : public agent::Adapter, public agent::Resumer, public agent::Mover {
 public:
  agent::Caps Caps() const override { return {}; }
  agent::Availability Check(const base::Context& ctx) override;
  std::unique_ptr<agent::Codec> Codec(const agent::Spec& spec) override;
  base::Result<agent::CommandLine> Command(const agent::Spec& spec) override;
  base::Result<agent::Page> History(const agent::Spec& spec, int64_t before, int turns) override;
  std::string Name() const override { return "tandril"; }
  base::Result<agent::TUICommand> TUI(const agent::Spec& spec, const std::string& socket) override;

  bool Resumable(const agent::Spec& spec) override { return !spec.Session.empty(); }

  base::Result<std::vector<agent::File>> Files(const agent::Spec& spec) override;
  base::Error Place(const agent::Spec& spec, const std::vector<agent::File>& files) override;
};

// Registers the adapter as "tandril"; main calls it before the command line runs.
void Register();

}  // namespace velna::tandril

// The Codex adapter: runs Codex's app-server as a thread's agent, served on a local socket that
// Codex's own terminal UI can join, reads a past thread for the history page, and moves a
// session's rollout file between machines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/time.h"

namespace velna::codex {

inline constexpr base::ErrorKind errNoCodex{
    "there's no codex command: Codex isn't installed (brew install codex, or npm i -g "
    "@openai/codex)"};

inline constexpr base::Duration kCheckLimit = std::chrono::seconds(10);
// How long History lets Codex read a thread.
inline constexpr base::Duration kHistoryLimit = std::chrono::seconds(30);
// Changes the limit, for tests only.
void SetHistoryLimitForTest(base::Duration limit);

// The path of the codex program (PATH, then the folders its installers use), or empty.
std::string Binary();
// CODEX_HOME when set and not empty, else ~/.codex.
std::string Home();
// This process's environment less what marks other agents' sessions and Codex's own.
std::vector<std::string> Env();

// The arguments and environment that point Codex at the thread's tool endpoint. The token goes
// through the environment only, never among the arguments.
struct MCPArgs {
  std::vector<std::string> Args, Env;
};
MCPArgs mcpArgs(const agent::MCP* mcp);

// A text as a TOML basic string, as Codex reads the values of "-c".
std::string tomlString(std::string_view s);

// The rollout file of a session id below Codex's home, or empty.
std::string rollout(const std::string& session);

class Adapter final : public agent::Adapter,
                      public agent::Server,
                      public agent::Resumer,
                      public agent::Mover {
 public:
  agent::Caps Caps() const override { return {}; }
  agent::Availability Check(const base::Context& ctx) override;
  std::unique_ptr<agent::Codec> Codec(const agent::Spec& spec) override;
  base::Result<agent::CommandLine> Command(const agent::Spec& spec) override;
  base::Result<agent::Page> History(const agent::Spec& spec, int64_t before, int turns) override;
  std::string Name() const override { return "codex"; }
  base::Result<agent::TUICommand> TUI(const agent::Spec& spec, const std::string& socket) override;

  base::Result<agent::CommandLine> Serve(const agent::Spec& spec,
                                         const std::string& socket) override;

  bool Resumable(const agent::Spec& spec) override { return !spec.Session.empty(); }

  base::Result<std::vector<agent::File>> Files(const agent::Spec& spec) override;
  base::Error Place(const agent::Spec& spec, const std::vector<agent::File>& files) override;
};

// Registers the adapter as "codex"; main calls it before the command line runs.
void Register();

}  // namespace velna::codex

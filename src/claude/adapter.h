// The Claude adapter: runs Claude Code (`claude`) as a thread's agent over stream-JSON, opens its
// own terminal UI on the same session, and moves its transcripts between machines. The plain
// functions say where the program and Claude Code's files are; the node uses them directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/time.h"

namespace velna::claude {

inline constexpr base::ErrorKind errNoClaude{
    "there's no claude command: Claude Code isn't installed "
    "(curl -fsSL https://claude.ai/install.sh | bash)"};

// How long the sign-in check may run `claude auth status`.
inline constexpr base::Duration kCheckLimit = std::chrono::seconds(10);
// Shortens the limit, for tests only.
void SetCheckLimitForTest(base::Duration limit);

// The settings a session's command line is made from: the spec's, with the MCP record reduced
// to its configuration: the file it was written to, else its text.
struct Settings {
  std::string ID, Model, Effort;
  std::string Mode;
  bool Resume = false;
  std::string Instructions, MCPConfig;
  std::vector<std::string> Allowed;
};
Settings SettingsOf(const agent::Spec& spec);

// The nine stream-JSON arguments, then SessionFlags.
std::vector<std::string> Args(const Settings& s);
std::vector<std::string> SessionFlags(const Settings& s);
std::vector<std::string> ModeArgs(std::string_view mode);

// The path of the claude program (PATH, then the folders its installers use), or empty.
std::string Binary();
// This process's environment less the variables by which Claude Code marks its own sessions.
std::vector<std::string> Env();
std::string ConfigDir();
// The folder Claude Code keeps a working folder's transcripts in.
std::string ProjectDir(std::string_view folder);
// The transcript of a session: in the folder's project folder, else in any other project
// folder (the first in sorted order); empty when there is none.
std::string Transcript(std::string_view session, std::string_view folder);

class Adapter final : public agent::Adapter, public agent::Mover {
 public:
  agent::Caps Caps() const override;
  agent::Availability Check(const base::Context& ctx) override;
  std::unique_ptr<agent::Codec> Codec(const agent::Spec& spec) override;
  base::Result<agent::CommandLine> Command(const agent::Spec& spec) override;
  base::Result<agent::Page> History(const agent::Spec& spec, int64_t before, int turns) override;
  std::string Name() const override { return "claude"; }
  base::Result<agent::TUICommand> TUI(const agent::Spec& spec, const std::string& socket) override;

  base::Result<std::vector<agent::File>> Files(const agent::Spec& spec) override;
  base::Error Place(const agent::Spec& spec, const std::vector<agent::File>& files) override;
};

// Registers the adapter as "claude"; main calls it before the command line runs.
void Register();

}  // namespace velna::claude

// The terminal-host core as a program: where it is, under which session name it runs, where it
// listens and keeps its state, with which environment it starts; starting it when none answers
// and restarting it when its program was replaced after it started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velna::tc {

class Client;

inline constexpr std::string_view kProgram = "tolmo-core";
// How often a started core's socket is tried until it answers.
inline constexpr base::Duration kStartPoll = std::chrono::milliseconds(50);
// How long the core program's output is still read once it has ended or its context has: a
// daemon it left behind may keep the pipe open.
inline constexpr base::Duration kOutputGrace = std::chrono::milliseconds(200);
// The longest path a Unix socket address holds.
inline constexpr size_t kMaxSocketPath = 107;

// A core session's names: its session, its socket and its state folder.
struct Paths {
  std::string Session, Socket, State;
  bool operator==(const Paths&) const = default;
};

// Looks a variable up; none when it is unset.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The core program: VELNA_TC; else beside this program (or its Resources/bin or lib/velna);
// else third_party/tolmo-core/<platform>/ in the working folder or one above it; else empty.
std::string BinaryPath();
// The platform folder of a bundled core: the system and the architecture, renamed as the
// bundles name them ("darwin" is "macos", "amd64" is "x86_64", "arm64" is "aarch64").
std::string platformDir(std::string_view os, std::string_view arch);

// The paths of a session; variables are read through lookup (the process environment when none).
base::Result<Paths> PathsFor(const std::string& session, const Lookup& lookup = nullptr);

// The environment without what belongs to the node and its agents.
std::vector<std::string> CleanEnv(const std::vector<std::string>& env);

// The prefix and the 16 hexadecimal digits of the text's 64-bit FNV-1a hash.
std::string Name(std::string_view prefix, std::string_view text);
// A workspace folder's core session: "velna" for the default one, else "velna-" and the 8
// hexadecimal digits of the cleaned folder's 32-bit FNV-1a hash.
std::string SessionFor(std::string_view folder, bool isDefault);

// One core: its program, its paths and the environment it starts with. Never changes once made.
struct Core {
  std::string Bin;
  tc::Paths Paths;
  std::vector<std::string> Env;  // cleaned
  // TC_SOCKET as the environment given to NewCore set it; passed on to the core it starts.
  std::optional<std::string> SocketVar;

  // Asks the program to start the session's server, then waits until its socket answers.
  base::Error Start(const base::Context& ctx) const;
  // Asks the program to restart the session's server.
  base::Error Restart(const base::Context& ctx) const;
  // Connects, starting the core when none answers.
  base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx) const;
  // Connects as Dial does, and restarts a core that is older than its program file.
  base::Result<std::shared_ptr<Client>> Ensure(const base::Context& ctx) const;

 private:
  struct runOutput {
    std::string output;  // standard output and error together
    base::Error err;
  };
  runOutput run(const base::Context& ctx, const std::vector<std::string>& args) const;
};

// A core of the program and session, started with the environment (the last entry of a name
// wins).
base::Result<Core> NewCore(const std::string& bin, const std::string& session,
                           const std::vector<std::string>& env);

}  // namespace velna::tc

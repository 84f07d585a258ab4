// Finding and running other programs by name. Use prepares the search path once; on this
// platform it leaves PATH as it is, so programs are found on the process's own PATH.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/process.h"

namespace velna::loginpath {

void Use();

// The program's path on PATH (a name with "/" is taken as it is), or the lookup's error.
base::Result<std::string> LookPath(const std::string& name);

// A command ready to run: the name (looked up on PATH when started) and the arguments.
sys::Cmd Command(const std::string& name, std::vector<std::string> args);

// A command bound to a context: running it kills the child, in a process group of its own
// with whatever it started, when the context ends.
struct ContextCmd {
  base::Context Ctx;
  sys::Cmd Cmd;
  // Runs it to its end with standard output and error captured.
  sys::Output Run() const { return sys::Run(Ctx, Cmd); }
};
ContextCmd CommandContext(const base::Context& ctx, const std::string& name,
                          std::vector<std::string> args);

}  // namespace velna::loginpath

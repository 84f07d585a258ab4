#include "loginpath/loginpath.h"

namespace velna::loginpath {

// Programs are found on this process's own PATH, so there is nothing to prepare.
void Use() {}

base::Result<std::string> LookPath(const std::string& name) {
  Use();
  return sys::LookPath(name);
}

sys::Cmd Command(const std::string& name, std::vector<std::string> args) {
  Use();
  sys::Cmd cmd;
  cmd.Args.reserve(args.size() + 1);
  cmd.Args.push_back(name);
  for (auto& a : args) cmd.Args.push_back(std::move(a));
  return cmd;
}

ContextCmd CommandContext(const base::Context& ctx, const std::string& name,
                          std::vector<std::string> args) {
  ContextCmd c{ctx, Command(name, std::move(args))};
  // Killing the whole group ends the run even when the program has children of its own (git's
  // hooks, aliases and helpers) holding its output open.
  c.Cmd.NewGroup = true;
  return c;
}

}  // namespace velna::loginpath

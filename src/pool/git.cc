/*
 * Runs git in a folder with a fixed environment, giving trimmed output and a wrapped error, and
 * picks a checkout's default branch with it: origin's HEAD first, then local branches, then
 * "main".
 */
#include "pool/git.h"

#include "base/strings.h"
#include "loginpath/loginpath.h"
#include "sys/env.h"

namespace velna::pool {

std::pair<std::string, base::Error> Git(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& args) {
  // -C goes first, so git works in folder whatever this process's current directory is.
  std::vector<std::string> full = {"-C", folder};
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = loginpath::CommandContext(ctx, "git", std::move(full));
  auto env = sys::Environ();
  // These are appended after the inherited environment, so they override this process's own LC_ALL
  // and GIT_TERMINAL_PROMPT.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("LC_ALL=C");
  cmd.Cmd.Env = std::move(env);
  sys::Output out = cmd.Run();
  std::string output(base::TrimSpace(out.out));
  if (!out.runErr) return {std::move(output), {}};
  std::string_view errText = base::TrimSpace(out.err);
  if (errText.empty()) errText = out.runErr.Text();
  // The run's error stays the cause, so callers can tell a context's end.
  base::Error err = base::Wrapf(out.runErr, "git {}: {}", args.empty() ? "" : args[0], errText);
  return {std::move(output), std::move(err)};
}

std::string DefaultBranch(const base::Context& ctx, const std::string& folder) {
  auto [head, err] = Git(ctx, folder, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (!err) {
    // The short ref reads like "origin/trunk"; everything after the first slash, "trunk", is the
    // branch.
    if (auto slash = head.find('/'); slash != std::string::npos) return head.substr(slash + 1);
  }
  // main is tried before master, so a repository with both gives main.
  for (const char* name : {"main", "master"}) {
    auto [out, verr] =
        Git(ctx, folder, {"rev-parse", "--verify", "--quiet", std::string("refs/heads/") + name});
    if (!verr) return name;
  }
  return "main";
}

}  // namespace velna::pool

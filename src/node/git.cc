// Git checkouts and worktrees: the node finds or clones the checkout of a repository origin,
// gives each lane's branch its worktree, takes in and pushes branches, and records unfinished
// work as a commit on a lane's branch. Every operation runs git in a child process.
#include "node/git.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/tunable.h"
#include "loginpath/loginpath.h"
#include "pool/git.h"
#include "sys/env.h"
#include "sys/files.h"

namespace velna::node {

namespace {
base::Tunable<base::Duration> cloneLimit{kCloneLimit}, fetchOriginLimit{kFetchOriginLimit};

// The git command of an argument list: the first argument after any "-c name=value" pairs.
const std::string& command(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-c") i += 2;
  return args[i];
}

// The commands below have no time limit of their own.
std::string output(const std::string& folder, const std::vector<std::string>& args) {
  return git(base::Context(), folder, args).first;
}
base::Error run(const std::string& folder, const std::vector<std::string>& args) {
  return git(base::Context(), folder, args).second;
}
bool succeeds(const std::string& folder, const std::vector<std::string>& args) {
  return run(folder, args).ok();
}

// git would take a value beginning with "-" for an option ("--upload-pack=..." runs a program);
// it allows no origin, remote or branch of that form, so refusing one loses nothing.
base::Error refuseOption(std::string_view what, const std::string& value) {
  if (!value.starts_with('-')) return {};
  return base::Errorf("{} {} can't begin with \"-\"", what, base::Quote(value));
}

// The folder of the checkout's worktree that has the branch checked out, or empty.
std::string worktreeOf(const std::string& folder, const std::string& branch) {
  auto [list, err] = git(base::Context(), folder, {"worktree", "list", "--porcelain"});
  if (err) return "";
  std::string current, want = "branch refs/heads/" + branch;
  for (const auto& line : base::Split(list, "\n")) {
    if (line.starts_with("worktree "))
      current = line.substr(9);
    else if (line == want)
      return current;
  }
  return "";
}

base::Error clone(Node& n, const std::string& origin, const std::string& checkout) {
  std::string parent = sys::DirName(checkout);
  TRY(sys::MkdirAll(parent, 0755));
  std::vector<std::string> errs;
  for (const auto& url : cloneURLs(origin)) {
    // The folder is made here, so that a failure removes only a folder this attempt made: the
    // place may hold the user's own files (git refuses to clone over them), or a clone that a
    // request beside this one is making.
    bool made = ::mkdir(checkout.c_str(), 0755) == 0;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), cloneLimit());
    auto err = git(ctx, parent, {"clone", "-q", url, checkout}).second;
    cancel();
    if (!err) {
      n.forgetRepos();
      return {};
    }
    errs.push_back(err.Text());
    if (made) {
      std::error_code ignored;
      std::filesystem::remove_all(checkout, ignored);
    }
  }
  return base::Error(base::Join(errs, "\n"));
}

bool hasGitDir(const std::string& checkout) { return sys::Exists(sys::Join({checkout, ".git"})); }

// Requests for one checkout folder take turns from the look for it to their end: git has no
// lock for a clone, and of clones, or worktree adds for one branch, made at once all but one
// fail.
std::unique_lock<std::mutex> checkoutTurn(const std::string& checkout) {
  static std::mutex mu;
  static auto* turns = new std::map<std::string, std::mutex>;  // a few per machine, never freed
  std::mutex* turn;
  {
    std::lock_guard lock(mu);
    turn = &(*turns)[checkout];
  }
  return std::unique_lock(*turn);
}

// Lane worktrees live inside the checkout: its status, and a WIP commit, must not see them.
base::Error excludeLanes(const std::string& folder) {
  std::string path = output(folder, {"rev-parse", "--git-path", "info/exclude"});
  if (path.empty()) return base::Errorf("{} has no git folder", folder);
  if (!sys::IsAbs(path)) path = sys::Join({folder, path});
  constexpr std::string_view kLanes = "/.lane/";
  std::string text = sys::ReadFile(path).value_or("");
  for (const auto& line : base::Split(text, "\n"))
    if (base::TrimSpace(line) == kLanes) return {};
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text.append(kLanes).push_back('\n');
  TRY(sys::MkdirAll(sys::DirName(path), 0755));
  return sys::WriteFile(path, text, 0644);
}

// The branch's worktree of the checkout, made when it has none; in the checkout's turn.
base::Result<std::string> worktree(const std::string& node, const std::string& folder,
                                   const std::string& branch) {
  if (auto tree = worktreeOf(folder, branch); !tree.empty()) return tree;
  std::string local = "refs/heads/" + branch;
  bool hasBranch = succeeds(folder, {"rev-parse", "-q", "--verify", local});
  // A checkout on no branch takes the branch itself.
  if (hasBranch && output(folder, {"symbolic-ref", "-q", "--short", "HEAD"}).empty()) {
    TRY(run(folder, {"checkout", "-q", branch}));
    return folder;
  }
  std::string lane = branch;
  std::ranges::replace(lane, '/', '-');
  std::string tree = sys::Join({folder, ".lane", "trees", lane});
  TRY(excludeLanes(folder));
  if (hasBranch) {
    TRY(run(folder, {"worktree", "add", "-q", tree, branch}));
  } else if (succeeds(folder, {"rev-parse", "-q", "--verify", "refs/remotes/origin/" + branch})) {
    TRY(run(folder, {"worktree", "add", "-q", "-b", branch, tree, "origin/" + branch}));
  } else {
    return std::unexpected(base::Errorf("{} has no branch {} in {}", node, branch, folder));
  }
  return tree;
}
}  // namespace

void SetGitLimitsForTest(base::Duration clone, base::Duration fetchOrigin) {
  cloneLimit.Set(clone);
  fetchOriginLimit.Set(fetchOrigin);
}

std::pair<std::string, base::Error> git(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& args) {
  auto cmd = loginpath::CommandContext(ctx, "git", args);
  cmd.Cmd.Dir = folder;
  auto env = sys::Environ();
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  cmd.Cmd.Env = std::move(env);
  sys::Output out = cmd.Run();
  std::string stdOut(base::TrimSpace(out.out));
  if (!out.runErr) return {std::move(stdOut), {}};
  std::string_view errText = base::TrimSpace(out.err);
  if (errText.empty()) errText = out.runErr.Text();
  return {std::move(stdOut), base::Wrapf(out.runErr, "git {}: {}", command(args), errText)};
}

std::vector<std::string> cloneURLs(const std::string& origin) {
  if (base::Contains(origin, "://") || base::Contains(origin, "@") || sys::IsAbs(origin) ||
      origin.starts_with('.'))
    return {origin};
  size_t slash = origin.find('/');
  if (slash == std::string::npos) return {origin};
  return {"git@" + origin.substr(0, slash) + ":" + origin.substr(slash + 1) + ".git",
          "https://" + origin + ".git"};
}

base::Result<std::string> checkoutDir(Node& n, const std::string& origin) {
  TRY(refuseOption("origin", origin));
  std::string normalized = NormalizeOrigin(origin);
  std::string_view name = normalized;
  while (name.ends_with('/')) name.remove_suffix(1);
  name = name.substr(name.rfind('/') + 1);  // all of it when there is no "/"
  // Such a name would put the checkout at the code folder itself or at its parent.
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(base::Errorf("{} names no repository", base::Quote(origin)));
  auto repos = n.Repos();
  if (auto it = repos.find(normalized); it != repos.end()) return it->second;
  return sys::Join({codeDir(), name});
}

base::Result<std::string> Node::InitCheckout(const std::string& origin) {
  std::string checkout = TRY(checkoutDir(*this, origin));
  auto turn = checkoutTurn(checkout);
  if (hasGitDir(checkout)) return checkout;
  if (!clone(*this, origin, checkout)) return checkout;
  // Nothing to clone from yet: an empty repository, which the first push fills.
  TRY(sys::MkdirAll(checkout, 0755));
  TRY(run(checkout, {"init", "-q"}));
  (void)run(checkout, {"remote", "add", "origin", cloneURLs(origin).front()});
  forgetRepos();
  return checkout;
}

base::Result<std::string> Node::EnsureCheckout(const std::string& origin,
                                               const std::string& branch) {
  std::string checkout = TRY(checkoutDir(*this, origin));
  TRY(refuseOption("branch", branch));
  auto turn = checkoutTurn(checkout);
  if (!hasGitDir(checkout)) {
    if (auto err = clone(*this, origin, checkout))
      return std::unexpected(base::Wrapf(err, "{} can't clone {} (push the branch to it first): {}",
                                         name, origin, err));
  } else {
    // A checkout that cannot reach origin now is still good to work in.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), fetchOriginLimit());
    (void)git(ctx, checkout, {"fetch", "-q", "origin"});
    cancel();
  }
  if (branch.empty()) return checkout;
  return worktree(name, expandHome(checkout), branch);
}

base::Result<std::string> Node::Worktree(const std::string& dir, const std::string& branch) {
  TRY(refuseOption("branch", branch));
  std::string folder = expandHome(dir);
  auto turn = checkoutTurn(folder);
  return worktree(name, folder, branch);
}

base::Error Node::TakeBranch(const std::string& dir, const std::string& branch,
                             const std::string& ref) {
  TRY(refuseOption("branch", branch));
  if (auto tree = worktreeOf(dir, branch); !tree.empty())
    return run(tree, {"merge", "-q", "--ff-only", ref});
  std::string local = "refs/heads/" + branch;
  if (succeeds(dir, {"rev-parse", "-q", "--verify", local}) &&
      !succeeds(dir, {"merge-base", "--is-ancestor", local, ref}))
    return base::Errorf("{} has commits of its own on {}: bring them back first", dir, branch);
  return run(dir, {"update-ref", local, ref});
}

base::Error Node::Fetch(const std::string& dir, const std::string& remote) {
  TRY(refuseOption("remote", remote));
  return run(expandHome(dir), {"fetch", "-q", remote.empty() ? "origin" : remote});
}

base::Error Node::PushBranch(const std::string& dir, const std::string& branch,
                             const std::string& remote) {
  TRY(refuseOption("remote", remote));
  TRY(refuseOption("branch", branch));
  return run(expandHome(dir),
             {"push", "-q", remote.empty() ? "origin" : remote, branch + ":" + branch});
}

base::Result<WIPCommit> Node::CommitWIP(const std::string& dir, const std::string& message) {
  std::string folder = expandHome(dir);
  WIPCommit c;
  c.Branch = output(folder, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (!output(folder, {"status", "--porcelain"}).empty()) {
    std::string top = output(folder, {"rev-parse", "--show-toplevel"});
    if (c.Branch.empty() || c.Branch == pool::DefaultBranch(base::Context(), top))
      return std::unexpected(base::Errorf(
          "{} has uncommitted changes on {}; a WIP commit goes on a lane's branch, never there",
          folder, c.Branch.empty() ? "a detached HEAD" : c.Branch));
    TRY(run(folder, {"add", "-A"}));
    std::vector<std::string> commit = {"commit", "-q", "--no-verify", "-m",
                                       message.empty() ? "WIP" : message};
    if (output(folder, {"config", "user.email"}).empty())
      commit.insert(commit.begin(), {"-c", "user.name=" + std::string(kFallbackName), "-c",
                                     "user.email=" + std::string(kFallbackEmail)});
    TRY(run(folder, commit));
  }
  auto [sha, err] = git(base::Context(), folder, {"rev-parse", "HEAD"});
  if (err) return std::unexpected(err);
  c.SHA = sha;
  // A detached HEAD is named by its commit.
  if (c.Branch.empty() && c.SHA.size() > 7) c.Branch = c.SHA.substr(0, 8);
  return c;
}

}  // namespace velna::node

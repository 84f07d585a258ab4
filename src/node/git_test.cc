/*
 * Tests the node's git calls end to end with the real git. Bare repositories sit in a temporary
 * home, and that home's own git configuration maps example.test's ssh and https addresses onto
 * local folders, so no network is used. GitTest sets repositories up through pool::Git and drives
 * the node through TestClient calls such as git.ensure-checkout, comparing answers and error texts
 * literally. HungGitTest puts a git that hangs first on PATH, with one-second limits, to show that
 * runs are killed with their children and that refused arguments never reach git. TearDown
 * restores the limits after every test.
 */
#include "node/git.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "node/test_client.h"
#include "pool/git.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Quotes the string as a JSON string, so paths with any characters can be spliced into call
// params.
std::string q(const std::string& s) { return *json::Marshal(s); }
// The exact answer text of a call that gives a folder, e.g. dirAnswer("/h/code/repo") is
// {"dir":"/h/code/repo"}.
std::string dirAnswer(const std::string& dir) { return R"({"dir":)" + q(dir) + "}"; }
// A failed call as TestClient renders it, so failure("x") is "error:-32000:x".
std::string failure(const std::string& message) { return "error:-32000:" + message; }

// The real git against bare repositories in a temporary home, with a configuration of the
// test's own and no network: the remote addresses of a host are mapped onto local folders.
class GitTest : public ::testing::Test {
 protected:
  // Clearing VELNA_CODE_DIR keeps an outer value from moving checkouts away from <home>/code. With
  // GIT_CONFIG_NOSYSTEM git skips the system file, and GIT_CONFIG_GLOBAL points it at the test's
  // own file, so the machine's user or URL settings don't leak in.
  void SetUp() override {
    root = home.Path();
    code = sys::Join({root, "code"});
    unsetenv("VELNA_CODE_DIR");
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", sys::Join({root, "gitconfig"}).c_str(), 1);
    writeConfig(true);
  }
  // Zero durations restore the constant limits, so the one-second limits HungGitTest sets never
  // outlive its test.
  void TearDown() override { SetGitLimitsForTest({}, {}); }

  // "git@example.test:" and "https://example.test/" lead to the folders "ssh" and "https".
  void writeConfig(bool withUser) {
    std::string text = fmt::format(
        "[init]\n\tdefaultBranch = main\n"
        "[url \"file://{0}/ssh/\"]\n\tinsteadOf = git@example.test:\n"
        "[url \"file://{0}/https/\"]\n\tinsteadOf = https://example.test/\n",
        root);
    // Left out, the repository has no user.email, which CommitWIP uses to check the fallback
    // committer; git rereads the file on each run.
    if (withUser) text += "[user]\n\tname = Tester\n\temail = tester@example.test\n";
    ASSERT_FALSE(sys::WriteFile(sys::Join({root, "gitconfig"}), text, 0644));
  }

  // git for the test's own set-up; a failure fails the test.
  std::string g(const std::string& dir, const std::vector<std::string>& args) {
    // A failure is only recorded, and the output is still returned, so the test goes on and
    // reports its later mismatches too.
    auto [out, err] = pool::Git(base::Context(), dir, args);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  std::string commit(const std::string& dir, const std::string& file, const std::string& text) {
    EXPECT_FALSE(sys::WriteFile(sys::Join({dir, file}), text, 0644));
    g(dir, {"add", "-A"});
    g(dir, {"commit", "-q", "-m", file + " " + text});
    return g(dir, {"rev-parse", "HEAD"});
  }
  // A bare repository with one commit on main, made in the clone "work/<work>" (the bare
  // folder's name by default); gives its path.
  std::string bare(const std::string& path, std::string work = "") {
    fs::create_directories(path);
    g(path, {"init", "-q", "--bare"});
    // The work clone stays under <root>/work so tests can push more branches from it, e.g.
    // bare(root + "/https/owner/repo.git") leaves <root>/work/repo.git.
    if (work.empty()) work = sys::Base(path);
    work = clone(path, sys::Join({root, "work", work}));
    commit(work, "README", "one");
    g(work, {"push", "-q", "origin", "main"});
    return path;
  }
  std::string clone(const std::string& from, const std::string& to) {
    // Only the parent is made; git clone creates the target folder itself.
    fs::create_directories(sys::DirName(to));
    g(root, {"clone", "-q", from, to});
    return to;
  }
  std::string read(const std::string& path) {
    // A file that can't be read gives "<missing>", which differs from any content the tests
    // expect.
    auto text = sys::ReadFile(path);
    return text ? *text : "<missing>";
  }

  // Its path is the home that "~" in a call's dir stands for, as the "~/code/repo" params show.
  testing::TempHome home{"velna-git"};
  std::string root, code;
  // The node's name n1 opens its error messages, as in "n1 can't clone ...".
  std::shared_ptr<Node> n = Node::New("n1");
  TestClient c{n};
};

// A host/owner/repo origin tries the ssh address first, then https, each with ".git" added. A URL,
// an scp-style address, a path or a plain name is tried just as given.
TEST(CloneURLs, Forms) {
  struct {
    std::string origin;
    std::vector<std::string> want;
  } cases[] = {
      {"example.test/owner/repo",
       {"git@example.test:owner/repo.git", "https://example.test/owner/repo.git"}},
      {"https://example.test/owner/repo", {"https://example.test/owner/repo"}},
      {"git@example.test:owner/repo.git", {"git@example.test:owner/repo.git"}},
      {"/srv/git/repo.git", {"/srv/git/repo.git"}},
      {"./repo", {"./repo"}},
      {"repo", {"repo"}},
  };
  for (const auto& t : cases) EXPECT_EQ(cloneURLs(t.origin), t.want) << t.origin;
}

TEST_F(GitTest, EnsureCheckoutTriesTheSshAddressFirst) {
  // Only the https folder holds repo, so its clone falls through to https; both exists under ssh
  // and https, so ssh wins.
  bare(root + "/https/owner/repo.git");
  bare(root + "/https/owner/both.git");
  // Without its own work name this clone would go to work/both.git, which the https copy already
  // holds.
  bare(root + "/ssh/owner/both.git", "ssh-both");
  EXPECT_TRUE(n->Repos().empty());

  std::string repo = sys::Join({code, "repo"});
  EXPECT_EQ(c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/repo"})"),
            dirAnswer(repo));
  // The stored URL is the address as given, since insteadOf rewrites only at use, so it shows
  // which address the clone succeeded with.
  EXPECT_EQ(g(repo, {"config", "remote.origin.url"}), "https://example.test/owner/repo.git");
  std::string both = sys::Join({code, "both"});
  EXPECT_EQ(c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/both"})"),
            dirAnswer(both));
  EXPECT_EQ(g(both, {"config", "remote.origin.url"}), "git@example.test:owner/both.git");
  // A new checkout is known at once, although the list was built moments ago.
  EXPECT_EQ(n->Repos().count("example.test/owner/repo"), 1u);

  // Every address failed, its error on lines of its own, in the order they were tried.
  std::string got = c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/none"})");
  // The message asks for a push first, then lists each URL's "git clone: ..." error.
  EXPECT_TRUE(got.starts_with(
      failure("n1 can't clone example.test/owner/none (push the branch to it first): git clone: ")))
      << got;
  // find gives npos when the text is absent, so a missing ssh path makes ssh the largest value and
  // the EXPECT_LT below fails.
  size_t ssh = got.find(root + "/ssh/owner/none.git");
  size_t https = got.find("\ngit clone: ");
  EXPECT_LT(ssh, https) << got;
  EXPECT_NE(got.find(root + "/https/owner/none.git", https), std::string::npos) << got;
  // The folder the failed clone named must not remain.
  EXPECT_FALSE(fs::exists(sys::Join({code, "none"})));

  // An existing checkout fetches from origin, and a branch there gets its lane worktree.
  std::string work = sys::Join({root, "work", "repo.git"});
  g(work, {"checkout", "-q", "-b", "feature/x"});
  std::string sha = commit(work, "x", "1");
  g(work, {"push", "-q", "origin", "feature/x"});
  // The branch feature/x gets the folder feature-x.
  std::string tree = sys::Join({repo, ".lane", "trees", "feature-x"});
  EXPECT_EQ(
      c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/repo","branch":"feature/x"})"),
      dirAnswer(tree));
  // The worktree holds the commit pushed after the first clone, so ensure-checkout fetched origin
  // before making it.
  EXPECT_EQ(g(tree, {"rev-parse", "HEAD"}), sha);
  // main is the branch checked out in the checkout itself, so the answer is the checkout and no
  // worktree is made.
  EXPECT_EQ(
      c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/repo","branch":"main"})"),
      dirAnswer(repo));
}

TEST_F(GitTest, InitCheckoutClonesElseMakesAnEmptyRepository) {
  std::string path = bare(root + "/origins/alpha.git");
  std::string alpha = sys::Join({code, "alpha"});
  // A path origin lands in code/<its name without .git>.
  EXPECT_EQ(c.Call("git.init-checkout", "{\"origin\":" + q(path) + "}"), dirAnswer(alpha));
  EXPECT_EQ(read(sys::Join({alpha, "README"})), "one");
  // Found again through the list of checkouts, without cloning.
  EXPECT_EQ(c.Call("git.init-checkout", R"({"origin":"/elsewhere/alpha.git"})"), dirAnswer(alpha));

  bare(root + "/origins/beta.git");
  std::string beta = sys::Join({code, "beta"});
  EXPECT_EQ(
      c.Call("git.init-checkout", "{\"origin\":" + q("file://" + root + "/origins/beta.git") + "}"),
      dirAnswer(beta));
  EXPECT_EQ(read(sys::Join({beta, "README"})), "one");

  std::string fresh = sys::Join({code, "fresh"});
  // No origin holds fresh, so the node makes an empty repository whose origin is the first clone
  // URL, the ssh one.
  EXPECT_EQ(c.Call("git.init-checkout", R"({"origin":"example.test/owner/fresh"})"),
            dirAnswer(fresh));
  EXPECT_EQ(g(fresh, {"config", "remote.origin.url"}), "git@example.test:owner/fresh.git");
  // The top level being fresh itself shows it is a repository of its own and not inside another
  // one.
  EXPECT_EQ(g(fresh, {"rev-parse", "--show-toplevel"}), fresh);
  EXPECT_EQ(n->Repos().count("example.test/owner/fresh"), 1u);
}

TEST_F(GitTest, FailedCloneLeavesTheUsersFolderAlone) {
  std::string mine = sys::Join({code, "mine"});
  fs::create_directories(mine + "/sub");
  ASSERT_FALSE(sys::WriteFile(mine + "/a.txt", "mine", 0644));
  ASSERT_FALSE(sys::WriteFile(mine + "/sub/b.txt", "also mine", 0644));
  // The origin exists, so only the non-empty target makes the clone fail.
  std::string path = bare(root + "/origins/mine.git");

  // git refuses to clone into a folder that is not empty.
  std::string got = c.Call("git.ensure-checkout", "{\"origin\":" + q(path) + "}");
  EXPECT_TRUE(got.starts_with(failure("n1 can't clone " + path))) << got;
  // The same through both example.test addresses, which have no mine repository.
  got = c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/mine"})");
  EXPECT_TRUE(got.starts_with(failure("n1 can't clone example.test/owner/mine"))) << got;
  EXPECT_EQ(read(mine + "/a.txt"), "mine");
  EXPECT_EQ(read(mine + "/sub/b.txt"), "also mine");

  // init-checkout makes the repository in it instead, around the files.
  EXPECT_EQ(c.Call("git.init-checkout", "{\"origin\":" + q(path) + "}"), dirAnswer(mine));
  EXPECT_EQ(read(mine + "/a.txt"), "mine");
  EXPECT_EQ(read(mine + "/sub/b.txt"), "also mine");

  // A folder that a failed clone made is gone again.
  got = c.Call("git.ensure-checkout", R"({"origin":"/nowhere/gone.git"})");
  // /nowhere/gone.git doesn't exist, so this clone fails.
  EXPECT_TRUE(got.starts_with(failure("n1 can't clone /nowhere/gone.git"))) << got;
  EXPECT_FALSE(fs::exists(sys::Join({code, "gone"})));
}

// Six threads per case call EnsureCheckout at once. All must get the same folder and no error, so
// the calls for one checkout run one after another instead of racing on clone or worktree add.
TEST_F(GitTest, CallsForOneCheckoutTakeTurns) {
  bare(root + "/https/owner/many.git");
  std::string work = sys::Join({root, "work", "many.git"});
  for (std::string branch : {"feat/x", "feat/y"}) {
    g(work, {"checkout", "-q", "-b", branch, "main"});
    g(work, {"push", "-q", "origin", branch});
  }
  std::string many = sys::Join({code, "many"});
  std::string trees = sys::Join({many, ".lane", "trees"});
  // Calls at once: for the clone alone, for the clone and a worktree, for a worktree of the
  // checkout that is there.
  struct {
    std::string branch, want;
  } cases[] = {
      {"", many},
      {"feat/x", sys::Join({trees, "feat-x"})},
      {"feat/y", sys::Join({trees, "feat-y"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    // The checkout from the first case is removed before feat/x, so its six calls race on a fresh
    // clone plus a worktree; feat/y then finds the clone in place.
    if (c.branch == "feat/x") fs::remove_all(many);
    std::vector<base::Result<std::string>> got(6);
    {
      // jthreads join when the block ends, so every result is in before the checks below.
      std::vector<std::jthread> requests;
      for (auto& r : got)
        requests.emplace_back([&] { r = n->EnsureCheckout("example.test/owner/many", c.branch); });
    }
    for (const auto& r : got) EXPECT_EQ(r.value_or(r.error().Text()), c.want);
    // The answered folder holds origin's README.
    EXPECT_EQ(read(sys::Join({c.want, "README"})), "one");
  }
}

TEST_F(GitTest, LaneWorktreesAreKeptOutOfTheCheckoutsStatus) {
  std::string path = bare(root + "/origins/repo.git");
  std::string repo = clone(path, sys::Join({code, "repo"}));
  g(repo, {"branch", "a"});
  g(repo, {"branch", "b"});
  ASSERT_TRUE(n->Worktree(repo, "a"));
  ASSERT_TRUE(n->Worktree(repo, "b"));
  // Empty status shows that the .lane folder inside the checkout isn't listed as untracked.
  EXPECT_EQ(g(repo, {"status", "--porcelain"}), "");
  std::string exclude = read(sys::Join({repo, ".git", "info", "exclude"}));
  // The entry must stand on a line of its own. "/.lane/" starts at first + 1, so a search from
  // first + 2 skips it and finds only a second copy.
  size_t first = exclude.find("\n/.lane/\n");
  EXPECT_NE(first, std::string::npos) << exclude;
  EXPECT_EQ(exclude.find("/.lane/", first + 2), std::string::npos) << exclude;  // written once
}

TEST_F(GitTest, Worktrees) {
  std::string path = bare(root + "/origins/repo.git");
  std::string work = sys::Join({root, "work", "repo.git"});
  g(work, {"checkout", "-q", "-b", "lane/one"});
  std::string laneSHA = commit(work, "one", "1");
  g(work, {"push", "-q", "origin", "lane/one"});
  std::string repo = clone(path, sys::Join({code, "repo"}));

  // At origin only: a new local branch in the lane worktree; asked again, the same folder.
  std::string tree = sys::Join({repo, ".lane", "trees", "lane-one"});
  // "~" expands to the temporary home, so this names code/repo.
  std::string params = R"({"dir":"~/code/repo","branch":"lane/one"})";
  EXPECT_EQ(c.Call("git.worktree", params), dirAnswer(tree));
  EXPECT_EQ(g(tree, {"symbolic-ref", "--short", "HEAD"}), "lane/one");
  EXPECT_EQ(g(tree, {"rev-parse", "HEAD"}), laneSHA);
  // Asked again, the existing worktree is answered with no error.
  EXPECT_EQ(c.Call("git.worktree", params), dirAnswer(tree));

  g(repo, {"branch", "local"});
  // A branch that is only local gets a worktree too.
  EXPECT_EQ(c.Call("git.worktree", "{\"dir\":" + q(repo) + R"(,"branch":"local"})"),
            dirAnswer(sys::Join({repo, ".lane", "trees", "local"})));
  // nope is neither in the checkout nor at origin.
  EXPECT_EQ(c.Call("git.worktree", "{\"dir\":" + q(repo) + R"(,"branch":"nope"})"),
            failure("n1 has no branch nope in " + repo));

  // A checkout on no branch takes a local branch itself.
  g(repo, {"branch", "side"});
  // A detached checkout takes the branch itself, so the answer is repo and no worktree is made.
  g(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(c.Call("git.worktree", "{\"dir\":" + q(repo) + R"(,"branch":"side"})"),
            dirAnswer(repo));
  EXPECT_EQ(g(repo, {"symbolic-ref", "--short", "HEAD"}), "side");
}

// Incoming commits are pushed straight into the checkout's repository as refs/velna/in/<branch>;
// take-branch moves the branch to them.
TEST_F(GitTest, TakeBranch) {
  std::string path = bare(root + "/origins/repo.git");
  std::string repo = clone(path, sys::Join({code, "repo"}));
  std::string other = clone(path, sys::Join({root, "other"}));
  g(other, {"checkout", "-q", "-b", "lane"});
  auto pushIn = [&](const std::string& file, const std::string& text) {
    std::string sha = commit(other, file, text);
    // Forced, so each push replaces the incoming ref even when it isn't a fast-forward.
    g(other, {"push", "-q", "-f", repo, "HEAD:refs/velna/in/lane"});
    return sha;
  };
  std::string take = "{\"dir\":" + q(repo) + R"(,"branch":"lane"})";

  // Not checked out: the branch is made, then moved on.
  std::string first = pushIn("a", "1");
  // A call that succeeds with nothing to give answers an empty object.
  EXPECT_EQ(c.Call("git.take-branch", take), "{}");
  EXPECT_EQ(g(repo, {"rev-parse", "refs/heads/lane"}), first);
  std::string second = pushIn("a", "2");
  EXPECT_EQ(c.Call("git.take-branch", take), "{}");
  EXPECT_EQ(g(repo, {"rev-parse", "refs/heads/lane"}), second);

  // Checked out in a worktree: fast-forwarded there.
  std::string tree = sys::Join({repo, ".lane", "trees", "lane"});
  EXPECT_EQ(c.Call("git.worktree", take), dirAnswer(tree));
  std::string third = pushIn("a", "3");
  EXPECT_EQ(c.Call("git.take-branch", take), "{}");
  EXPECT_EQ(g(tree, {"rev-parse", "HEAD"}), third);
  EXPECT_EQ(read(tree + "/a"), "3");
  // The worktree gets a commit of its own and the incoming ref gets another, so they diverge and
  // the fast-forward merge fails, leaving HEAD at own.
  std::string own = commit(tree, "b", "own");
  pushIn("a", "4");
  std::string got = c.Call("git.take-branch", take);
  EXPECT_TRUE(got.starts_with(failure("git merge: "))) << got;
  EXPECT_EQ(g(tree, {"rev-parse", "HEAD"}), own);

  // Not checked out, with commits the incoming ref lacks: refused, nothing changed.
  g(tree, {"checkout", "-q", "--detach"});
  got = c.Call("git.take-branch", take);
  EXPECT_EQ(got, failure(repo + " has commits of its own on lane: bring them back first"));
  EXPECT_EQ(g(repo, {"rev-parse", "refs/heads/lane"}), own);
}

TEST_F(GitTest, FetchAndPush) {
  std::string path = bare(root + "/origins/repo.git");
  std::string repo = clone(path, sys::Join({code, "repo"}));
  g(repo, {"checkout", "-q", "-b", "lane"});
  std::string sha = commit(repo, "lane", "1");
  // Without a remote, push-branch pushes to origin.
  EXPECT_EQ(c.Call("git.push-branch", "{\"dir\":" + q(repo) + R"(,"branch":"lane"})"), "{}");
  EXPECT_EQ(g(path, {"rev-parse", "refs/heads/lane"}), sha);

  std::string work = sys::Join({root, "work", "repo.git"});
  std::string newer = commit(work, "README", "two");
  g(work, {"push", "-q", "origin", "main"});
  // Without a remote, fetch uses origin.
  EXPECT_EQ(c.Call("git.fetch", R"({"dir":"~/code/repo"})"), "{}");
  EXPECT_EQ(g(repo, {"rev-parse", "refs/remotes/origin/main"}), newer);

  g(repo, {"remote", "add", "up", path});
  EXPECT_EQ(c.Call("git.fetch", "{\"dir\":" + q(repo) + R"(,"remote":"up"})"), "{}");
  EXPECT_EQ(g(repo, {"rev-parse", "refs/remotes/up/main"}), newer);
  std::string got = c.Call("git.fetch", "{\"dir\":" + q(repo) + R"(,"remote":"nope"})");
  // An unknown remote fails with git's own fetch error.
  EXPECT_TRUE(got.starts_with(failure("git fetch: "))) << got;
}

TEST_F(GitTest, CommitWIP) {
  std::string path = bare(root + "/origins/repo.git");
  std::string repo = clone(path, sys::Join({code, "repo"}));
  std::string params = "{\"dir\":" + q(repo) + "}";
  std::string head = g(repo, {"rev-parse", "HEAD"});
  auto wip = [&](const std::string& branch, const std::string& sha) {
    return R"({"branch":)" + q(branch) + R"(,"sha":)" + q(sha) + "}";
  };

  // Never on the default branch, nor on a detached HEAD.
  ASSERT_FALSE(sys::WriteFile(repo + "/new.txt", "work", 0644));
  // Changes on main, the default branch, are refused.
  EXPECT_EQ(
      c.Call("git.commit-wip", params),
      failure(repo + " has uncommitted changes on main; a WIP commit goes on a lane's branch, "
                     "never there"));
  g(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(
      c.Call("git.commit-wip", params),
      failure(repo + " has uncommitted changes on a detached HEAD; a WIP commit goes on a lane's "
                     "branch, never there"));
  // Neither refusal made a commit.
  EXPECT_EQ(g(repo, {"rev-parse", "HEAD"}), head);

  // A clean detached HEAD is named by its commit.
  fs::remove(repo + "/new.txt");
  // With nothing to commit, the branch field is the first 8 characters of HEAD's sha.
  EXPECT_EQ(c.Call("git.commit-wip", params), wip(head.substr(0, 8), head));

  // On a lane's branch every change is committed, as "WIP" without a message.
  g(repo, {"checkout", "-q", "-b", "lane"});
  ASSERT_FALSE(sys::WriteFile(repo + "/new.txt", "work", 0644));
  ASSERT_FALSE(sys::WriteFile(repo + "/README", "changed", 0644));
  std::string got = c.Call("git.commit-wip", params);
  std::string sha = g(repo, {"rev-parse", "HEAD"});
  EXPECT_NE(sha, head);
  EXPECT_EQ(got, wip("lane", sha));
  // With no message, the subject is "WIP", and the author comes from the configured user.
  EXPECT_EQ(g(repo, {"log", "-1", "--format=%s|%an <%ae>"}), "WIP|Tester <tester@example.test>");
  EXPECT_EQ(g(repo, {"status", "--porcelain"}), "");
  // Called again with nothing changed, no new commit is made and the same sha is answered.
  EXPECT_EQ(c.Call("git.commit-wip", params), wip("lane", sha));

  // Without user.email, as the fallback committer.
  writeConfig(false);
  ASSERT_FALSE(sys::WriteFile(repo + "/README", "again", 0644));
  got = c.Call("git.commit-wip", "{\"dir\":" + q(repo) + R"(,"message":"half done"})");
  EXPECT_EQ(got, wip("lane", g(repo, {"rev-parse", "HEAD"})));
  // The message becomes the subject, and both author and committer are the fallback.
  EXPECT_EQ(g(repo, {"log", "-1", "--format=%s|%an <%ae>|%cn <%ce>"}),
            fmt::format("half done|Velna <{0}>|Velna <{0}>", kFallbackEmail));

  EXPECT_TRUE(
      c.Call("git.commit-wip", R"({"dir":"/nowhere"})").starts_with(failure("git rev-parse: ")));
}

// A home whose PATH has the hanging stand-in as "git".
class HungGitTest : public GitTest {
 protected:
  // The link named git comes first on PATH, so every git the node runs is the hanging program.
  // That program records each run in the runs folder given through the environment.
  void SetUp() override {
    GitTest::SetUp();
    runs = sys::Join({root, "runs"});
    std::string bin = sys::Join({root, "bin"});
    fs::create_directories(runs);
    fs::create_directories(bin);
    fs::create_symlink(std::string(VELNA_STANDIN_DIR) + "/standin_git_hang", bin + "/git");
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("STANDIN_GIT_DIR", runs.c_str(), 1);
    // One second for each clone URL and for the fetch keeps the hanging runs short.
    SetGitLimitsForTest(1s, 1s);
  }

  // Each run of the stand-in: its arguments, folder and the two variables, one per line.
  std::vector<std::string> ranWith() {
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(runs))
      if (e.path().extension() == ".run") all.push_back(read(e.path()));
    std::sort(all.begin(), all.end());
    return all;
  }
  std::vector<int> pids() {
    std::vector<int> all;
    for (const auto& e : fs::directory_iterator(runs))
      if (e.path().extension() == ".pid") all.push_back(std::stoi(read(e.path())));
    return all;
  }
  // Whether the process has ended: gone, or a zombie waiting to be reaped.
  static bool ended(int pid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto stat = sys::ReadFile(fmt::format("/proc/{}/stat", pid));
      if (!stat) return true;
      auto close = stat->rfind(") ");
      if (close != std::string::npos && close + 2 < stat->size() &&
          (stat->at(close + 2) == 'Z' || stat->at(close + 2) == 'X'))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string runs;
};

TEST_F(HungGitTest, KilledWithItsChildrenAtTheLimit) {
  std::string got = c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/repo"})");
  // Each of the two clone URLs hits the one-second limit, and the error lists both.
  EXPECT_EQ(got, failure("n1 can't clone example.test/owner/repo (push the branch to it first): "
                         "git clone: context deadline exceeded\n"
                         "git clone: context deadline exceeded"));
  std::string checkout = sys::Join({code, "repo"});
  // The two recorded variables: prompting turned off (0) and ssh in batch mode.
  std::string env = "0\nssh -o BatchMode=yes\n";
  EXPECT_EQ(
      ranWith(),
      (std::vector<std::string>{
          "clone -q git@example.test:owner/repo.git " + checkout + "\n" + code + "\n" + env,
          "clone -q https://example.test/owner/repo.git " + checkout + "\n" + code + "\n" + env,
      }));
  // The folder of the timed-out clone is gone.
  EXPECT_FALSE(fs::exists(checkout));

  // The fetch of an existing checkout is given up at its limit, and the checkout used.
  std::string held = sys::Join({code, "held"});
  // A .git folder is enough for the checkout to count as present, so only the fetch is run.
  fs::create_directories(held + "/.git");
  EXPECT_EQ(c.Call("git.ensure-checkout", R"({"origin":"example.test/owner/held"})"),
            dirAnswer(held));
  // One run more: the fetch, whose timeout doesn't fail the call.
  EXPECT_EQ(ranWith().size(), 3u);
  EXPECT_EQ(ranWith().back(), "fetch -q origin\n" + held + "\n" + env);

  auto all = pids();
  // Three runs, each with one child: all six must have ended, since the whole process group is
  // killed.
  EXPECT_EQ(all.size(), 6u);  // each run and its child
  for (int pid : all) EXPECT_TRUE(ended(pid)) << pid;
}

// Each call fails before any git run or folder is made. A value starting with "-" would reach git
// as an option, and an empty, ".", ".." or "/" origin leaves no repository name for a folder.
TEST_F(HungGitTest, OptionsAndPlacesThatNameNoRepositoryAreRefused) {
  struct {
    std::string method, params, want;
  } cases[] = {
      {"git.init-checkout", R"({"origin":""})", R"("" names no repository)"},
      {"git.init-checkout", R"({"origin":"."})", R"("." names no repository)"},
      {"git.init-checkout", R"({"origin":"x/.."})", R"("x/.." names no repository)"},
      {"git.ensure-checkout", R"({"origin":"x/../"})", R"("x/../" names no repository)"},
      {"git.ensure-checkout", R"({"origin":"/"})", R"("/" names no repository)"},
      {"git.init-checkout", R"({"origin":"-x"})", R"(origin "-x" can't begin with "-")"},
      {"git.ensure-checkout", R"({"origin":"--upload-pack=touch pwned@h:r"})",
       R"(origin "--upload-pack=touch pwned@h:r" can't begin with "-")"},
      {"git.ensure-checkout", R"({"origin":"h/o/r","branch":"-b"})",
       R"(branch "-b" can't begin with "-")"},
      {"git.worktree", R"({"dir":"/r","branch":"--orphan"})",
       R"(branch "--orphan" can't begin with "-")"},
      {"git.take-branch", R"({"dir":"/r","branch":"-b"})", R"(branch "-b" can't begin with "-")"},
      {"git.push-branch", R"({"dir":"/r","branch":"-b"})", R"(branch "-b" can't begin with "-")"},
      {"git.push-branch", R"({"dir":"/r","branch":"b","remote":"--exec=x"})",
       R"(remote "--exec=x" can't begin with "-")"},
      {"git.fetch", R"({"dir":"/r","remote":"--upload-pack=touch pwned"})",
       R"(remote "--upload-pack=touch pwned" can't begin with "-")"},
  };
  for (const auto& t : cases)
    EXPECT_EQ(c.Call(t.method, t.params), failure(t.want)) << t.method << " " << t.params;
  // No git run happened at all.
  EXPECT_TRUE(ranWith().empty());
  // Not even the code folder was created.
  EXPECT_FALSE(fs::exists(code));
  EXPECT_FALSE(fs::exists(sys::Join({root, "pwned"})));
}

}  // namespace
}  // namespace velna::node

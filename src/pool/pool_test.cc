/*
 * Tests the pool records' JSON forms and the git helpers. Level round-trips as its number, and
 * unknown values print as "ok". ThreadSpec, Info and Load marshal by their omit-empty rules. The
 * git tests build real repositories under a temporary home and check default-branch choice, output
 * trimming, error texts, environment overrides and ending with a context.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "json/json.h"
#include "pool/git.h"
#include "pool/records.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::pool {
namespace {

using namespace std::chrono_literals;

TEST(Records, LevelIsANumberWithATextForm) {
  // Critical is written as its number, 2, not its text.
  EXPECT_EQ(json::Marshal(Level::Critical).value(), "2");
  struct Case {
    std::string json, text;
  } cases[] = {{"0", "ok"}, {"1", "warning"}, {"2", "critical"}, {"7", "ok"}, {"-1", "ok"}};
  // 7 and -1 are read without error and print "ok", yet marshal back unchanged: only the text form
  // falls back.
  for (const auto& tc : cases) {
    Level l = Level::OK;
    ASSERT_FALSE(json::Unmarshal(tc.json, l)) << tc.json;
    EXPECT_EQ(String(l), tc.text) << tc.json;
    EXPECT_EQ(json::Marshal(l).value(), tc.json);  // kept as read
  }
  Level l;
  // A JSON string is refused, even a valid name: Level reads only numbers.
  EXPECT_TRUE(json::Unmarshal(R"("ok")", l));
}

TEST(Records, JsonForms) {
  ThreadSpec only;
  only.ID = "t1";
  // Only id, project and dir lack OmitEmpty, so they appear even when empty.
  EXPECT_EQ(json::Marshal(only).value(), R"({"id":"t1","project":"","dir":""})");
  EXPECT_EQ(json::Marshal(ThreadSpec{}).value(), R"({"id":"","project":"","dir":""})");

  // The positional values follow the field order, ID through Origin, with true landing on Resume.
  ThreadSpec full{"t2", "s", "/p", "/d", "codex", "m", "high", "plan", "T", "go", true, "r", "o"};
  std::string text = json::Marshal(full).value();
  EXPECT_EQ(text,
            R"({"id":"t2","session":"s","project":"/p","dir":"/d","agent":"codex","model":"m",)"
            R"("effort":"high","mode":"plan","title":"T","prompt":"go","resume":true,"role":"r",)"
            R"("origin":"o"})");
  ThreadSpec back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(json::Marshal(back).value(), text);
  // Keys match without regard to case; unknown keys are ignored.
  ThreadSpec folded;
  ASSERT_FALSE(json::Unmarshal(R"({"ID":"x","Resume":true,"extra":1})", folded));
  EXPECT_EQ(folded.ID, "x");
  EXPECT_TRUE(folded.Resume);

  // cores and mem_bytes have no OmitEmpty, so the zero Info still writes them as 0.
  EXPECT_EQ(json::Marshal(Info{}).value(),
            R"({"name":"","os":"","arch":"","cores":0,"mem_bytes":0})");
  Info info{"box",
            "box.lan",
            "linux",
            "amd64",
            8,
            1ull << 40,
            {{"claude", true}, {"codex", false}},
            {{"git@x:b.git", "/b"}, {"git@x:a.git", "/a"}},
            "0.6.1"};
  // Repos is a std::map, so its keys come out sorted (a.git before b.git); agents keep vector
  // order; 1<<40 prints as 1099511627776.
  EXPECT_EQ(
      json::Marshal(info).value(),
      R"({"name":"box","hostname":"box.lan","os":"linux","arch":"amd64","cores":8,)"
      R"("mem_bytes":1099511627776,"agents":[{"name":"claude","signed_in":true},)"
      R"({"name":"codex","signed_in":false}],"repos":{"git@x:a.git":"/a","git@x:b.git":"/b"},)"
      R"("version":"0.6.1"})");

  Load load;
  // The half second survives as ".5"; Load omits nothing, so zero load5, cpu, sessions and working
  // still appear, and Warning prints as 1.
  load.At = *base::ParseRFC3339("2024-05-01T10:00:00.5Z");
  load.Load1 = 1.5;
  load.MemUsed = 123;
  load.Mem = Level::Warning;
  EXPECT_EQ(json::Marshal(load).value(),
            R"({"at":"2024-05-01T10:00:00.5Z","load1":1.5,"load5":0,"mem_used":123,"cpu":0,)"
            R"("mem":1,"sessions":0,"working":0})");
}

// Real repositories made with the real git, in a home of their own.
class GitTest : public ::testing::Test {
 protected:
  // Keeps the machine's system-wide git configuration out of the test repositories.
  void SetUp() override { setenv("GIT_CONFIG_NOSYSTEM", "1", 1); }

  std::string Dir(const std::string& name) {
    std::string d = sys::Join({root_, name});
    EXPECT_FALSE(sys::MkdirAll(d, 0755));
    return d;
  }
  void Run(const std::string& dir, std::vector<std::string> args) {
    auto [out, err] = Git(ctx_, dir, args);
    // ASSERT here ends only this helper, not the calling test.
    ASSERT_FALSE(err) << err.Text();
  }
  // A repository whose first branch is `branch`, with one commit unless empty.
  std::string Repo(const std::string& name, const std::string& branch, bool commit = true) {
    std::string d = Dir(name);
    // -b fixes each repository's first branch, whatever init.defaultBranch says.
    Run(d, {"init", "-q", "-b", branch});
    // The identity is given with -c, so the commit works without a configured user.
    if (commit)
      Run(d, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
              "--allow-empty", "-m", "first"});
    return d;
  }

  base::Context ctx_;
  velna::testing::TempHome home_{"pool-git"};
  std::string root_ = home_.Path();
};

TEST_F(GitTest, DefaultBranch) {
  std::string upstream = Repo("upstream", "trunk");
  // A clone records origin/HEAD as origin/trunk, so the first lookup succeeds.
  Run(root_, {"clone", "-q", upstream, sys::Join({root_, "clone"})});
  EXPECT_EQ(DefaultBranch(ctx_, sys::Join({root_, "clone"})), "trunk");

  EXPECT_EQ(DefaultBranch(ctx_, Repo("master-only", "master")), "master");
  std::string both = Repo("both", "master");
  Run(both, {"branch", "main"});
  EXPECT_EQ(DefaultBranch(ctx_, both), "main");
  EXPECT_EQ(DefaultBranch(ctx_, Repo("dev-only", "dev")), "main");
  // Without a commit, refs/heads/master doesn't verify, so this falls through to "main", as the
  // dev-only and non-repository cases do.
  EXPECT_EQ(DefaultBranch(ctx_, Repo("empty", "master", false)), "main");
  EXPECT_EQ(DefaultBranch(ctx_, Dir("not-a-repo")), "main");
}

TEST_F(GitTest, GitOutputsAndErrors) {
  std::string repo = Repo("r", "work");
  auto [branch, err] = Git(ctx_, repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_FALSE(err);
  EXPECT_EQ(branch, "work");  // trimmed

  // A failure that says nothing on standard error reports the run's own error.
  auto [none, quiet] = Git(ctx_, repo, {"rev-parse", "--verify", "--quiet", "refs/heads/nope"});
  // --quiet leaves standard error empty, so the message is the run's own exit-status text, and the
  // output is "".
  EXPECT_EQ(quiet.Text(), "git rev-parse: exit status 1");
  EXPECT_EQ(none, "");

  auto [out, loud] = Git(ctx_, Dir("plain"), {"status"});
  EXPECT_TRUE(loud.Text().starts_with("git status: fatal: not a git repository")) << loud.Text();

  // The settings come after this process's own, and win over them.
  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  // The "!env" alias prints the environment git's shell gets, showing that the two settings
  // override the values just set.
  auto [env, envErr] = Git(ctx_, repo, {"-c", "alias.e=!env", "e"});
  ASSERT_FALSE(envErr) << envErr.Text();
  auto lines = base::Split(env, "\n");
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("LC_ALL=C"));
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  EXPECT_FALSE(has("LC_ALL=fr_FR.UTF-8"));
}

TEST_F(GitTest, GitEndsWithItsContext) {
  std::string repo = Repo("r", "main");
  // A 100 ms deadline against a 30 s sleep.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto start = std::chrono::steady_clock::now();
  // git's alias runs a shell, whose own child also holds the output open.
  auto [out, err] = Git(ctx, repo, {"-c", "alias.wait=!sleep 30; true", "wait"});
  // Finishing well under the sleep shows the run was ended by the context, even though a
  // grandchild held the output.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The deadline stays the error's cause, and the prefix is "git -c" because args[0] is "-c".
  EXPECT_TRUE(base::Is(err, base::ErrDeadline)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("git -c: ")) << err.Text();
}

}  // namespace
}  // namespace velna::pool

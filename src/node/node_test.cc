#include "node/node.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "json/json.h"
#include "node/threads.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/process.h"
#include "tc/core.h"
#include "testing/temp_home.h"
#include "testing/test_adapter.h"

namespace velna::node {
namespace {

TEST(NormalizeOrigin, Forms) {
  struct {
    std::string in, want;
  } cases[] = {
      {"git@github.com:owner/repo.git", "github.com/owner/repo"},
      {"ssh://git@github.com:2222/owner/repo.git", "github.com/owner/repo"},
      {"github.com:owner/repo/", "github.com/owner/repo"},
      {"https://github.com/owner/repo", "github.com/owner/repo"},
      {"  https://github.com/owner/repo.git\n", "github.com/owner/repo"},
      {"http://example.org/a/b", "example.org/a/b"},
      {"git://example.org/a/b.git", "example.org/a/b"},
      {"git+ssh://git@example.org/a/b.git", "example.org/a/b"},
      // A password's colon comes before the "@", which therefore stays.
      {"https://user:token@example.org/a/b.git", "user/token@example.org/a/b"},
      {"https://user@example.org:8443/a/b.git", "example.org/a/b"},
      {"ssh://example.org:22/a/b", "example.org/a/b"},
      // A port needs the slash after it; digits alone stay part of the path.
      {"example.org:2222", "example.org/2222"},
      {"example.org:12ab/c", "example.org/12ab/c"},
      // An "@" after the first separator is part of the path.
      {"example.org/a/b@c", "example.org/a/b@c"},
      // A colon after a slash is no host separator.
      {"/srv/git/repo.git", "/srv/git/repo"},
      {"./a:b", "./a:b"},
      {"user@host", "host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeOrigin(c.in), c.want) << c.in;
}

TEST(CodeDir, VariableElseHome) {
  testing::TempHome home("velna-node");
  unsetenv("VELNA_CODE_DIR");
  EXPECT_EQ(codeDir(), sys::Join({home.Path(), "code"}));
  setenv("VELNA_CODE_DIR", "/somewhere/else", 1);
  EXPECT_EQ(codeDir(), "/somewhere/else");
  setenv("VELNA_CODE_DIR", "", 1);
  EXPECT_EQ(codeDir(), sys::Join({home.Path(), "code"}));
}

TEST(ExpandHome, Forms) {
  testing::TempHome home("velna-node");
  EXPECT_EQ(expandHome("~"), home.Path());
  EXPECT_EQ(expandHome("~/src/x"), sys::Join({home.Path(), "src/x"}));
  EXPECT_EQ(expandHome("~other/x"), "~other/x");
  EXPECT_EQ(expandHome("/abs/~"), "/abs/~");
  EXPECT_EQ(expandHome(""), "");
}

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  auto out = sys::Run(base::Context(), sys::Cmd{.Args = args});
  ASSERT_TRUE(out.status.ok()) << out.err;
}

void repo(const std::string& dir, const std::string& origin) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  if (!origin.empty()) git(dir, {"remote", "add", "origin", origin});
}

TEST(OriginOf, Sections) {
  testing::TempHome home("velna-node");
  auto write = [&](const std::string& name, const std::string& config) {
    std::string dir = sys::Join({home.Path(), name});
    std::filesystem::create_directories(sys::Join({dir, ".git"}));
    EXPECT_FALSE(sys::WriteFile(sys::Join({dir, ".git", "config"}), config, 0644));
    return dir;
  };
  EXPECT_EQ(originOf(write("after",
                           "[core]\n\tbare = false\n[remote \"upstream\"]\n"
                           "\turl = git@other.org:x/y.git\n[remote \"origin\"]\n"
                           "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
                           "\turl = git@example.org:o/r.git\n")),
            "example.org/o/r");
  EXPECT_EQ(originOf(write("elsewhere",
                           "[remote \"upstream\"]\n\turl = git@other.org:x/y.git\n"
                           "[branch \"main\"]\n\turl = git@no.org:n/n.git\n")),
            "");
  EXPECT_EQ(originOf(write("spaces", "  [remote \"origin\"]  \n  url=  https://h.org/a/b  \n")),
            "h.org/a/b");
  EXPECT_EQ(originOf(write("left", "[remote \"origin\"]\n[core]\n\turl = git@h.org:a/b\n")), "");
  EXPECT_EQ(originOf(write("long", "[remote \"origin\"]\n\tx = " + std::string(70000, 'x') +
                                       "\n\turl = git@h.org:a/b\n")),
            "");
  EXPECT_EQ(originOf(sys::Join({home.Path(), "missing"})), "");
}

// A node whose memory reading and thread list the test sets.
class FixedNode : public Node {
 public:
  using Node::Node;
  std::pair<uint64_t, uint64_t> mem{0, 0};
  int memReads = 0;
  std::vector<ThreadInfo> threadList;
  std::pair<uint64_t, uint64_t> memory() override {
    ++memReads;
    return mem;
  }
  std::vector<ThreadInfo> Threads() override { return threadList; }
};

TEST(Load, MemoryLevelsAndSessions) {
  FixedNode n("n");
  struct {
    std::pair<uint64_t, uint64_t> mem;
    pool::Level want;
    uint64_t used;
  } cases[] = {
      {{100, 91}, pool::Level::Warning, 91},
      {{100, 93}, pool::Level::Critical, 93},
      {{100, 80}, pool::Level::OK, 80},  // strict: exactly 0.8 is ok
      {{100, 81}, pool::Level::Warning, 81},
      {{25, 23}, pool::Level::Warning, 23},  // exactly 0.92 is a warning
      {{0, 0}, pool::Level::OK, 0},          // a failed reading
  };
  for (const auto& c : cases) {
    n.mem = c.mem;
    auto l = n.Load();
    EXPECT_EQ(l.Mem, c.want) << c.mem.second << "/" << c.mem.first;
    EXPECT_EQ(l.MemUsed, c.used);
    EXPECT_FALSE(base::IsZero(l.At));
  }
  n.threadList = {
      {.State = "exited"}, {.State = "idle"}, {.State = "working"}, {.State = "asking"}};
  listChanged();
  auto l = n.Load();
  EXPECT_EQ(l.Sessions, 3);
  EXPECT_EQ(l.Working, 2);
}

// The answer node.load keeps shows a change of the threads at once, and tells the time of the
// reading it was made from as the wall clock gives it, with the local offset.
TEST(Load, KeptAnswerShowsAThreadAtOnce) {
  setenv("TZ", "<+03>-3", 1);
  tzset();
  FixedNode n("n");
  n.mem = {100, 50};
  pool::Load before, after;
  std::string text = *n.loadJSON();
  ASSERT_FALSE(json::Unmarshal(text, before));
  EXPECT_EQ(before.Sessions, 0);
  EXPECT_EQ(before.At.Offset(), 3 * 3600);
  EXPECT_LT(base::Now() - before.At, std::chrono::minutes(1));

  n.threadList = {{.State = "working"}, {.State = "idle"}};
  listChanged();
  ASSERT_FALSE(json::Unmarshal(*n.loadJSON(), after));
  EXPECT_EQ(after.Sessions, 2);
  EXPECT_EQ(after.Working, 1);
  EXPECT_EQ(after.MemUsed, 50u);
  unsetenv("TZ");
  tzset();
}

// Each call tells the time it was made, and values read then: what the node keeps of its
// answers never holds them back.
TEST(Load, EachCallTellsItsOwnTime) {
  FixedNode n("n");
  n.mem = {100, 50};
  pool::Load first, second;
  ASSERT_FALSE(json::Unmarshal(*n.loadJSON(), first));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n.mem = {100, 60};
  ASSERT_FALSE(json::Unmarshal(*n.loadJSON(), second));
  EXPECT_GE(second.At - first.At, std::chrono::milliseconds(20));
  EXPECT_EQ(second.MemUsed, 60u);
}

TEST(Load, RealReadings) {
  auto n = Node::New("n");
  auto l = n->Load();
  auto mem = sys::ReadMemInfo();
  ASSERT_TRUE(mem);
  EXPECT_GT(l.MemUsed, 0u);
  EXPECT_LE(l.MemUsed, mem->Total);
  auto avg = sys::ReadLoadAvg();
  ASSERT_TRUE(avg);
  EXPECT_GE(l.Load1, 0);
  EXPECT_GE(l.Load5, 0);
}

TEST(MemBytes, KeptOnceRead) {
  FixedNode n("n");
  EXPECT_EQ(n.memBytes(), 0u);  // a failed reading is tried again
  n.mem = {1000, 10};
  EXPECT_EQ(n.memBytes(), 1000u);
  n.mem = {2000, 10};
  EXPECT_EQ(n.memBytes(), 1000u);
  EXPECT_EQ(n.memReads, 2);
}

TEST(ParseMemInfo, Lines) {
  auto m = sys::ParseMemInfo(
      "MemTotal:       16318504 kB\nMemFree:         1000000 kB\nMemAvailable:    8159252 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 16318504ull * 1024);
  EXPECT_EQ(m->Available, 8159252ull * 1024);
  EXPECT_FALSE(sys::ParseMemInfo("MemTotal: 10 kB\nMemFree: 5 kB\n"));
  EXPECT_FALSE(sys::ParseMemInfo("MemTotalX: 10 kB\nMemAvailable: 5 kB\n"));
}

// A home with a PATH of its own, where "claude" is the stand-in when asked for.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = sys::Join({home.Path(), "bin"});
    std::filesystem::create_directories(bin);
    count = sys::Join({home.Path(), "runs"});
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("STANDIN_CLAUDE_COUNT", count.c_str(), 1);
    setenv("STANDIN_CLAUDE_AUTH", "in", 1);
    unsetenv("ANTHROPIC_API_KEY");
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    unsetenv("CLAUDE_CONFIG_DIR");
    static bool registered = [] {
      agent::Register(std::make_shared<testing::TestAdapter>("aaa-test"));
      return true;
    }();
    (void)registered;
  }
  void TearDown() override { SetKeptForTest({}, {}); }
  void installClaude() {
    std::filesystem::create_symlink(std::string(VELNA_STANDIN_DIR) + "/standin_claude",
                                    sys::Join({bin, "claude"}));
  }
  int runs() {
    auto text = sys::ReadFile(count);
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  testing::TempHome home{"velna-node"};
  std::string bin, count;
};

TEST_F(AgentsTest, ClaudeFirstAndKept) {
  installClaude();
  auto n = Node::New("n");
  auto list = n->Agents();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "claude");
  EXPECT_TRUE(list[0].SignedIn);
  EXPECT_EQ(list[1].Name, "aaa-test");
  EXPECT_EQ(runs(), 1);
  // Within the minute the list is not built again, through node.info either.
  n->Info();
  n->Agents();
  EXPECT_EQ(runs(), 1);
  SetKeptForTest(std::chrono::nanoseconds(1), std::chrono::seconds(30));
  n->Agents();
  EXPECT_EQ(runs(), 2);
}

// The answer node.info keeps shows a change of what it lists at once, not once the machine's
// reading expires: a checkout made, an agent found when its list is built again.
TEST_F(AgentsTest, KeptInfoShowsAChangeAtOnce) {
  const std::string code = sys::Join({home.Path(), "code"});
  setenv("VELNA_CODE_DIR", code.c_str(), 1);
  auto n = Node::New("n");
  auto shown = [&] { return *n->infoJSON(); };
  std::string before = shown();
  EXPECT_EQ(before, json::Marshal(n->Info()).value());
  EXPECT_EQ(before.find("\"repos\""), std::string::npos);
  EXPECT_EQ(before.find("\"claude\""), std::string::npos);

  std::filesystem::create_directories(sys::Join({code, "r", ".git"}));
  ASSERT_FALSE(sys::WriteFile(sys::Join({code, "r", ".git", "config"}),
                              "[remote \"origin\"]\n\turl = git@h.org:a/b.git\n", 0600));
  n->forgetRepos();  // as a checkout does
  EXPECT_NE(shown().find(R"("repos":{"h.org/a/b":)"), std::string::npos);

  installClaude();
  SetKeptForTest(std::chrono::nanoseconds(1), std::chrono::seconds(30));
  std::string after = shown();
  EXPECT_NE(after.find(R"("agents":[{"name":"claude","signed_in":true})"), std::string::npos);
  EXPECT_EQ(after, json::Marshal(n->Info()).value());

  // A core set up at start: its program path names nothing, so it never starts.
  SetKeptForTest({}, {});
  auto core = tc::NewCore(sys::Join({home.Path(), "no-core"}), "velna",
                          {"XDG_STATE_HOME=" + home.Path(), "USER=u"});
  ASSERT_TRUE(core);
  n->UseCore(*core);
  std::string withCore = shown();
  EXPECT_NE(withCore.find(R"("tc":{"session":"velna",)"), std::string::npos);
  EXPECT_EQ(withCore, json::Marshal(n->Info()).value());
  n->waitAdopted();
  unsetenv("VELNA_CODE_DIR");
}

// The values node.info reads at the time of the call show at once, though its answer is kept.
TEST_F(AgentsTest, KeptInfoReadsItsValuesAtEachCall) {
  testing::SavedEnv saved{"VELNA_WORKSPACE"};
  auto n = Node::New("n");
  setenv("VELNA_WORKSPACE", "/w/one.json", 1);
  EXPECT_NE(n->infoJSON()->find(R"("workspace":"/w/one.json")"), std::string::npos);
  setenv("VELNA_WORKSPACE", "/w/two.json", 1);
  std::string after = *n->infoJSON();
  EXPECT_NE(after.find(R"("workspace":"/w/two.json")"), std::string::npos) << after;
  EXPECT_EQ(after, json::Marshal(n->Info()).value());
}

// Callers on many threads at once, while what the answers show keeps changing, each get a whole
// answer; once the changes stop, the next change shows at once. (A map a caller built from an
// earlier reading of the folder may be kept last, as two builds at once may be.)
TEST_F(AgentsTest, KeptAnswersUnderConcurrentCallers) {
  const std::string code = sys::Join({home.Path(), "code"});
  setenv("VELNA_CODE_DIR", code.c_str(), 1);
  auto n = Node::New("n");
  std::atomic<int> broken{0};
  {
    // Stopped and joined as the block ends, however it ends.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto info = n->infoJSON();
          auto load = n->loadJSON();
          if (!info || !load || !json::Valid(*info) || !json::Valid(*load)) ++broken;
        }
      });
    for (int i = 0; i < 20; ++i) {
      std::filesystem::create_directories(sys::Join({code, std::to_string(i), ".git"}));
      ASSERT_FALSE(sys::WriteFile(
          sys::Join({code, std::to_string(i), ".git", "config"}),
          "[remote \"origin\"]\n\turl = git@h.org:a/" + std::to_string(i) + ".git\n", 0600));
      n->forgetRepos();
      listChanged();
      n->Repos();
    }
  }
  EXPECT_EQ(broken, 0);
  n->forgetRepos();
  std::string last = *n->infoJSON();
  EXPECT_NE(last.find(R"("h.org/a/19":)"), std::string::npos);
  EXPECT_EQ(last, json::Marshal(n->Info()).value());
  unsetenv("VELNA_CODE_DIR");
}

TEST_F(AgentsTest, NoClaudeWithoutTheProgram) {
  setenv("ANTHROPIC_API_KEY", "sk-test", 1);
  auto n = Node::New("n");
  auto list = n->Agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "aaa-test");
  EXPECT_TRUE(n->claudeSignedIn());
}

TEST_F(AgentsTest, SignedIn) {
  installClaude();
  auto n = Node::New("n");
  struct {
    const char* auth;
    bool credentials, oauth, want;
  } cases[] = {
      {"in", false, false, true},      {"out", true, true, false},  // the program's answer wins
      {"silent", false, false, false}, {"silent", true, false, true}, {"silent", false, true, true},
  };
  for (const auto& c : cases) {
    setenv("STANDIN_CLAUDE_AUTH", c.auth, 1);
    std::string creds = sys::Join({home.Path(), ".claude", ".credentials.json"});
    std::string account = sys::Join({home.Path(), ".claude.json"});
    std::filesystem::remove(creds);
    std::filesystem::remove(account);
    if (c.credentials) {
      std::filesystem::create_directories(sys::DirName(creds));
      ASSERT_FALSE(sys::WriteFile(creds, "{}", 0600));
    }
    if (c.oauth) {
      ASSERT_FALSE(sys::WriteFile(account, "{\"oauthAccount\": {}}", 0600));
    }
    EXPECT_EQ(n->claudeSignedIn(), c.want) << c.auth << c.credentials << c.oauth;
  }
}

TEST(Info, MachineAndCheckouts) {
  testing::TempHome home("velna-node");
  std::string code = sys::Join({home.Path(), "code"});
  setenv("VELNA_CODE_DIR", code.c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  unsetenv("VELNA_WORKSPACE");
  repo(sys::Join({code, "b-copy"}), "git@example.org:o/r.git");
  repo(sys::Join({code, "a-first"}), "https://example.org/o/r");
  repo(sys::Join({code, "other"}), "ssh://git@example.org:2222/o/other.git");
  repo(sys::Join({code, "no-origin"}), "");
  std::filesystem::create_directories(sys::Join({code, "plain"}));
  ASSERT_FALSE(sys::WriteFile(sys::Join({code, "file"}), "x", 0644));

  auto n = Node::New("");
  auto in = n->Info();
  EXPECT_EQ(in.Machine.Name, sys::Hostname());
  EXPECT_EQ(in.Machine.Hostname, sys::Hostname());
  EXPECT_EQ(in.Machine.OS, "linux");
  EXPECT_EQ(in.Machine.Arch, "amd64");
  EXPECT_EQ(in.Machine.Cores, sys::NumCPU());
  EXPECT_GT(in.Machine.MemBytes, 0u);
  EXPECT_EQ(in.Machine.Version, "0.6.1");
  std::map<std::string, std::string> want = {
      {"example.org/o/r", sys::Join({code, "a-first"})},
      {"example.org/o/other", sys::Join({code, "other"})},
  };
  EXPECT_EQ(in.Machine.Repos, want);
  EXPECT_EQ(in.Home, home.Path());
  EXPECT_EQ(in.CodeDir, code);
  EXPECT_EQ(in.PID, getpid());
  EXPECT_EQ(in.Exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_GT(in.ExeMod, 0);
  EXPECT_FALSE(in.TC);

  auto text = json::Marshal(in);
  ASSERT_TRUE(text);
  // The machine's keys first, then the node's, and no "tc" without a core.
  auto at = [&](std::string_view key) { return text->find("\"" + std::string(key) + "\":"); };
  EXPECT_LT(at("name"), at("hostname"));
  EXPECT_LT(at("repos"), at("version"));
  EXPECT_LT(at("version"), at("protocol"));
  EXPECT_LT(at("code_dir"), at("pid"));
  EXPECT_EQ(at("tc"), std::string::npos);
  EXPECT_NE(text->find("\"protocol\":1,"), std::string::npos);

  // A new checkout shows once the map is forgotten, not before.
  repo(sys::Join({code, "new"}), "git@example.org:o/new.git");
  EXPECT_EQ(n->Repos().count("example.org/o/new"), 0u);
  n->forgetRepos();
  EXPECT_EQ(n->Repos().count("example.org/o/new"), 1u);
}

TEST(Info, WorkspaceFromTheVariable) {
  testing::TempHome home("velna-node");
  setenv("VELNA_WORKSPACE", (home.Path() + "//ws/./w.json").c_str(), 1);
  EXPECT_EQ(Node::New("n")->Info().Workspace, home.Path() + "/ws/w.json");
  unsetenv("VELNA_WORKSPACE");
}

}  // namespace
}  // namespace velna::node

/*
 * Unit tests for the Claude adapter's plain functions and its Adapter methods. Each test runs in a
 * fixture that points HOME, the XDG folders and CLAUDE_CONFIG_DIR at a fresh temporary tree and
 * puts an empty bin folder first on PATH. The tests check the command lines built from specs,
 * where the claude program is found, the environment handed on, and how project folders and
 * transcripts are located. They also cover moving transcript files with Files and Place, and the
 * sign-in check with its time limit. Tests that need claude link a scripted program into bin;
 * tests that need it absent skip when it sits in a fixed install folder.
 */
#include "claude/adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/strings.h"
#include "sys/env.h"
#include "sys/files.h"

namespace velna::claude {
namespace {

namespace fs = std::filesystem;

// Each test gets its own home, XDG and Claude Code folders, and a PATH without claude.
class AdapterTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary root with separate home, config and bin folders.
  void SetUp() override {
    char tmpl[] = "/tmp/claude-adapter-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    home = root + "/home";
    config = root + "/config";
    bin = root + "/bin";
    for (const auto& d : {home, config, bin}) ASSERT_FALSE(sys::MkdirAll(d, 0755));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    // bin comes first, so a claude linked there by installClaude is found before anything in
    // /usr/bin or /bin.
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    // Both keys are cleared because Check counts either one, when set, as signed in.
    unsetenv("ANTHROPIC_API_KEY");
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
  }
  // remove_all with an error_code never throws, so a failed cleanup doesn't fail the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Puts the stand-in claude on the PATH.
  void installClaude() { fs::create_symlink(VELNA_STANDIN_DIR "/standin_claude", bin + "/claude"); }
  void write(const std::string& path, std::string_view data) {
    ASSERT_FALSE(sys::MkdirAll(sys::DirName(path), 0755));
    ASSERT_FALSE(sys::WriteFile(path, data, 0644));
  }
  // Binary's last fallbacks are these absolute paths, which the fixture's environment can't hide,
  // so tests that need claude absent skip when either exists.
  bool noFixedClaude() {
    // The last fallback folders are fixed; a claude installed there would be found.
    return !sys::Exists("/usr/local/bin/claude") && !sys::Exists("/opt/homebrew/bin/claude");
  }

  std::string root, home, config, bin;
};

// The nine arguments Args puts before the session flags. Every expected command is the spec's
// command, then these, then the case's flags.
const std::vector<std::string> kStream = {"-p",
                                          "--input-format",
                                          "stream-json",
                                          "--output-format",
                                          "stream-json",
                                          "--verbose",
                                          "--include-partial-messages",
                                          "--permission-prompt-tool",
                                          "stdio"};

// The spec's Session field is ignored here: in the first two cases "other" never appears, and ID
// alone feeds --session-id or --resume.
TEST_F(AdapterTest, CommandLines) {
  auto mcp = std::make_shared<agent::MCP>(
      agent::MCP{.Name = "velna", .Config = R"({"mcpServers":{"velna":{"type":"http"}}})"});
  struct {
    std::string name;
    agent::Spec spec;
    std::vector<std::string> flags;
  } cases[] = {
      {"new session", {.ID = "t1", .Session = "other"}, {"--session-id", "t1"}},
      {"resume", {.ID = "t1", .Session = "other", .Resume = true}, {"--resume", "t1"}},
      {"everything",
       {.ID = "t1",
        .Model = "opus",
        .Effort = "high",
        .Mode = "plan",
        .Instructions = "Be brief.",
        .MCP = mcp,
        .Allowed = {"Read", "Grep"}},
       {"--session-id", "t1", "--model", "opus", "--effort", "high", "--permission-mode", "plan",
        "--append-system-prompt", "Be brief.", "--mcp-config", mcp->Config, "--allowedTools",
        "Read,Grep"}},
      {"bypass",
       {.ID = "t1", .Mode = "bypassPermissions"},
       {"--session-id", "t1", "--dangerously-skip-permissions"}},
      // Written to a file, the configuration goes as the file's path: no token on the command
      // line.
      {"MCP in a file",
       {.ID = "t1",
        .MCP = std::make_shared<agent::MCP>(
            agent::MCP{.Name = "velna", .Config = mcp->Config, .File = "/a/t1/mcp.json"})},
       {"--session-id", "t1", "--mcp-config", "/a/t1/mcp.json"}},
      {"MCP without configuration",
       {.ID = "t1", .MCP = std::make_shared<agent::MCP>(agent::MCP{.Name = "velna", .URL = "u"})},
       {"--session-id", "t1"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The flag order is session, model, effort, permission mode, system prompt, MCP configuration,
    // then the allowed tools joined by commas. "bypassPermissions" becomes
    // --dangerously-skip-permissions instead of --permission-mode, and an MCP record without
    // Config adds nothing.
    EXPECT_EQ(SessionFlags(SettingsOf(tc.spec)), tc.flags);
    // A spec's command replaces the program, and claude need not be installed for it.
    tc.spec.Command = {"/bin/fake", "--fake-flag"};
    auto cmd = Adapter().Command(tc.spec);
    ASSERT_TRUE(cmd) << cmd.error().Text();
    std::vector<std::string> want = {"/bin/fake", "--fake-flag"};
    want.insert(want.end(), kStream.begin(), kStream.end());
    want.insert(want.end(), tc.flags.begin(), tc.flags.end());
    EXPECT_EQ(cmd->Args, want);
    // Command hands on the same filtered environment that Env returns.
    EXPECT_EQ(cmd->Env, Env());
  }
  // An empty mode adds no flags at all.
  EXPECT_EQ(ModeArgs(""), std::vector<std::string>{});
  EXPECT_EQ(ModeArgs("acceptEdits"),
            (std::vector<std::string>{"--permission-mode", "acceptEdits"}));
}

// With no claude on PATH or in any fallback folder, Command, TUI and Check all report errNoClaude.
TEST_F(AdapterTest, WithoutClaude) {
  if (!noFixedClaude()) GTEST_SKIP() << "claude is installed in a fixed folder";
  EXPECT_EQ(Binary(), "");
  agent::Spec spec{.ID = "t1", .Dir = root};
  auto cmd = Adapter().Command(spec);
  ASSERT_FALSE(cmd);
  // base::Is matches the error by its kind rather than by its text.
  EXPECT_TRUE(base::Is(cmd.error(), errNoClaude));
  // The terminal UI needs claude even when the spec names a command.
  spec.Command = {"/bin/fake"};
  auto tui = Adapter().TUI(spec, "");
  ASSERT_FALSE(tui);
  EXPECT_EQ(tui.error().Text(), errNoClaude.text);
  // Check reports the same reason text when the program is missing.
  auto a = Adapter().Check(base::Context());
  EXPECT_FALSE(a.Installed);
  EXPECT_FALSE(a.SignedIn);
  EXPECT_EQ(a.Why, errNoClaude.text);
}

// PATH takes precedence over the fallback folders. A fallback file counts only once it is
// executable, and a directory with the program's name is skipped.
TEST_F(AdapterTest, BinaryFallsBackToTheInstallerFolders) {
  if (!noFixedClaude()) GTEST_SKIP() << "claude is installed in a fixed folder";
  std::string local = home + "/.claude/local/claude";
  write(local, "#!/bin/sh\n");
  EXPECT_EQ(Binary(), "");  // not a program until it can be run
  ASSERT_EQ(chmod(local.c_str(), 0755), 0);
  EXPECT_EQ(Binary(), local);
  ASSERT_FALSE(sys::MkdirAll(home + "/.local/bin/claude", 0755));  // a folder is passed over
  EXPECT_EQ(Binary(), local);
  installClaude();
  EXPECT_EQ(Binary(), bin + "/claude");
}

// TUI always runs the claude found by Binary and ignores both the spec's command and the socket.
// Its environment is Env plus PWD set to the spec's folder.
TEST_F(AdapterTest, TerminalUI) {
  installClaude();
  agent::Spec spec{.ID = "t1", .Dir = root, .Model = "sonnet", .Command = {"/bin/fake"}};
  auto tui = Adapter().TUI(spec, "/ignored.sock");
  ASSERT_TRUE(tui) << tui.error().Text();
  EXPECT_EQ(tui->Args,
            (std::vector<std::string>{bin + "/claude", "--session-id", "t1", "--model", "sonnet"}));
  EXPECT_FALSE(tui->Joins);
  ASSERT_TRUE(tui->Env);
  auto env = Env();
  env.push_back("PWD=" + root);
  EXPECT_EQ(*tui->Env, env);

  // Its tools come from a file only: the configuration's text holds the token.
  const std::string config =
      R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer tok"},"type":"http","url":"u"}}})";
  // With the configuration only as text, no --mcp-config flag is added. With a file, that file's
  // path is passed.
  spec.MCP = std::make_shared<agent::MCP>(agent::MCP{.Name = "velna", .Config = config});
  EXPECT_EQ(Adapter().TUI(spec, "")->Args,
            (std::vector<std::string>{bin + "/claude", "--session-id", "t1", "--model", "sonnet"}));
  spec.MCP = std::make_shared<agent::MCP>(
      agent::MCP{.Name = "velna", .Config = config, .File = "/a/t1/view.json"});
  EXPECT_EQ(Adapter().TUI(spec, "")->Args,
            (std::vector<std::string>{bin + "/claude", "--session-id", "t1", "--model", "sonnet",
                                      "--mcp-config", "/a/t1/view.json"}));
}

// Only the exact names listed are dropped. CLAUDECODEX and XZELK_A show that neither a longer name
// starting with a dropped name nor a name containing another one is removed. ANTHROPIC_API_KEY and
// CLAUDE_CONFIG_DIR are kept.
TEST_F(AdapterTest, EnvironmentDropsClaudeSessionMarks) {
  const char* set[][2] = {{"CLAUDECODE", "1"},
                          {"CLAUDE_PID", "7"},
                          {"CLAUDE_EFFORT", "high"},
                          {"CLAUDE_CODE_OAUTH_TOKEN", "tok"},
                          {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                          {"ZELK_SESSION", "z"},
                          {"ANTHROPIC_API_KEY", "key"},
                          {"CLAUDECODEX", "kept"},
                          {"XZELK_A", "kept"}};
  for (auto& kv : set) setenv(kv[0], kv[1], 1);
  std::vector<std::string> names;
  for (const auto& e : Env()) names.push_back(e.substr(0, e.find('=')));
  auto has = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (auto n : {"CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT", "CLAUDE_CODE_OAUTH_TOKEN",
                 "CLAUDE_CODE_ENTRYPOINT", "ZELK_SESSION"})
    EXPECT_FALSE(has(n)) << n;
  for (auto n : {"ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR", "CLAUDECODEX", "XZELK_A", "HOME"})
    EXPECT_TRUE(has(n)) << n;
  // The variables are cleared again so later tests in the process don't see them.
  for (auto& kv : set) unsetenv(kv[0]);
}

// An empty CLAUDE_CONFIG_DIR counts as unset, so the folder falls back to .claude under HOME.
TEST_F(AdapterTest, ConfigDir) {
  EXPECT_EQ(ConfigDir(), config);
  setenv("CLAUDE_CONFIG_DIR", "", 1);
  EXPECT_EQ(ConfigDir(), home + "/.claude");
}

// ProjectDir resolves symlinks, "." and a trailing slash before naming the folder, so all three
// spellings give one name.
TEST_F(AdapterTest, ProjectDir) {
  std::string work = root + "/my work.d";
  ASSERT_FALSE(sys::MkdirAll(work, 0755));
  fs::create_symlink(work, root + "/link");
  // Every character but an ASCII letter or digit becomes one "-".
  std::string name;
  for (char c : work) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  EXPECT_EQ(ProjectDir(work), config + "/projects/" + name);
  EXPECT_EQ(ProjectDir(root + "/link"), ProjectDir(work));
  EXPECT_EQ(ProjectDir(root + "/./link/"), ProjectDir(work));
  // Folders that differ only in punctuation share a project folder; a missing folder is taken
  // as it is, and a character outside ASCII counts once.
  EXPECT_EQ(ProjectDir("/nowhere/a.b_c d"), config + "/projects/-nowhere-a-b-c-d");
  EXPECT_EQ(ProjectDir("/nowhere/a-b-c-d"), ProjectDir("/nowhere/a.b_c d"));
  EXPECT_EQ(ProjectDir("/nowhere/café"), config + "/projects/-nowhere-caf-");
}

// No transcript anywhere gives an empty path. The session's own project folder wins, and otherwise
// the first match in sorted order (-a before -b) is used.
TEST_F(AdapterTest, Transcript) {
  std::string work = root + "/w";
  ASSERT_FALSE(sys::MkdirAll(work, 0755));
  std::string own = ProjectDir(work) + "/s1.jsonl";
  EXPECT_EQ(Transcript("s1", work), "");
  write(config + "/projects/-b/s1.jsonl", "{}\n");
  write(config + "/projects/-a/s1.jsonl", "{}\n");
  write(config + "/projects/-c/s2.jsonl", "{}\n");
  // Only elsewhere: the first other project folder in sorted order.
  EXPECT_EQ(Transcript("s1", work), config + "/projects/-a/s1.jsonl");
  write(own, "{}\n");
  EXPECT_EQ(Transcript("s1", work), own);
  EXPECT_EQ(Transcript("s2", work), config + "/projects/-c/s2.jsonl");
  // Ids are names, never patterns or paths.
  EXPECT_EQ(Transcript("s*", work), "");
  EXPECT_EQ(Transcript("../-a/s1", work), "");
}

// With no transcript, Files and History both fail with ErrNotExist. Once one exists, Files returns
// it plus everything under the session's folder, sorted and relative to the project folder.
TEST_F(AdapterTest, FilesAndPlace) {
  std::string work = root + "/w";
  ASSERT_FALSE(sys::MkdirAll(work, 0755));
  agent::Spec spec{.ID = "s1", .Dir = work};
  Adapter a;
  auto none = a.Files(spec);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist));
  auto history = a.History(spec, -1, 20);
  ASSERT_FALSE(history);
  EXPECT_TRUE(base::Is(history.error(), base::ErrNotExist));

  std::string proj = ProjectDir(work);
  write(proj + "/s1.jsonl", R"({"type":"user","uuid":"u1","message":{"content":"hi"}})"
                            "\n");
  auto alone = a.Files(spec);
  ASSERT_TRUE(alone) << alone.error().Text();
  ASSERT_EQ(alone->size(), 1u);  // no session folder: the transcript alone
  write(proj + "/s1/subagents/agent-b.jsonl", "b");
  write(proj + "/s1/subagents/agent-a.jsonl", "a");
  write(proj + "/s1/tool-results/x.txt", "x");
  // s10 starts with "s1" but is another session's folder, so it must not be picked up.
  write(proj + "/s10/other.jsonl", "not this session");
  auto files = a.Files(spec);
  ASSERT_TRUE(files) << files.error().Text();
  std::vector<std::string> paths;
  for (const auto& f : *files) {
    EXPECT_EQ(f.Root, "claude");
    paths.push_back(f.Path);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"s1.jsonl", "s1/subagents/agent-a.jsonl",
                                      "s1/subagents/agent-b.jsonl", "s1/tool-results/x.txt"}));
  EXPECT_EQ((*files)[1].Data.data, "a");

  // History reads the transcript, which holds one user line, and returns one event.
  auto page = a.History(spec, -1, 20);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Events.size(), 1u);
  EXPECT_EQ(page->Events[0].Kind, "user");

  // Placed on another machine's folder, the files land in its project folder.
  std::string there = root + "/there";
  ASSERT_FALSE(sys::MkdirAll(there, 0755));
  agent::Spec other{.ID = "s1", .Dir = there};
  ASSERT_FALSE(a.Place(other, *files));
  std::string placed = ProjectDir(there);
  for (const auto& f : *files) {
    auto got = sys::ReadFile(placed + "/" + f.Path);
    ASSERT_TRUE(got) << f.Path;
    EXPECT_EQ(*got, f.Data.data);
  }
  // Placed transcripts are private: files get mode 0600 and the folders created for them get 0700.
  struct stat st;
  ASSERT_EQ(stat((placed + "/s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((placed + "/s1/subagents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Paths are normalised and then must stay inside the project folder. "" and "." name the folder
// itself and are refused, while a leading "/" is joined beneath it.
TEST_F(AdapterTest, PlaceRefusesPathsOutsideTheProjectFolder) {
  std::string work = root + "/w";
  ASSERT_FALSE(sys::MkdirAll(work, 0755));
  agent::Spec spec{.ID = "s1", .Dir = work};
  std::string proj = ProjectDir(work);
  struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"../x.jsonl", false},
      {"s1/../../x.jsonl", false},
      {"", false},
      {".", false},
      {"s1/./sub/../a.jsonl", true},
      // The join keeps a leading "/" inside the project folder.
      {"/tmp/in.jsonl", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    base::Error err = Adapter().Place(spec, {{.Root = "claude", .Path = tc.path, .Data = {"d"}}});
    if (tc.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "a transcript file outside its folder: " + tc.path);
    }
  }
  EXPECT_TRUE(sys::Exists(proj + "/s1/a.jsonl"));
  EXPECT_FALSE(sys::Exists(config + "/projects/x.jsonl"));
  EXPECT_TRUE(sys::Exists(proj + "/tmp/in.jsonl"));

  // Files before a refused one stay written; none after it are.
  base::Error err = Adapter().Place(spec, {{.Path = "one.jsonl", .Data = {"1"}},
                                           {.Path = "../two.jsonl", .Data = {"2"}},
                                           {.Path = "three.jsonl", .Data = {"3"}}});
  EXPECT_EQ(err.Text(), "a transcript file outside its folder: ../two.jsonl");
  EXPECT_TRUE(sys::Exists(proj + "/one.jsonl"));
  EXPECT_FALSE(sys::Exists(proj + "/three.jsonl"));
}

// The variable chooses how the scripted program answers the status check. Only "in" counts as
// signed in, and Version stays empty.
TEST_F(AdapterTest, Check) {
  installClaude();
  struct {
    std::string answer;
    bool signedIn;
  } cases[] = {{"in", true}, {"out", false}, {"silent", false}, {"unset", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    setenv("STANDIN_CLAUDE_AUTH", tc.answer.c_str(), 1);
    auto a = Adapter().Check(base::Context());
    EXPECT_TRUE(a.Installed);
    EXPECT_EQ(a.SignedIn, tc.signedIn);
    EXPECT_EQ(a.Why, tc.signedIn ? "" : "Claude Code isn't signed in: run claude once and sign in");
    EXPECT_EQ(a.Version, "");
  }
  // A key in the environment signs in without asking the program.
  setenv("STANDIN_CLAUDE_AUTH", "out", 1);
  // A non-empty key signs in without asking the program. Setting it to "" counts as unset, as the
  // last check shows.
  for (const char* key : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) {
    setenv(key, "k", 1);
    EXPECT_TRUE(Adapter().Check(base::Context()).SignedIn) << key;
    setenv(key, "", 1);
  }
  EXPECT_FALSE(Adapter().Check(base::Context()).SignedIn);
  unsetenv("STANDIN_CLAUDE_AUTH");
}

// A status check that never answers is cut off at the limit and reported as installed but not
// signed in. The limit is restored so later tests get the normal one.
TEST_F(AdapterTest, CheckThatHangsIsCutOff) {
  installClaude();
  setenv("STANDIN_CLAUDE_AUTH", "hang", 1);
  SetCheckLimitForTest(std::chrono::milliseconds(300));
  auto a = Adapter().Check(base::Context());
  SetCheckLimitForTest(kCheckLimit);
  EXPECT_TRUE(a.Installed);
  EXPECT_FALSE(a.SignedIn);

  // The caller's context ends it too.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // An already-cancelled context also ends the check.
  cancel();
  a = Adapter().Check(ctx);
  EXPECT_FALSE(a.SignedIn);
  unsetenv("STANDIN_CLAUDE_AUTH");
}

// After Register, Get with an empty name returns the claude adapter. It implements Mover but
// neither Server nor Resumer.
TEST_F(AdapterTest, Registered) {
  Register();
  auto a = agent::Get("");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name(), "claude");
  EXPECT_TRUE(dynamic_cast<agent::Mover*>(a.get()));
  EXPECT_FALSE(dynamic_cast<agent::Server*>(a.get()));
  EXPECT_FALSE(dynamic_cast<agent::Resumer*>(a.get()));
}

}  // namespace
}  // namespace velna::claude

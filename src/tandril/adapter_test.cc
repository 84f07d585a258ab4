/*
 * Exercises the Tandril adapter inside a throwaway home set up by TestEnv. It covers the flags a
 * spec turns into, the command and environment handed to the agent, and how the binary is found.
 * It also covers the per-thread instructions folder and its refusal of planted folders, the
 * terminal UI command, moving session files, and keeping pasted images. Tests that need tandril to
 * be absent skip when a system-wide copy exists, because Binary would find that copy whatever PATH
 * says.
 */
#include "tandril/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent/agent.h"
#include "claude/mentions.h"
#include "sys/files.h"
#include "tandril/images.h"
#include "tandril/test_env.h"

namespace velna::tandril {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A tandril in either of these folders would be found by Binary whatever PATH the test sets, so
// tests that need it absent skip.
bool installedSystemWide() {
  return sys::Exists("/opt/homebrew/bin/tandril") || sys::Exists("/usr/local/bin/tandril");
}

// Gives the permission bits of the path itself, a link's own rather than its target's, since it
// uses lstat; gives 0 when the path is missing.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TandrilAdapter, Flags) {
  TestEnv env;
  struct Case {
    std::string mode, effort;
    std::vector<std::string> args, extra;
  };
  // Effort "max" is passed as "xhigh", default and plan modes add no permission flag, and only
  // bypassPermissions adds an environment variable.
  for (const Case& tc : std::vector<Case>{
           {"", "", {}, {}},
           {"default", "", {}, {}},
           {"plan", "low", {"--reasoning-effort", "low"}, {}},
           {"acceptEdits", "max", {"--allow-tool=write", "--reasoning-effort", "xhigh"}, {}},
           {"bypassPermissions", "", {"--allow-all"}, {"TANDRIL_ALLOW_ALL=true"}},
       }) {
    Flags f = flags({.ID = "t1", .Effort = tc.effort, .Mode = tc.mode});
    EXPECT_EQ(f.Args, tc.args) << tc.mode;
    EXPECT_EQ(f.Env, tc.extra) << tc.mode;
  }
}

TEST(TandrilAdapter, CommandAndEnvironment) {
  TestEnv env;
  // Of these, only KEEP_ME and CLAUDE_PIDS may reach the agent. CLAUDE_PIDS shows that sharing
  // CLAUDE_PID's start is not enough to be dropped, and the inherited TANDRIL_ALLOW_ALL is dropped
  // so that the spec's mode decides it.
  for (const char* e :
       {"CLAUDECODE=1", "CLAUDE_PID=2", "CLAUDE_CODE_ENTRY=x", "ZELK_A=b", "CODEX_THREAD_ID=c",
        "TANDRIL_ALLOW_ALL=false", "CLAUDE_PIDS=kept", "KEEP_ME=yes"})
    putenv(const_cast<char*>(e));
  Adapter a;
  // A spec's own command replaces the binary and --acp, and the mode's flags still go after it.
  auto cmd = a.Command(
      {.ID = "t1", .Dir = "/w", .Mode = "bypassPermissions", .Command = {"/bin/agent", "--x"}});
  ASSERT_TRUE(cmd);
  EXPECT_THAT(cmd->Args, ElementsAre("/bin/agent", "--x", "--allow-all"));
  const auto& list = *cmd->Env;
  EXPECT_THAT(list, Contains("KEEP_ME=yes"));
  EXPECT_THAT(list, Contains("CLAUDE_PIDS=kept"));
  for (const char* gone : {"CLAUDECODE=1", "CLAUDE_PID=2", "CLAUDE_CODE_ENTRY=x", "ZELK_A=b",
                           "CODEX_THREAD_ID=c", "TANDRIL_ALLOW_ALL=false"})
    EXPECT_THAT(list, Not(Contains(gone)));
  // The spec's extra environment comes after the inherited variables.
  EXPECT_EQ(list.back(), "TANDRIL_ALLOW_ALL=true");
  for (const char* name : {"CLAUDECODE", "CLAUDE_PID", "CLAUDE_CODE_ENTRY", "ZELK_A",
                           "CODEX_THREAD_ID", "CLAUDE_PIDS", "KEEP_ME"})
    unsetenv(name);

  if (installedSystemWide()) GTEST_SKIP() << "tandril is installed on this machine";
  // With no tandril anywhere, Command fails with errNoTandril.
  EXPECT_TRUE(base::Is(a.Command({.ID = "t1", .Dir = "/w"}).error(), errNoTandril));
  std::string bin = env.Install();
  cmd = a.Command({.ID = "t1", .Dir = "/w", .Effort = "high"});
  ASSERT_TRUE(cmd);
  // The default command is the found binary with --acp, followed by the spec's flags.
  EXPECT_THAT(cmd->Args, ElementsAre(bin, "--acp", "--reasoning-effort", "high"));
}

TEST(TandrilAdapter, BinaryAndCheck) {
  if (installedSystemWide()) GTEST_SKIP() << "tandril is installed on this machine";
  TestEnv env;
  Adapter a;
  auto none = a.Check(base::Context());
  // Installed and SignedIn move together here: finding the binary counts as signed in.
  EXPECT_FALSE(none.Installed || none.SignedIn);
  EXPECT_EQ(none.Why, errNoTandril.text);
  // The installers' folder in the home; a folder of that name does not count.
  std::string local = env.Path() + "/.local/bin/tandril";
  // A directory named like the binary is passed over.
  ASSERT_FALSE(sys::MkdirAll(local, 0755));
  EXPECT_EQ(Binary(), "");
  std::filesystem::remove(local);
  // An executable file at that path is found when PATH has no tandril.
  ASSERT_FALSE(sys::WriteFile(local, "#!/bin/sh\n", 0755));
  EXPECT_EQ(Binary(), local);
  // PATH comes first.
  std::string bin = env.Install();
  EXPECT_EQ(Binary(), bin);
  auto found = a.Check(base::Context());
  EXPECT_TRUE(found.Installed && found.SignedIn);
  EXPECT_EQ(found.Why, "");
}

TEST(TandrilAdapter, HomeAndResumable) {
  TestEnv env;
  // Without TANDRIL_HOME, the home is .tandril under the test's home.
  EXPECT_EQ(Home(), env.Path() + "/.tandril");
  setenv("TANDRIL_HOME", "/srv/tandril", 1);
  EXPECT_EQ(Home(), "/srv/tandril");
  Adapter a;
  // Only a thread with a saved session id can be resumed.
  EXPECT_FALSE(a.Resumable({.ID = "t1"}));
  EXPECT_TRUE(a.Resumable({.ID = "t1", .Session = "s"}));
}

TEST(TandrilAdapter, InstructionsFile) {
  TestEnv env;
  agent::Spec s{.ID = "t1", .Instructions = "Be brief."};
  // A spec with no instructions gives no folder.
  EXPECT_EQ(instructionsDir({.ID = "t1"}), "");
  std::string dir = instructionsDir(s);
  // Without XDG_RUNTIME_DIR, the folders sit in a per-user directory under the temporary folder,
  // named with the effective user id.
  std::string top = env.tmp + "/velna-tandril-" + std::to_string(geteuid());
  ASSERT_TRUE(dir.starts_with(top + "/")) << dir;
  // Each thread's folder has a 16-character name, which changes with the thread id and with the
  // text.
  EXPECT_EQ(sys::Base(dir).size(), 16u);
  std::string file = dir + "/.morvat/instructions/velna.instructions.md";
  // The file holds front matter that applies it to every path, then the text with a closing
  // newline.
  EXPECT_EQ(sys::ReadFile(file).value_or(""), "---\napplyTo: \"**\"\n---\n\nBe brief.\n");
  EXPECT_EQ(modeOf(file), 0600u);
  // Every folder on the way is closed to other users, as is the file.
  for (const auto& d : {top, dir, dir + "/.morvat", dir + "/.morvat/instructions"})
    EXPECT_EQ(modeOf(d), 0700u) << d;

  // The same thread and text share the folder; another thread gets its own.
  EXPECT_EQ(instructionsDir(s), dir);
  EXPECT_NE(instructionsDir({.ID = "t2", .Instructions = "Be brief."}), dir);
  EXPECT_NE(instructionsDir({.ID = "t1", .Instructions = "Be long."}), dir);

  // Tandril gets the node's own folders first.
  setenv("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS", "/etc/team", 1);
  // An existing value is kept first, and the thread's folder is appended after a comma.
  EXPECT_THAT(flags(s).Env, ElementsAre("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS=/etc/team," + dir));
  unsetenv("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS");
  EXPECT_THAT(flags(s).Env, ElementsAre("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS=" + dir));

  // The user's runtime folder, when there is one.
  std::string run = env.Path() + "/run";
  ASSERT_FALSE(sys::MkdirAll(run, 0700));
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // A runtime folder takes the place of the temporary one, and the name then carries no user id.
  EXPECT_EQ(sys::DirName(instructionsDir(s)), run + "/velna-tandril");
}

// Each case plants the per-user folder before the first call. instructionsDir must then give up,
// writing neither into that folder nor through it.
TEST(TandrilAdapter, InstructionsRefusePlantedFolders) {
  agent::Spec s{.ID = "t1", .Instructions = "Be brief."};
  struct Case {
    std::string name;
    std::function<void(const std::string& top, const std::string& elsewhere)> plant;
    bool rootOnly = false;
  };
  const std::vector<Case> cases = {
      {"open to others",
       [](const std::string& top, const std::string&) {
         ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
         ASSERT_EQ(chmod(top.c_str(), 0777), 0);
       }},
      {"a link",
       [](const std::string& top, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), top.c_str()), 0);
       }},
      {"another user's",
       [](const std::string& top, const std::string&) {
         ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
         ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& tc : cases) {
    if (tc.rootOnly && geteuid() != 0) continue;  // only root can give a folder away
    SCOPED_TRACE(tc.name);
    TestEnv env;
    std::string top = env.tmp + "/velna-tandril-" + std::to_string(geteuid());
    std::string elsewhere = env.Path() + "/elsewhere";
    ASSERT_FALSE(sys::MkdirAll(elsewhere, 0700));
    tc.plant(top, elsewhere);
    EXPECT_EQ(instructionsDir(s), "");
    // Without a folder, flags adds no environment at all.
    EXPECT_THAT(flags(s).Env, IsEmpty());
    // Nothing may land in elsewhere through the link, nor inside the planted folder.
    EXPECT_THAT(sys::ReadDir(elsewhere).value(), IsEmpty());
    EXPECT_THAT(sys::ReadDir(top).value(), IsEmpty());
  }

  // A file planted in place of the instructions is replaced, never written through.
  TestEnv env;
  std::string dir = instructionsDir(s);
  ASSERT_NE(dir, "");
  std::string file = dir + "/.morvat/instructions/velna.instructions.md";
  std::string target = env.Path() + "/target";
  ASSERT_FALSE(sys::WriteFile(target, "mine", 0600));
  // Swaps the written file for a link to a file the test owns.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  // The same folder comes back, the path now holds a fresh regular file with mode 0600, and the
  // link's target keeps its content.
  EXPECT_EQ(instructionsDir(s), dir);
  EXPECT_EQ(sys::ReadFile(target).value_or(""), "mine");
  EXPECT_EQ(modeOf(file), 0600u);
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(TandrilAdapter, TUI) {
  TestEnv env;
  Adapter a;
  agent::Spec s{
      .ID = "t1", .Session = "sess", .Dir = "/w", .Model = "gpt-5", .Mode = "acceptEdits"};
  if (!installedSystemWide()) {
    // With no binary found, TUI fails with errNoTandril.
    EXPECT_TRUE(base::Is(a.TUI(s, "").error(), errNoTandril));
  }
  std::string bin = env.Install();
  // A thread without a session has nothing for the terminal UI to open.
  EXPECT_EQ(a.TUI({.ID = "t1", .Dir = "/w"}, "").error().Text(),
            "this Tandril thread hasn't started yet: send it a message first");

  // The configuration goes as its file's path; with only its text, the token would be on the
  // command line, and the view goes without the tools.
  const std::string config =
      R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer k1"},"type":"http","url":"http://127.0.0.1:9/mcp/t1"}}})";
  s.MCP = std::make_shared<agent::MCP>(
      agent::MCP{.Name = "velna", .Config = config, .File = "/a/t1/view.json"});
  auto tui = a.TUI(s, "/sock");
  ASSERT_TRUE(tui);
  EXPECT_FALSE(tui->Joins);
  // Mode flags come before the MCP arguments and the model comes last; the configuration file is
  // passed as @path.
  EXPECT_THAT(tui->Args, ElementsAre(bin, "--session-id", "sess", "--allow-tool=write",
                                     "--additional-mcp-config", "@/a/t1/view.json",
                                     "--allow-all-mcp-server-instructions", "--model", "gpt-5"));
  // PWD, set to the thread's folder, is the last entry of the environment.
  EXPECT_EQ(tui->Env->back(), "PWD=/w");
  s.MCP = std::make_shared<agent::MCP>(agent::MCP{.Name = "velna", .Config = config});
  // With only the configuration text, no MCP arguments are given.
  EXPECT_THAT(a.TUI(s, "")->Args,
              ElementsAre(bin, "--session-id", "sess", "--allow-tool=write", "--model", "gpt-5"));

  s.MCP = nullptr;
  s.Model = "opus";
  s.Mode = "bypassPermissions";
  tui = a.TUI(s, "");
  ASSERT_TRUE(tui);
  // The model "opus" is left off the arguments.
  EXPECT_THAT(tui->Args, ElementsAre(bin, "--session-id", "sess", "--allow-all"));
  auto n = tui->Env->size();
  // TANDRIL_ALLOW_ALL=true sits just before the final entry.
  EXPECT_EQ((*tui->Env)[n - 2], "TANDRIL_ALLOW_ALL=true");
}

TEST(TandrilAdapter, FilesOfASession) {
  TestEnv env;
  Adapter a;
  std::string home = env.Path() + "/.tandril";
  std::string dir = home + "/session-state/s1";
  ASSERT_FALSE(sys::MkdirAll(dir + "/sub", 0700));
  ASSERT_FALSE(sys::WriteFile(dir + "/events.jsonl", "{}\n", 0600));
  ASSERT_FALSE(sys::WriteFile(dir + "/sub/plan.md", "plan", 0600));
  // A lock file and two links, one to a file outside and one to a folder, are planted here to be
  // left out.
  ASSERT_FALSE(sys::WriteFile(dir + "/inuse.4242.lock", "", 0600));
  ASSERT_FALSE(sys::WriteFile(env.Path() + "/secret", "key", 0600));
  ASSERT_EQ(symlink((env.Path() + "/secret").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink(env.Path().c_str(), (dir + "/dirlink").c_str()), 0);

  auto files = a.Files({.ID = "t1", .Session = "s1"});
  ASSERT_TRUE(files) << files.error().Text();
  std::vector<std::string> got;
  for (const auto& f : *files) got.push_back(f.Root + ":" + f.Path + ":" + f.Data.data);
  // Only the two regular files come back, in this order, with Root "tandril" and paths relative to
  // the Tandril home.
  EXPECT_THAT(got, ElementsAre("tandril:session-state/s1/events.jsonl:{}\n",
                               "tandril:session-state/s1/sub/plan.md:plan"));

  // An empty, missing or escaping session name reads as not existing.
  for (const char* bad : {"", "missing", "..", "../s1"})
    EXPECT_TRUE(base::Is(base::ErrOf(a.Files({.ID = "t1", .Session = bad})), base::ErrNotExist))
        << bad;

  // Placed on another machine, they land under its Tandril home.
  std::string other = env.Path() + "/other";
  // The trailing slash on the home must not end up in the placed paths.
  setenv("TANDRIL_HOME", (other + "/").c_str(), 1);
  ASSERT_FALSE(a.Place({.ID = "t1"}, *files));
  EXPECT_EQ(sys::ReadFile(other + "/session-state/s1/sub/plan.md").value_or(""), "plan");
  // Placed files, and the folders made for them, are private to the user.
  EXPECT_EQ(modeOf(other + "/session-state/s1/sub/plan.md"), 0600u);
  EXPECT_EQ(modeOf(other + "/session-state/s1/sub"), 0700u);
}

// Place fails on a path that is empty, is ".", or climbs out of the home, and the error names that
// path. The valid file listed ahead of it is still written, and nothing lands outside the home.
TEST(TandrilAdapter, PlaceRefusesPathsLeavingTheHome) {
  TestEnv env;
  Adapter a;
  std::string home = env.Path() + "/.tandril";
  for (const char* bad : {"../escape", "session-state/../../escape", ".", ""}) {
    std::vector<agent::File> files = {
        {.Root = "tandril", .Path = "session-state/s/ok", .Data = {"1"}},
        {.Root = "tandril", .Path = bad, .Data = {"x"}}};
    EXPECT_EQ(a.Place({.ID = "t1"}, files).Text(),
              std::string("a session file outside Tandril's folder: ") + bad);
    EXPECT_EQ(sys::ReadFile(home + "/session-state/s/ok").value_or(""), "1");
  }
  EXPECT_FALSE(sys::Exists(env.Path() + "/escape"));
}

TEST(TandrilAdapter, KeepImage) {
  TestEnv env;
  claude::SetAttachDirForTest("");
  // With no attach folder set, images are not kept.
  EXPECT_EQ(keepImage("image/png", "AAAA"), "");
  claude::SetAttachDirForTest(env.Path() + "/attach");
  // Empty data, and data that isn't base64, keep nothing.
  EXPECT_EQ(keepImage("image/png", ""), "");
  EXPECT_EQ(keepImage("image/png", "not base64!"), "");
  struct Case {
    std::string type, ext;
  };
  // Known types keep their own extension; any other type, or none, is kept as .png.
  for (const Case& tc : std::vector<Case>{{"image/gif", ".gif"},
                                          {"image/jpeg", ".jpg"},
                                          {"image/webp", ".webp"},
                                          {"image/png", ".png"},
                                          {"image/heic", ".png"},
                                          {"", ".png"}}) {
    std::string path = keepImage(tc.type, "QUJD");
    EXPECT_TRUE(path.ends_with(tc.ext)) << path;
    EXPECT_EQ(sys::ReadFile(path).value_or(""), "ABC");
  }
  std::string path = keepImage("image/png", "QUJD");
  // The same type and data give the same path, so a repeated image is stored only once.
  EXPECT_EQ(keepImage("image/png", "QUJD"), path);
  EXPECT_EQ(sys::DirName(path), env.Path() + "/attach/tandril");
  EXPECT_EQ(sys::ReadDir(sys::DirName(path)).value().size(), 4u);  // png, gif, jpg, webp
  claude::SetAttachDirForTest("");

  // mimeType maps an extension back to its type and is empty for extensions it doesn't know.
  EXPECT_EQ(mimeType(".jpg"), "image/jpeg");
  EXPECT_EQ(mimeType(".webp"), "image/webp");
  EXPECT_EQ(mimeType(".txt"), "");
}

TEST(TandrilAdapter, Registers) {
  Register();
  auto a = agent::Get("tandril");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name(), "tandril");
  // The registered adapter can resume and move sessions but is not a server.
  EXPECT_TRUE(dynamic_cast<agent::Resumer*>(a.get()));
  EXPECT_TRUE(dynamic_cast<agent::Mover*>(a.get()));
  EXPECT_FALSE(dynamic_cast<agent::Server*>(a.get()));
}

}  // namespace
}  // namespace velna::tandril

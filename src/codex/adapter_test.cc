/*
 * Tests for the Codex adapter's free helpers and its Adapter methods. Each test runs inside a
 * TestEnv whose Path is the home folder and whose Script writes a shell script that the adapter
 * then finds as its codex program. Tests set environment variables with setenv or putenv and unset
 * them where later tests would see them. Command-line tests compare whole argument vectors, so the
 * order in which the adapter emits its flags is part of what they check. History, Files and Place
 * tests build rollout files and scripted replies on disk and compare what the adapter reads or
 * writes.
 */
#include "codex/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "codex/codec.h"
#include "codex/test_env.h"
#include "codex/test_events.h"
#include "sys/files.h"

namespace velna::codex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// True when a codex binary sits in one of the fixed system folders. Binary could then find it
// without the test script, so the checks that expect errNoCodex are skipped.
bool installedSystemWide() {
  return sys::Exists("/opt/homebrew/bin/codex") || sys::Exists("/usr/local/bin/codex") ||
         sys::Exists("/usr/bin/codex") || sys::Exists("/bin/codex");
}

// Wraps a configuration JSON text in a shared MCP record named velna, the form Spec.MCP takes.
std::shared_ptr<const agent::MCP> withConfig(std::string config) {
  return std::make_shared<agent::MCP>(agent::MCP{.Name = "velna", .Config = std::move(config)});
}

// Env must drop the markers of other agents' sessions and of Codex's own, yet keep lookalike names
// such as CLAUDE_CONFIG_DIR and CODEX_HOME_KEPT. putenv keeps the given strings themselves, which
// string literals outlive.
TEST(CodexAdapter, Environment) {
  TestEnv env;
  for (const char* e : {"CODEX_THREAD_ID=x", "CODEX_SANDBOX=seatbelt", "CODEX_SANDBOX_NET=0",
                        "CLAUDECODE=1", "CLAUDE_PID=2", "CLAUDE_CODE_ENTRY=x", "ZELK_A=b",
                        "CLAUDE_CONFIG_DIR=/c", "CODEX_HOME_KEPT=1", "KEEP_ME=yes"})
    putenv(const_cast<char*>(e));
  auto e = Env();
  for (const char* gone : {"CODEX_THREAD_ID=x", "CODEX_SANDBOX=seatbelt", "CODEX_SANDBOX_NET=0",
                           "CLAUDECODE=1", "CLAUDE_PID=2", "CLAUDE_CODE_ENTRY=x", "ZELK_A=b"})
    EXPECT_THAT(e, Not(Contains(gone)));
  for (const char* kept : {"CLAUDE_CONFIG_DIR=/c", "CODEX_HOME_KEPT=1", "KEEP_ME=yes"})
    EXPECT_THAT(e, Contains(kept));
  // Unset here so later tests in the same process don't inherit them.
  for (const char* name :
       {"CODEX_SANDBOX", "CODEX_SANDBOX_NET", "CLAUDECODE", "CLAUDE_PID", "CLAUDE_CODE_ENTRY",
        "ZELK_A", "CLAUDE_CONFIG_DIR", "CODEX_HOME_KEPT", "KEEP_ME"})
    unsetenv(name);

  // With no CODEX_HOME, Home falls back to .codex under the home folder, which TestEnv points at
  // its Path. A set CODEX_HOME is returned as given.
  EXPECT_EQ(Home(), env.Path() + "/.codex");
  setenv("CODEX_HOME", "/elsewhere", 1);
  EXPECT_EQ(Home(), "/elsewhere");
}

// The URL becomes one -c override. The token, with its Bearer prefix removed, goes only into
// VELNA_MCP_TOKEN, which a second override names.
TEST(CodexAdapter, MCPArguments) {
  auto cfg = withConfig(
      R"({"mcpServers":{"velna":{"type":"http","url":"http://127.0.0.1:5/mcp/t1","headers":{"Authorization":"Bearer s3cret"}}}})");
  MCPArgs m = mcpArgs(cfg.get());
  EXPECT_THAT(m.Args,
              ElementsAre("-c", R"(mcp_servers.velna.url="http://127.0.0.1:5/mcp/t1")", "-c",
                          R"(mcp_servers.velna.bearer_token_env_var="VELNA_MCP_TOKEN")"));
  EXPECT_THAT(m.Env, ElementsAre("VELNA_MCP_TOKEN=s3cret"));

  // The server's key under mcpServers is not used: the overrides are named after the record's
  // Name. With no Authorization header, neither the token override nor the variable is made.
  m = mcpArgs(withConfig(R"({"mcpServers":{"x":{"url":"http://h/u"}}})").get());
  EXPECT_THAT(m.Args, ElementsAre("-c", R"(mcp_servers.velna.url="http://h/u")"));
  EXPECT_THAT(m.Env, IsEmpty());
  // An Authorization value without a Bearer prefix is passed whole as the token.
  m = mcpArgs(
      withConfig(R"({"mcpServers":{"x":{"url":"u","headers":{"Authorization":"tok"}}}})").get());
  EXPECT_THAT(m.Env, ElementsAre("VELNA_MCP_TOKEN=tok"));

  // The record's own URL and token win over its configuration.
  agent::MCP own{.Name = "tools", .URL = "http://own", .Token = "t", .Config = cfg->Config};
  // The override names follow the record's Name, tools here, not the configuration's server key.
  m = mcpArgs(&own);
  EXPECT_THAT(m.Args, ElementsAre("-c", R"(mcp_servers.tools.url="http://own")", "-c",
                                  R"(mcp_servers.tools.bearer_token_env_var="VELNA_MCP_TOKEN")"));
  EXPECT_THAT(m.Env, ElementsAre("VELNA_MCP_TOKEN=t"));

  // Text that isn't JSON, an empty server map, a server without a URL and a null record all give
  // no arguments.
  for (const char* bad : {"not json", R"({"mcpServers":{}})", R"({"mcpServers":{"x":{}}})"})
    EXPECT_THAT(mcpArgs(withConfig(bad).get()).Args, IsEmpty()) << bad;
  EXPECT_THAT(mcpArgs(nullptr).Args, IsEmpty());
}

TEST(CodexAdapter, TOMLStrings) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"t\tn\nr\r\x01\x7f", R"("t\tn\nr\r\u0001\u007F")"},
      {"é→", "\"é→\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlString(c.in), c.want);
}

TEST(CodexAdapter, CommandLines) {
  TestEnv env;
  Adapter a;
  agent::Spec spec{
      .ID = "t1",
      .Dir = "/w",
      .MCP = withConfig(
          R"({"mcpServers":{"velna":{"url":"http://u","headers":{"Authorization":"Bearer tok"}}}})")};
  // Before the script exists, and with no system-wide codex, every entry point fails with
  // errNoCodex, and Check reports that error's text as Why.
  if (!installedSystemWide()) {
    EXPECT_TRUE(base::Is(base::ErrOf(a.Command(spec)), errNoCodex));
    EXPECT_TRUE(base::Is(base::ErrOf(a.Serve(spec, "/s")), errNoCodex));
    EXPECT_TRUE(base::Is(base::ErrOf(a.TUI(spec, "")), errNoCodex));
    EXPECT_EQ(a.Check(base::Context()).Why, errNoCodex.text);
  }
  // Once the script exists, Command runs it as app-server followed by the MCP overrides. The loop
  // below checks that no argument carries the token.
  std::string bin = env.Script("exit 0\n");
  auto cmd = a.Command(spec).value();
  EXPECT_THAT(cmd.Args,
              ElementsAre(bin, "app-server", "-c", R"(mcp_servers.velna.url="http://u")", "-c",
                          R"(mcp_servers.velna.bearer_token_env_var="VELNA_MCP_TOKEN")"));
  EXPECT_THAT(*cmd.Env, Contains("VELNA_MCP_TOKEN=tok"));
  for (const auto& arg : cmd.Args) EXPECT_THAT(arg, Not(HasSubstr("tok\"")));

  auto served = a.Serve(spec, "/home/u/.velna/agents/c-1.sock").value();
  ASSERT_GE(served.Args.size(), 2u);
  EXPECT_EQ(served.Args[served.Args.size() - 2], "--listen");
  EXPECT_EQ(served.Args.back(), "unix:///home/u/.velna/agents/c-1.sock");

  // A Spec.Command replaces both the program and app-server, and the MCP overrides still follow
  // it.
  agent::Spec fake = spec;
  fake.Command = {"/bin/fake", "--x"};
  EXPECT_THAT(a.Command(fake).value().Args,
              ElementsAre("/bin/fake", "--x", "-c", R"(mcp_servers.velna.url="http://u")", "-c",
                          R"(mcp_servers.velna.bearer_token_env_var="VELNA_MCP_TOKEN")"));
}

TEST(CodexAdapter, TerminalUI) {
  TestEnv env;
  std::string bin = env.Script("exit 0\n");
  Adapter a;
  agent::Spec spec{.ID = "t1", .Dir = "/w", .Model = "gpt-5", .Mode = "acceptEdits"};
  // Neither a session nor a session that has had no turn yet, and so no rollout, can be opened:
  // Codex's own terminal UI would only fail.
  for (const char* session : {"", "th"}) {
    spec.Session = session;
    for (const char* sock : {"/s.sock", ""})
      EXPECT_EQ(base::ErrOf(a.TUI(spec, sock)).Text(),
                "this Codex thread hasn't started yet: send it a message first")
          << session << " " << sock;
  }
  // A rollout file whose name ends in the session id, under sessions/, is what makes the session
  // openable.
  const std::string rollouts = env.Path() + "/.codex/sessions/2026/12/15";
  ASSERT_FALSE(sys::MkdirAll(rollouts, 0700));
  ASSERT_FALSE(sys::WriteFile(rollouts + "/rollout-2026-12-15T10-00-00-th.jsonl", "{}\n", 0600));

  // With a socket, TUI joins the running app-server through --remote and adds no mode or model
  // flags. The last environment entry sets PWD to the thread's folder.
  auto join = a.TUI(spec, "/s.sock").value();
  EXPECT_TRUE(join.Joins);
  EXPECT_THAT(join.Args, ElementsAre(bin, "resume", "th", "--remote", "unix:///s.sock", "-c",
                                     "check_for_update_on_startup=false"));
  EXPECT_EQ(join.Env->back(), "PWD=/w");

  // With no socket, TUI runs its own Codex with --no-daemon, then the mode's approval and sandbox
  // flags, the model, and last the MCP URL override.
  spec.MCP = withConfig(R"({"mcpServers":{"v":{"url":"http://u"}}})");
  auto own = a.TUI(spec, "").value();
  EXPECT_FALSE(own.Joins);
  EXPECT_THAT(own.Args, ElementsAre(bin, "resume", "th", "--no-daemon", "-c",
                                    "check_for_update_on_startup=false", "-a", "on-request", "-s",
                                    "workspace-write", "-m", "gpt-5", "-c",
                                    R"(mcp_servers.velna.url="http://u")"));
  EXPECT_EQ(own.Env->back(), "PWD=/w");

  // bypassPermissions swaps -a and -s for a single flag. An empty mode reads like plan, giving
  // read-only. The models opus and sonnet add no -m flag.
  struct {
    std::string mode, model;
    std::vector<std::string> flags;
  } cases[] = {
      {"bypassPermissions", "opus", {"--dangerously-bypass-approvals-and-sandbox"}},
      {"plan", "", {"-a", "on-request", "-s", "read-only"}},
      {"", "sonnet", {"-a", "on-request", "-s", "read-only"}},
  };
  for (const auto& c : cases) {
    auto t = a.TUI({.ID = "t1", .Session = "th", .Dir = "/w", .Model = c.model, .Mode = c.mode}, "")
                 .value();
    // The first six arguments are the program, resume, the session, --no-daemon and the
    // update-check override pair, so what follows is only the mode and model flags.
    std::vector<std::string> flags(t.Args.begin() + 6, t.Args.end());
    EXPECT_EQ(flags, c.flags) << c.mode;
  }
}

TEST(CodexAdapter, CodecSettings) {
  Adapter a;
  // The model opus is cleared so that no model is sent, and the effort max becomes xhigh. The mode
  // is kept as given.
  auto c = a.Codec({.ID = "t1", .Model = "opus", .Effort = "max", .Mode = "plan"});
  auto& cc = *static_cast<codec*>(c.get());
  EXPECT_EQ(cc.model, "");
  EXPECT_EQ(cc.effort, "xhigh");
  EXPECT_EQ(cc.mode, "plan");
  c = a.Codec({.ID = "t1", .Model = "gpt-5", .Effort = "low"});
  EXPECT_EQ(static_cast<codec*>(c.get())->model, "gpt-5");
  EXPECT_EQ(static_cast<codec*>(c.get())->effort, "low");
  // Resumable needs nothing but a session id.
  EXPECT_TRUE(a.Resumable({.Session = "x"}));
  EXPECT_FALSE(a.Resumable({.ID = "t1"}));
}

TEST(CodexAdapter, SignIn) {
  TestEnv env;
  Adapter a;
  std::string log = env.Path() + "/args";
  // The script logs its arguments, proving that Check runs "login status", and prints the
  // signed-in line that Check reads.
  env.Script("echo \"$@\" > " + log + "\necho 'Logged in using ChatGPT'\n");
  auto in = a.Check(base::Context());
  EXPECT_TRUE(in.Installed);
  EXPECT_TRUE(in.SignedIn);
  EXPECT_EQ(sys::ReadFile(log).value(), "login status\n");

  // The stand-in app-server answers as Codex does, signed in or not.
  ASSERT_FALSE(sys::Remove(env.bin + "/codex"));
  ASSERT_EQ(symlink(VELNA_STANDIN_APPSERVER, (env.bin + "/codex").c_str()), 0);
  EXPECT_TRUE(a.Check(base::Context()).SignedIn);
  setenv("STANDIN_APPSERVER_LOGIN", "out", 1);
  EXPECT_FALSE(a.Check(base::Context()).SignedIn);
  unsetenv("STANDIN_APPSERVER_LOGIN");
  ASSERT_FALSE(sys::Remove(env.bin + "/codex"));

  // Both a "Not logged in" message and a failing exit read as installed but signed out, with the
  // login hint as Why.
  for (const char* body : {"echo 'Not logged in' >&2\nexit 0\n", "exit 1\n"}) {
    env.Script(body);
    auto out = a.Check(base::Context());
    EXPECT_TRUE(out.Installed);
    EXPECT_FALSE(out.SignedIn);
    EXPECT_EQ(out.Why, "Codex isn't signed in: run codex login");
  }
}

TEST(CodexAdapter, History) {
  TestEnv env;
  Adapter a;
  std::string dir = env.Path() + "/work";
  ASSERT_FALSE(sys::MkdirAll(dir, 0755));
  std::string log = env.Path() + "/in", reply = env.Path() + "/reply";
  // The script logs the first two lines it reads, its working folder and its arguments, then
  // prints the reply file.
  env.Script("read a\nread b\nprintf '%s\\n%s\\n' \"$a\" \"$b\" > " + log + "\npwd >> " + log +
             "\necho \"$@\" >> " + log + "\ncat " + reply + "\n");
  // The reply mixes lines History must pass over: text that isn't JSON, the initialize reply, a
  // notification with id 2 in its params, and a reply whose id is the string "2". The expected
  // events come only from the last line, the reply with numeric id 2 and a thread.
  ASSERT_FALSE(sys::WriteFile(
      reply,
      "noise\n"
      R"({"id":1,"result":{}})"
      "\n"
      R"({"method":"x","params":{"id":2}})"
      "\n"
      R"({"id":"2","result":{}})"
      "\n"
      R"({"id":2,"result":{"thread":{"turns":[{"id":"t","status":"completed","items":[{"type":"agentMessage","id":"a","text":"hi"}]}]}}})"
      "\n",
      0644));
  // Command is /never, yet the log below shows codex run as app-server in Dir, so History doesn't
  // use the Spec's own command.
  agent::Spec spec{.ID = "t1", .Session = "th", .Dir = dir, .Command = {"/never"}};
  auto page = a.History(spec, 0, 10).value();
  EXPECT_EQ(page.Start, 0);
  // A completed turn yields its agent message as an assistant block tagged with the turn, then a
  // turn end whose outcome is done.
  EXPECT_THAT(
      EventJSONs(page.Events),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"a","kind":"assistant","text":"hi","turn":"t"}})",
          R"({"kind":"turn","turn":"t","turn_end":{"id":"t","outcome":"done"}})"));
  auto lines = base::Split(sys::ReadFile(log).value(), "\n");
  ASSERT_GE(lines.size(), 4u);
  // The first request is initialize. The second is thread/read as id 2 with includeTurns, its keys
  // in sorted order.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["method"], "initialize");
  EXPECT_EQ(
      lines[1],
      R"({"id":2,"jsonrpc":"2.0","method":"thread/read","params":{"includeTurns":true,"threadId":"th"}})");
  EXPECT_EQ(lines[2], dir);
  EXPECT_EQ(lines[3], "app-server");

  // No turns give no events, an error reply's message becomes the error text, and an empty reply
  // gives EOF wrapped with context.
  ASSERT_FALSE(sys::WriteFile(reply,
                              R"({"id":2,"result":{"thread":{"turns":[]}}})"
                              "\n",
                              0644));
  EXPECT_THAT(a.History(spec, 0, 10).value().Events, IsEmpty());
  ASSERT_FALSE(sys::WriteFile(reply,
                              R"({"id":2,"error":{"code":1,"message":"no such thread"}})"
                              "\n",
                              0644));
  EXPECT_EQ(a.History(spec, 0, 10).error().Text(), "no such thread");
  ASSERT_FALSE(sys::WriteFile(reply, "", 0644));
  auto ended = a.History(spec, 0, 10);
  EXPECT_EQ(ended.error().Text(), "codex didn't read the thread: EOF");
  EXPECT_TRUE(base::Is(ended.error(), base::ErrEOF));

  // A Codex that never answers is stopped at the deadline.
  env.Script("exec sleep 60\n");
  // The limit is shortened so the test waits only 200 ms, then restored so later tests get the
  // usual limit.
  SetHistoryLimitForTest(std::chrono::milliseconds(200));
  EXPECT_THAT(a.History(spec, 0, 10).error().Text(), HasSubstr("codex didn't read the thread"));
  SetHistoryLimitForTest(kHistoryLimit);

  // A spec without a session has nothing to read and gives ErrNotExist.
  EXPECT_TRUE(base::Is(base::ErrOf(a.History({.ID = "t1", .Dir = dir}, 0, 10)), base::ErrNotExist));
}

TEST(CodexAdapter, RolloutFilesMove) {
  TestEnv env;
  Adapter a;
  std::string home = env.Path() + "/.codex";
  std::string id = "0199a1b2-c3d4";
  std::string live = home + "/sessions/2026/12/15/rollout-2026-12-15T10-00-00-" + id + ".jsonl";
  std::string archived = home + "/archived_sessions/rollout-2026-12-01T10-00-00-" + id + ".jsonl";
  for (const auto& p : {live, archived}) {
    ASSERT_FALSE(sys::MkdirAll(sys::DirName(p), 0700));
    ASSERT_FALSE(sys::WriteFile(p, p == live ? "live\n" : "old\n", 0600));
  }
  // rollout prefers the live file under sessions/ over the archived copy with the same id. An
  // empty id or an unknown one gives an empty path.
  EXPECT_EQ(rollout(id), live);
  EXPECT_EQ(rollout(""), "");
  EXPECT_EQ(rollout("missing"), "");

  // Files returns that one rollout, under root codex, with its path relative to Codex's home.
  auto files = a.Files({.ID = "t1", .Session = id}).value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Root, "codex");
  EXPECT_EQ(files[0].Path, "sessions/2026/12/15/rollout-2026-12-15T10-00-00-" + id + ".jsonl");
  EXPECT_EQ(files[0].Data.data, "live\n");
  // No session, or a session with no rollout, gives ErrNotExist.
  EXPECT_TRUE(base::Is(base::ErrOf(a.Files({.ID = "t1"})), base::ErrNotExist));
  EXPECT_TRUE(base::Is(base::ErrOf(a.Files({.ID = "t1", .Session = "nope"})), base::ErrNotExist));

  // On another machine the file lands under its Codex home, and is found again.
  std::string other = env.Path() + "/other";
  // The trailing slash on CODEX_HOME is tolerated: the path rollout finds afterwards equals the
  // joined path, with no doubled slash.
  setenv("CODEX_HOME", (other + "/").c_str(), 1);
  ASSERT_FALSE(a.Place({.ID = "t1"}, files));
  std::string placed = other + "/" + files[0].Path;
  EXPECT_EQ(sys::ReadFile(placed).value(), "live\n");
  // Place writes the file with mode 0600 and creates its folders with mode 0700.
  struct stat st;
  ASSERT_EQ(stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sys::DirName(placed).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(rollout(id), placed);
}

TEST(CodexAdapter, PlaceRefusesPathsLeavingTheHome) {
  TestEnv env;
  Adapter a;
  setenv("CODEX_HOME", (env.Path() + "/ch").c_str(), 1);
  // Parent escapes, absolute paths, an empty path, a dot, and a path that resolves to a folder
  // itself each fail the whole call, with the path in the message. The file listed first has
  // already been written by then.
  for (const char* bad :
       {"../x.jsonl", "a/../../x.jsonl", "/etc/x.jsonl", "", ".", "sessions/.."}) {
    std::vector<agent::File> files = {{.Root = "codex", .Path = "sessions/ok.jsonl", .Data = {"1"}},
                                      {.Root = "codex", .Path = bad, .Data = {"2"}}};
    EXPECT_EQ(a.Place({.ID = "t1"}, files).Text(),
              std::string("a rollout outside Codex's folder: ") + bad);
    EXPECT_TRUE(sys::Exists(env.Path() + "/ch/sessions/ok.jsonl"));  // written before it stay
  }
  EXPECT_FALSE(sys::Exists(env.Path() + "/x.jsonl"));
  EXPECT_FALSE(sys::Exists(env.Path() + "/ch/etc/x.jsonl"));
  // Root other is accepted too, and the path is normalised: a/./b/../c.jsonl lands at a/c.jsonl
  // under Codex's home.
  EXPECT_FALSE(
      a.Place({.ID = "t1"}, {{.Root = "other", .Path = "a/./b/../c.jsonl", .Data = {"3"}}}));
  EXPECT_EQ(sys::ReadFile(env.Path() + "/ch/a/c.jsonl").value(), "3");
}

}  // namespace
}  // namespace velna::codex

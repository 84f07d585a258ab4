// The node's local terminals: the tail and positions, subscribers and their bound, closing, the
// shell of an empty command, and a thread's terminal with each adapter's terminal UI.
#include "node/terminals.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "codex/adapter.h"
#include "node/mcp.h"
#include "node/node.h"
#include "node/session.h"
#include "node/test_session.h"
#include "node/threads.h"
#include "node/views.h"
#include "sys/files.h"
#include "sys/process.h"
#include "tandril/adapter.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;

// What one subscriber was given. Its subscription ends with it, so that no callback outlives it.
struct seen {
  ~seen() {
    if (sub.Cancel) sub.Cancel();
  }
  TermSubscription sub;
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  int exits = 0;
  int64_t code = -100;
  OutputCallback output() {
    return [this](std::string_view d) {
      std::lock_guard lock(mu);
      out.append(d);
      cv.notify_all();
    };
  }
  ExitCallback exit() {
    return [this](int64_t c) {
      std::lock_guard lock(mu);
      ++exits;
      code = c;
      cv.notify_all();
    };
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  bool waitText(const std::string& text) {
    return waitFor([&] { return out.find(text) != std::string::npos; });
  }
  bool waitExit() {
    return waitFor([&] { return exits > 0; });
  }
};

class Terminals : public ::testing::Test {
 protected:
  Terminals() : home_("vtm"), saved_({"PATH", "SHELL", "STANDIN_TUI_LOG", "CLAUDECODE"}) {
    n_ = Node::New("box");
  }
  ~Terminals() override {
    n_->closeTerminals();
    SetTermQueueForTest(0);
  }
  TerminalInfo open(std::vector<std::string> cmd, std::vector<std::string> env = {}) {
    auto t = n_->OpenTerminal(cmd, home_.Path(), env, 80, 24, 8, 16, "");
    EXPECT_TRUE(t) << t.error().Text();
    return t.value_or(TerminalInfo{});
  }
  TermSubscription follow(const std::string& id, int64_t from, seen& s) {
    auto sub = n_->SubscribeTerminalView(id, from, s.output(), s.exit());
    EXPECT_TRUE(sub) << sub.error().Text();
    s.sub = sub.value_or(TermSubscription{});
    return s.sub;
  }

  testing::TempHome home_;
  testing::SavedEnv saved_;
  std::shared_ptr<Node> n_;
};

TEST_F(Terminals, TailAndPositions) {
  // 600 KiB of output, then the program's end.
  auto t = open({"/bin/sh", "-c", "head -c 614400 /dev/zero | tr '\\0' x; printf y; exit 5"});
  seen all;
  follow(t.ID, -1, all);
  ASSERT_TRUE(all.waitExit());
  EXPECT_EQ(all.out.size(), 614401u);
  EXPECT_EQ(all.code, 5);
  EXPECT_EQ(all.exits, 1);
  const size_t total = 614401, tail = kTermTail;

  struct {
    int64_t from;
    std::string want;
  } cases[] = {
      {1000,
       "\x1b"
       "c" +
           std::string(tail - 1, 'x') + "y"},  // before the tail: a reset, then the tail
      {-1, std::string(tail - 1, 'x') + "y"},
      {0, std::string(tail - 1, 'x') + "y"},
      {int64_t(total) - 3, "xxy"},  // inside the tail: exactly what was missed
      {int64_t(total), ""},
      {int64_t(total) + 10,
       "\x1b"
       "c" +
           std::string(tail - 1, 'x') + "y"},
  };
  for (auto& c : cases) {
    seen s;
    follow(t.ID, c.from, s);
    ASSERT_TRUE(s.waitExit()) << c.from;
    EXPECT_EQ(s.out.size(), c.want.size()) << c.from;
    EXPECT_TRUE(s.out == c.want) << c.from;
    EXPECT_EQ(s.exits, 1);
    EXPECT_EQ(s.code, 5);
  }
  auto list = n_->Terminals();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Exited);
  EXPECT_EQ(list[0].Code, 5);
}

TEST_F(Terminals, IdsListsInputResizeAndClose) {
  EXPECT_EQ(json::Marshal(List<TerminalInfo>{n_->Terminals()}).value(), "[]");
  auto a = open({"bash", "--noprofile", "--norc"});
  auto b = open({"/bin/cat"});
  ASSERT_TRUE(a.ID.starts_with("t1-") && a.ID.size() == 11) << a.ID;
  ASSERT_TRUE(b.ID.starts_with("t2-") && b.ID.size() == 11) << b.ID;
  EXPECT_NE(a.ID.substr(3), b.ID.substr(3));
  EXPECT_EQ(a.Command,
            (std::vector<std::string>{sys::LookPath("bash").value(), "--noprofile", "--norc"}));
  EXPECT_EQ(a.Dir, home_.Path());
  EXPECT_EQ(n_->Terminals().size(), 2u);

  seen s;
  auto sub = follow(a.ID, -1, s);
  ASSERT_FALSE(sub.View->Resize(100, 40, 8, 16));
  ASSERT_FALSE(sub.View->Input("stty size; echo \"$TERM $COLORTERM $TERM_PROGRAM\"\n"));
  EXPECT_TRUE(s.waitText("40 100\r\n")) << s.out;
  EXPECT_TRUE(s.waitText("xterm-256color truecolor Velna\r\n")) << s.out;
  // A size of 0 or less is none: the terminal keeps its own.
  EXPECT_FALSE(n_->ResizeTerminal(a.ID, 0, 0, 0, 0));
  EXPECT_FALSE(sub.View->Resize(-1, 30, 0, 0));
  ASSERT_FALSE(sub.View->Input("echo sized $(stty size)\n"));
  EXPECT_TRUE(s.waitText("sized 40 100\r\n")) << s.out;

  // A cancelled subscription gets no exit; a followed one gets it once, with code 1.
  seen cancelled;
  auto sub2 = follow(a.ID, -1, cancelled);
  sub2.Cancel();
  EXPECT_FALSE(n_->CloseTerminal(a.ID));
  ASSERT_TRUE(s.waitExit());
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(n_->CloseTerminal(a.ID).Text(), "no terminal " + a.ID + " on box");
  EXPECT_EQ(n_->TerminalInput(a.ID, "x").Text(), "no terminal " + a.ID + " on box");
  EXPECT_EQ(sub.View->Input("x").Text(), "no terminal " + a.ID + " on box");
  EXPECT_FALSE(n_->SubscribeTerminalView(a.ID, -1, s.output(), s.exit()));
  ASSERT_EQ(n_->Terminals().size(), 1u);
  EXPECT_EQ(n_->Terminals()[0].ID, b.ID);
  sub.Cancel();
  EXPECT_EQ(cancelled.exits, 0);
  EXPECT_EQ(s.exits, 1);
}

TEST_F(Terminals, GivenEnvironmentComesLast) {
  auto t = open({"/bin/sh", "-c", "echo \"$TERM|$X\""}, {"TERM=dumb", "X=1", "X=2"});
  seen s;
  follow(t.ID, -1, s);
  ASSERT_TRUE(s.waitExit());
  EXPECT_EQ(s.out, "dumb|2\r\n");
}

TEST_F(Terminals, SlowSubscriberIsResynchronised) {
  SetTermQueueForTest(4 << 20);
  // 24 MiB, a MiB at a time, each once the fast subscriber has it: the fast one is never far
  // behind, while the slow one's first delivery waits until the test lets it go.
  constexpr size_t kMiB = 1 << 20, kBlocks = 24;
  auto t = open({"/bin/sh", "-c",
                 "stty -echo; echo ready; read go; for i in $(seq 24); do head -c 1048576 "
                 "/dev/zero | tr '\\0' x; read ack; done; printf end"});
  base::Signal release;
  bool first = true;
  size_t xs = 0, acked = 0;
  seen slow, fast;
  struct letGo {
    base::Signal& s;
    ~letGo() { s.Set(); }
  } go{release};
  auto subSlow = n_->SubscribeTerminalView(
      t.ID, -1,
      [&](std::string_view d) {
        if (first) {
          first = false;
          release.Wait();
        }
        slow.output()(d);
      },
      slow.exit());
  ASSERT_TRUE(subSlow);
  slow.sub = *subSlow;
  auto subFast = n_->SubscribeTerminalView(
      t.ID, -1,
      [&](std::string_view d) {
        fast.output()(d);
        xs += static_cast<size_t>(std::count(d.begin(), d.end(), 'x'));
        for (; acked < xs / kMiB; ++acked) (void)n_->TerminalInput(t.ID, "\n");
      },
      fast.exit());
  ASSERT_TRUE(subFast);
  fast.sub = *subFast;
  ASSERT_TRUE(fast.waitText("ready\r\n"));
  ASSERT_FALSE(n_->TerminalInput(t.ID, "\n"));
  ASSERT_TRUE(fast.waitExit());
  release.Set();
  ASSERT_TRUE(slow.waitExit());
  // The fast one missed nothing.
  EXPECT_EQ(fast.out.size(), 7 + kBlocks * kMiB + 3);
  EXPECT_TRUE(fast.out == "ready\r\n" + std::string(kBlocks * kMiB, 'x') + "end");
  // The slow one was started over: a reset, then the last of the output, ending where it ends.
  size_t reset = slow.out.rfind(
      "\x1b"
      "c");
  ASSERT_NE(reset, std::string::npos);
  // From the reset on it has the output without a gap: the tail, then what came after it.
  const size_t after = slow.out.size() - reset - 2;
  EXPECT_LE(after, kTermTail + (4 << 20));
  EXPECT_TRUE(slow.out.compare(reset + 2, after, fast.out, fast.out.size() - after, after) == 0);
  EXPECT_TRUE(slow.out.ends_with(std::string(1000, 'x') + "end"));
  EXPECT_EQ(slow.exits, 1);
  EXPECT_EQ(fast.exits, 1);
}

// The terminal masters this process holds.
int masters() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (len <= 0) continue;
    std::string_view t(target, static_cast<size_t>(len));
    if (t == "/dev/ptmx" || t == "/dev/pts/ptmx") ++n;
  }
  closedir(d);
  return n;
}

bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(10000);
  }
  return true;
}

TEST_F(Terminals, EndsThoughAProcessThatLeftItsSessionKeepsWriting) {
  // The writer left the terminal's session, keeps the terminal open and writes every 0.1 s;
  // it shows its id first, so that the test can end it.
  const std::string escaped =
      "setsid bash --noprofile --norc -c 'echo escaped=$$; while :; do echo x; sleep 0.1; done' & ";
  struct {
    const char* name;
    std::string script;
    bool close;
    int64_t code;
  } cases[] = {
      {"exits by itself", escaped + "sleep 0.3; exit 3", false, 3},
      {"closed", escaped + "sleep 100", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = masters();
    auto t = open({"bash", "--noprofile", "--norc", "-c", c.script});
    seen s;
    follow(t.ID, -1, s);
    ASSERT_TRUE(s.waitText("x\r\n")) << s.out;
    const size_t at = s.out.find("escaped=");
    ASSERT_NE(at, std::string::npos) << s.out;
    struct ender {
      pid_t pid;
      ~ender() {
        if (pid > 1) kill(pid, SIGKILL);
      }
    } writer{atoi(s.out.c_str() + at + 8)};
    ASSERT_GT(writer.pid, 1);
    if (c.close) {
      EXPECT_FALSE(n_->CloseTerminal(t.ID));
    }
    ASSERT_TRUE(s.waitExit()) << s.out;
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.exits, 1);
    // The descriptor goes with the reader, also while an ended terminal is still listed.
    EXPECT_TRUE(eventually([&] { return masters() == before; }));
    EXPECT_EQ(kill(writer.pid, 0), 0);  // it still runs: the terminal ended without it
    if (!c.close) {
      ASSERT_EQ(n_->Terminals().size(), 1u);
      EXPECT_EQ(n_->Terminals()[0].Code, 3);
      EXPECT_EQ(n_->TerminalInput(t.ID, "x").Text(), "the terminal has ended");
      EXPECT_FALSE(n_->CloseTerminal(t.ID));
    }
  }
}

TEST_F(Terminals, ShellOfAnEmptyCommand) {
  std::string bin = home_.Path() + "/bin";
  ASSERT_FALSE(sys::MkdirAll(bin, 0700));
  setenv("PATH", bin.c_str(), 1);
  unsetenv("SHELL");
  EXPECT_EQ(shellCommand({}).error().Text(), "no shell: neither bash nor sh is on PATH");
  ASSERT_EQ(symlink("/bin/sh", (bin + "/sh").c_str()), 0);
  auto sh = shellCommand({});
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->Path, bin + "/sh");
  EXPECT_EQ(sh->Args, std::vector<std::string>{"sh"});
  ASSERT_EQ(symlink("/bin/bash", (bin + "/bash").c_str()), 0);
  EXPECT_EQ(shellCommand({})->Args, std::vector<std::string>{"bash"});
  setenv("SHELL", "/no/such/shell", 1);  // not found: the next
  EXPECT_EQ(shellCommand({})->Args, std::vector<std::string>{"bash"});
  setenv("SHELL", "/bin/sh", 1);
  EXPECT_EQ(shellCommand({})->Args, std::vector<std::string>{"/bin/sh"});
  EXPECT_TRUE(base::Is(shellCommand({"nothere"}).error(), base::ErrNotExist));
  EXPECT_EQ(shellCommand({"sh", "-c", "x"})->Args, (std::vector<std::string>{"sh", "-c", "x"}));
}

// A node whose threads' sessions are stubs: what would start an agent is counted.
class viewNode : public Node {
 public:
  viewNode() : Node("box") {}
  base::Result<std::shared_ptr<agentSession>> startSession(const std::shared_ptr<agent::Adapter>&,
                                                           const agent::Spec& spec) override {
    auto s = std::make_shared<stubSession>();
    std::lock_guard lock(mu_);
    specs.push_back(spec);
    return s;
  }
  std::vector<agent::Spec> started() {
    std::lock_guard lock(mu_);
    return specs;
  }

 private:
  std::mutex mu_;
  std::vector<agent::Spec> specs;
};

// A session that ends its running turn when interrupted, as the agents do.
class interruptible : public stubSession {
 public:
  base::Error Input(const agent::Input& in) override {
    stubSession::Input(in);
    if (in.Kind == "interrupt")
      Emit({.Kind = "turn",
            .Turn = "m1",
            .TurnEnd = std::make_shared<model::TurnEnd>(
                model::TurnEnd{.ID = "m1", .Outcome = "interrupted"})});
    return {};
  }
};

// A thread's terminal opens its agent's terminal UI, recorded by the stand-in.
class AgentTerminals : public Terminals {
 protected:
  AgentTerminals() {
    n_ = vn_;
    bin_ = home_.Path() + "/bin";
    dir_ = home_.Path() + "/work";
    (void)sys::MkdirAll(bin_, 0700);
    (void)sys::MkdirAll(dir_, 0700);
    for (const char* name : {"claude", "codex", "tandril"})
      (void)!symlink(VELNA_STANDIN_DIR "/standin_tui", (bin_ + "/" + name).c_str());
    setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    log_ = home_.Path() + "/tui.log";
    setenv("STANDIN_TUI_LOG", log_.c_str(), 1);
  }
  ~AgentTerminals() override { SetViewTurnEndForTest({}); }
  // A thread the node knows, following the live session s as a started one would.
  std::shared_ptr<node::thread> thread(const std::string& id, std::shared_ptr<agent::Adapter> a,
                                       agent::Spec spec, std::shared_ptr<stubSession> s = nullptr) {
    auto t = std::make_shared<node::thread>();
    t->described = true;
    t->info = {.ID = id, .State = "idle"};
    t->opts = std::move(spec);
    t->agent = std::move(a);
    {
      std::lock_guard lock(n_->mu);
      n_->threads[id] = t;
    }
    if (!s) s = std::make_shared<stubSession>();
    std::lock_guard start(t->startMu);
    s->SubscribeRuns(1, takeSession(*n_, t, s));
    return t;
  }
  std::shared_ptr<stubSession> session(const std::shared_ptr<node::thread>& t) {
    std::lock_guard lock(t->mu);
    return std::static_pointer_cast<stubSession>(t->sess);
  }
  // A view of the thread, once its program has started.
  TerminalInfo view(const std::string& thread, seen& s, const std::string& dir = "") {
    (void)sys::Remove(log_);
    auto t = n_->OpenTerminal({}, dir, {"EXTRA=1"}, 80, 24, 0, 0, thread);
    EXPECT_TRUE(t) << t.error().Text();
    if (!t) return {};
    follow(t->ID, -1, s);
    EXPECT_TRUE(s.waitText("tui ready")) << s.out;
    return *t;
  }
  // The stand-in's record of how it was started: the lines with that prefix.
  std::vector<std::string> logged(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : base::Split(sys::ReadFile(log_).value_or(""), "\n"))
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
  // What a view records, once it has ended.
  std::vector<std::string> run(const std::string& thread, const std::string& prefix) {
    seen s;
    auto t = view(thread, s);
    closeView(t.ID, s);
    return logged(prefix);
  }
  void closeView(const std::string& id, seen& s) {
    EXPECT_FALSE(n_->CloseTerminal(id));
    EXPECT_TRUE(s.waitExit());
  }
  // A saved Claude Code session of the id in the work folder.
  void transcript(const std::string& id) {
    std::string project = claude::ProjectDir(dir_);
    ASSERT_FALSE(sys::MkdirAll(project, 0700));
    ASSERT_FALSE(sys::WriteFile(project + "/" + id + ".jsonl", "{}\n", 0600));
  }
  // A Codex session that has had a turn, and so a rollout.
  void rollout(const std::string& session) {
    std::string dir = home_.Path() + "/.codex/sessions/2026/12/17";
    ASSERT_FALSE(sys::MkdirAll(dir, 0700));
    ASSERT_FALSE(
        sys::WriteFile(dir + "/rollout-2026-12-17T10-00-00-" + session + ".jsonl", "{}\n", 0600));
  }
  std::vector<std::string> kinds(const std::shared_ptr<node::thread>& t) {
    std::lock_guard lock(t->mu);
    std::vector<std::string> out;
    for (const auto& k : t->log.copy()) out.emplace_back(k.kind());
    return out;
  }

  std::shared_ptr<viewNode> vn_ = std::make_shared<viewNode>();
  testing::SavedEnv env_{"CLAUDE_CONFIG_DIR", "CODEX_HOME", "TANDRIL_HOME"};
  std::string bin_, dir_, log_;
};

TEST_F(AgentTerminals, ClaudeResumesAfterStoppingTheSession) {
  setenv("CLAUDECODE", "1", 1);
  transcript("c1");
  auto t = thread("c1", std::make_shared<claude::Adapter>(),
                  {.ID = "c1", .Dir = dir_, .Model = "opus", .Command = {"/fake", "agent"}});
  auto s = session(t);
  auto args = run("c1", "arg=");
  EXPECT_TRUE(s->Done().IsSet());  // stopped before its terminal UI took over
  EXPECT_EQ(args, (std::vector<std::string>{"--resume", "c1", "--model", "opus"}));
  EXPECT_EQ(logged("name="), std::vector<std::string>{"claude"});
  EXPECT_EQ(logged("pwd="), std::vector<std::string>{dir_});
  auto env = logged("env=");
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_TRUE(has("PWD=" + dir_));
  EXPECT_TRUE(has("TERM=xterm-256color"));
  EXPECT_TRUE(has("EXTRA=1"));
  EXPECT_FALSE(has("CLAUDECODE=1"));  // the agent's own filter holds
}

TEST_F(AgentTerminals, CodexJoinsTheServedSession) {
  rollout("sess-1");
  auto x1 = thread("x1", std::make_shared<codex::Adapter>(),
                   {.ID = "x1", .Session = "sess-1", .Dir = dir_, .Model = "gpt-5"});
  auto s = session(x1);
  // Without the session's socket it resumes on its own, once the session has stopped.
  auto own = run("x1", "arg=");
  EXPECT_TRUE(s->Done().IsSet());
  ASSERT_GE(own.size(), 3u);
  EXPECT_EQ(own[2], "--no-daemon");

  rollout("sess-2");
  auto x2 = thread("x2", std::make_shared<codex::Adapter>(),
                   {.ID = "x2", .Session = "sess-2", .Dir = dir_});
  s = session(x2);
  std::string sock = agent::SocketPath("x2");
  ASSERT_FALSE(sys::MkdirAll(sys::DirName(sock), 0700));
  ASSERT_FALSE(sys::WriteFile(sock, "", 0600));
  // Two views at once, both joined; the thread's own messages go on reaching its session.
  seen a, b;
  auto va = view("x2", a);
  EXPECT_EQ(logged("arg="),
            (std::vector<std::string>{"resume", "sess-2", "--remote", "unix://" + sock, "-c",
                                      "check_for_update_on_startup=false"}));
  auto vb = view("x2", b);
  EXPECT_FALSE(s->Done().IsSet());  // joined, not stopped
  ASSERT_FALSE(n_->SendFrom("x2", "m1", "hi", ""));
  EXPECT_EQ(s->Inputs().back().Text, "hi");
  EXPECT_TRUE(vn_->started().empty());
  closeView(va.ID, a);
  closeView(vb.ID, b);
}

TEST_F(AgentTerminals, TandrilResumesItsSession) {
  auto t = thread("d1", std::make_shared<tandril::Adapter>(),
                  {.ID = "d1", .Session = "ts-1", .Dir = dir_, .Mode = "acceptEdits"});
  auto s = session(t);
  EXPECT_EQ(run("d1", "arg="),
            (std::vector<std::string>{"--session-id", "ts-1", "--allow-tool=write"}));
  EXPECT_TRUE(s->Done().IsSet());
  EXPECT_EQ(logged("name="), std::vector<std::string>{"tandril"});
}

// Whatever keeps a view from opening is found before the thread's session is stopped: the
// thread goes on as it was.
TEST_F(AgentTerminals, AViewThatCannotOpenStopsNothing) {
  rollout("has-turns");
  struct {
    std::string name;
    std::shared_ptr<agent::Adapter> adapter;
    agent::Spec spec;
    std::string missing;  // the agent's program that is not on this machine
    std::string want;
  } cases[] = {
      {"codex before its session starts",
       std::make_shared<codex::Adapter>(),
       {.ID = "v1", .Dir = dir_},
       "",
       "this Codex thread hasn't started yet: send it a message first on box"},
      {"codex with a session but no turn yet",
       std::make_shared<codex::Adapter>(),
       {.ID = "v2", .Session = "no-turn", .Dir = dir_},
       "",
       "this Codex thread hasn't started yet: send it a message first on box"},
      {"tandril before its session starts",
       std::make_shared<tandril::Adapter>(),
       {.ID = "v3", .Dir = dir_},
       "",
       "this Tandril thread hasn't started yet: send it a message first on box"},
      {"a fake-agent thread without Claude Code",
       std::make_shared<claude::Adapter>(),
       {.ID = "v4", .Dir = dir_, .Command = {"/velna", "agent", "fake"}},
       "claude",
       std::string(claude::errNoClaude.text) + " on box"},
      {"codex gone",
       std::make_shared<codex::Adapter>(),
       {.ID = "v5", .Session = "has-turns", .Dir = dir_},
       "codex",
       std::string(codex::errNoCodex.text) + " on box"},
      {"tandril gone",
       std::make_shared<tandril::Adapter>(),
       {.ID = "v6", .Session = "ts", .Dir = dir_},
       "tandril",
       std::string(tandril::errNoTandril.text) + " on box"},
  };
  for (auto& c : cases) {
    if (!c.missing.empty()) {
      const std::string link = bin_ + "/" + c.missing;
      ASSERT_FALSE(sys::Remove(link));
      // Installed on this machine elsewhere: the case can't be made here.
      if (!(c.missing == "claude" ? claude::Binary() : agent::FindProgram(c.missing)).empty()) {
        (void)!symlink(VELNA_STANDIN_DIR "/standin_tui", link.c_str());
        continue;
      }
    }
    auto t = thread(c.spec.ID, c.adapter, c.spec);
    auto s = session(t);
    s->Emit({.Kind = "turn", .Working = true});
    auto r = n_->OpenTerminal({}, "", {}, 80, 24, 0, 0, c.spec.ID);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_FALSE(s->Done().IsSet()) << c.name;
    EXPECT_TRUE(s->Inputs().empty()) << c.name;  // not even interrupted
    EXPECT_EQ(t->snapshot().State, "working") << c.name;
    EXPECT_TRUE(n_->Terminals().empty()) << c.name;
    if (!c.missing.empty())
      (void)!symlink(VELNA_STANDIN_DIR "/standin_tui", (bin_ + "/" + c.missing).c_str());
  }
}

// A view of its own runs the agent on the thread's session: while it does, the thread starts no
// agent of its own there, nor a second such view; once it ends, a message resumes the one
// conversation.
TEST_F(AgentTerminals, AViewOfItsOwnHoldsTheSession) {
  transcript("c1");
  rollout("sess-x");
  struct {
    std::string id;
    std::shared_ptr<agent::Adapter> adapter;
    agent::Spec spec;
    bool live;
    std::string flag;  // an argument that shows the view runs on its own
  } cases[] = {
      {"c1", std::make_shared<claude::Adapter>(), {.ID = "c1", .Dir = dir_}, true, "--resume"},
      // A stopped Codex thread: its view resumes the session without the thread's app-server.
      {"x1",
       std::make_shared<codex::Adapter>(),
       {.ID = "x1", .Session = "sess-x", .Dir = dir_},
       false,
       "--no-daemon"},
  };
  for (auto& c : cases) {
    auto t = thread(c.id, c.adapter, c.spec);
    if (!c.live) {
      ASSERT_FALSE(n_->StopThread(c.id));
    }
    const size_t before = vn_->started().size();
    seen s;
    auto v = view(c.id, s);
    auto args = logged("arg=");
    EXPECT_NE(std::find(args.begin(), args.end(), c.flag), args.end()) << c.id;
    const std::string held =
        "thread " + c.id + " is open in a terminal view: close the view to go on";
    EXPECT_EQ(n_->SendFrom(c.id, "m1", "hi", "").Text(), held);
    auto again = n_->OpenTerminal({}, "", {}, 80, 24, 0, 0, c.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), held);
    auto restart = n_->StartThread({.ID = c.id, .Dir = dir_, .Agent = c.adapter->Name()}, {});
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().Text(), held);
    EXPECT_EQ(vn_->started().size(), before) << c.id;
    EXPECT_EQ(n_->Terminals().size(), 1u);

    closeView(v.ID, s);
    ASSERT_FALSE(n_->SendFrom(c.id, "m2", "again", "")) << c.id;
    auto started = vn_->started();
    ASSERT_EQ(started.size(), before + 1) << c.id;
    EXPECT_TRUE(started.back().Resume) << c.id;
    EXPECT_EQ(session(t)->Inputs().at(0).ID, "m2");
  }
}

// Of a thread the node doesn't hold, only a session that Claude Code saved under that id opens.
TEST_F(AgentTerminals, AViewOfAThreadTheNodeDoesNotKnow) {
  claude::Register();
  for (const char* id : {"unknown", "../c1", ""}) {
    auto r = n_->OpenTerminal({}, dir_, {}, 80, 24, 0, 0, id);
    if (!*id) {
      // No thread: a terminal of its own.
      ASSERT_TRUE(r) << r.error().Text();
      n_->CloseTerminal(r->ID);
      continue;
    }
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(), std::string("no thread ") + id + " on box");
  }
  EXPECT_TRUE(n_->Threads().empty());

  transcript("c1");
  seen s;
  auto v = view("c1", s, dir_);
  EXPECT_EQ(v.Dir, dir_);
  EXPECT_EQ(logged("arg="), (std::vector<std::string>{"--resume", "c1"}));
  EXPECT_TRUE(n_->Threads().empty());  // the node holds no thread of it still
  auto start = n_->StartThread({.ID = "c1", .Dir = dir_, .Agent = "claude"}, {});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "thread c1 is open in a terminal view: close the view to go on");
  EXPECT_TRUE(vn_->started().empty());
  EXPECT_TRUE(n_->Threads().empty());
  closeView(v.ID, s);
}

// A view opened during a turn ends it as an interrupt would, before it takes the session: the
// streamed text stays in the log, then one end of the turn, then the session's.
TEST_F(AgentTerminals, AViewOpenedDuringATurnEndsTheTurnFirst) {
  SetViewTurnEndForTest(200ms);
  for (bool answers : {true, false}) {
    std::string id = answers ? "c1" : "c2";
    transcript(id);
    std::shared_ptr<stubSession> s =
        answers ? std::make_shared<interruptible>() : std::make_shared<stubSession>();
    auto t = thread(id, std::make_shared<claude::Adapter>(), {.ID = id, .Dir = dir_}, s);
    s->Emit({.Kind = "turn", .Working = true, .Turn = "m1"});
    s->Emit({.Kind = "delta", .ID = "b1", .Text = "half of"});
    seen v;
    auto tv = view(id, v);
    auto in = s->Inputs();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].Kind, "interrupt");
    EXPECT_EQ(kinds(t), (std::vector<std::string>{"turn", "delta", "turn", "exited"})) << answers;
    std::lock_guard lock(t->mu);
    auto log = t->log.copy();
    ASSERT_EQ(log.size(), 4u);
    auto end = log[2].event();
    EXPECT_FALSE(end->Working);
    ASSERT_TRUE(end->TurnEnd);
    EXPECT_EQ(end->TurnEnd->Outcome, "interrupted");
    EXPECT_EQ(end->Turn, "m1");
    EXPECT_EQ(log[1].event()->Text, "half of");
    closeView(tv.ID, v);
  }
}

// No token on a view's command line, in the terminal list or in what the view was given: a
// file of its own, the owner's alone, holds the configuration, and goes with the view.
TEST_F(AgentTerminals, AViewIsHandedAFileNotAToken) {
  setenv("CODEX_HOME", (home_.Path() + "/.codex").c_str(), 1);
  transcript("c1");
  rollout("sess-x");
  struct {
    std::string id;
    std::shared_ptr<agent::Adapter> adapter;
    agent::Spec spec;
    std::string flag;  // the argument before the file's path; empty: the token in the environment
    std::string prefix;
  } cases[] = {
      {"c1", std::make_shared<claude::Adapter>(), {.ID = "c1", .Dir = dir_}, "--mcp-config", ""},
      {"d1",
       std::make_shared<tandril::Adapter>(),
       {.ID = "d1", .Session = "ts", .Dir = dir_},
       "--additional-mcp-config",
       "@"},
      {"x1",
       std::make_shared<codex::Adapter>(),
       {.ID = "x1", .Session = "sess-x", .Dir = dir_},
       "",
       ""},
  };
  for (auto& c : cases) {
    agent::Spec spec = c.spec;
    spec.MCP = std::make_shared<agent::MCP>(
        agent::MCP{.Name = "velna", .Config = mcpConfigNow(*n_, c.id)});
    ASSERT_FALSE(spec.MCP->Config.empty());
    const std::string token =
        nlohmann::json::parse(spec.MCP->Config)["mcpServers"]["velna"]["headers"]["Authorization"]
            .get<std::string>()
            .substr(7);
    ASSERT_EQ(token.size(), 48u);
    thread(c.id, c.adapter, spec);
    seen s;
    auto v = view(c.id, s);
    auto args = logged("arg=");
    auto noToken = [&](const std::vector<std::string>& words) {
      for (const auto& w : words) EXPECT_EQ(w.find(token), std::string::npos) << c.id << ": " << w;
    };
    noToken(args);
    noToken(v.Command);
    for (const auto& listed : n_->Terminals()) noToken(listed.Command);
    const std::string file = home_.Path() + "/.velna/agents/" + c.id + "/view.json";
    if (c.flag.empty()) {
      auto env = logged("env=");
      EXPECT_NE(std::find(env.begin(), env.end(), "VELNA_MCP_TOKEN=" + token), env.end());
    } else {
      auto at = std::find(args.begin(), args.end(), c.flag);
      ASSERT_NE(at, args.end()) << c.id;
      ASSERT_NE(at + 1, args.end());
      EXPECT_EQ(*(at + 1), c.prefix + file);
      struct stat st;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(sys::ReadFile(file).value_or("").find("Bearer " + token), std::string::npos);
    }
    closeView(v.ID, s);
    EXPECT_TRUE(eventually([&] { return !sys::Exists(file); })) << c.id;
  }
  n_->HandOffMCP(0s);
}

TEST_F(AgentTerminals, TextsWithANulAreRefusedBeforeAnythingStarts) {
  const std::string nul("a\0b", 3);
  ASSERT_FALSE(sys::MkdirAll(home_.Path() + "/a", 0700));
  auto t = thread("c1", std::make_shared<claude::Adapter>(), {.ID = "c1", .Dir = dir_});
  auto s = session(t);
  struct {
    std::vector<std::string> command;
    std::string dir;
    std::vector<std::string> env;
    std::string thread, want;
  } cases[] = {
      {{"/bin/echo", nul}, "", {}, "", R"(the argument "a\x00b" holds a NUL byte)"},
      {{nul}, "", {}, "", R"(the program "a\x00b" holds a NUL byte)"},
      {{"/bin/echo"},
       home_.Path() + "/" + nul,
       {},
       "",
       "the folder " + base::Quote(home_.Path() + "/" + nul) + " holds a NUL byte"},
      {{"/bin/echo"},
       "",
       {"X=1", "Y=" + nul},
       "",
       R"(the environment entry "Y=a\x00b" holds a NUL byte)"},
      // A thread's terminal would first stop the thread's own session.
      {{}, "", {"Y=" + nul}, "c1", R"(the environment entry "Y=a\x00b" holds a NUL byte)"},
  };
  for (auto& c : cases) {
    auto r = n_->OpenTerminal(c.command, c.dir, c.env, 80, 24, 0, 0, c.thread);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_TRUE(n_->Terminals().empty());
  EXPECT_FALSE(s->Done().IsSet());
  // A model with a NUL in it, found once the view's command is made.
  {
    std::lock_guard lock(t->mu);
    t->opts.Model = nul;
  }
  auto r = n_->OpenTerminal({}, "", {}, 80, 24, 0, 0, "c1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(the argument "a\x00b" holds a NUL byte)");
  EXPECT_FALSE(s->Done().IsSet());
}

TEST_F(AgentTerminals, NoAgentToOpen) {
  auto t = std::make_shared<node::thread>();
  t->described = true;
  t->opts = {.ID = "n1", .Dir = dir_};
  {
    std::lock_guard lock(n_->mu);
    n_->threads["n1"] = t;
  }
  // The registry's "claude" stands in for a thread without an agent of its own.
  auto r = n_->OpenTerminal({}, "", {}, 80, 24, 0, 0, "n1");
  if (agent::Get("claude")) {
    ASSERT_TRUE(r) << r.error().Text();
    n_->CloseTerminal(r->ID);
  } else {
    EXPECT_EQ(r.error().Text(), "box has no agent to open");
  }
}

}  // namespace
}  // namespace velna::node

namespace velna::node {
namespace {

// A client that leaves while its input waits for a terminal that takes none: its connection
// ends, and what it had queued is not typed once the terminal reads again.
TEST_F(Terminals, InputOfAConnectionThatHasGoneIsNotTyped) {
  const std::string gate = home_.Path() + "/gate";
  auto t = open(
      {"sh", "-c",
       "stty raw -echo; echo ready; while [ ! -e " + gate + " ]; do sleep 0.05; done; exec cat"});
  seen s;
  follow(t.ID, -1, s);
  ASSERT_TRUE(s.waitText("ready"));

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  sys::Fd client(sv[0]);
  auto served = std::make_shared<base::Signal>();
  StartServing(n_, sys::Fd(sv[1]), [served] { served->Set(); });
  constexpr int kPieces = 100;
  const std::string piece = base::Base64Encode(std::string(64 << 10, 'k'));
  std::string lines;
  for (int i = 1; i <= kPieces; ++i) {
    lines += fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"terminals.input","params":{{"id":"{}","data":"{}"}}}})"
        "\n",
        i, t.ID, piece);
  }
  ASSERT_FALSE(sys::WriteAll(client.get(), lines));
  ::shutdown(client.get(), SHUT_RDWR);
  ASSERT_TRUE(served->WaitFor(20s));
  // What the terminal took before the client went is all it gets.
  ASSERT_FALSE(sys::WriteFile(gate, "", 0600));
  ASSERT_FALSE(n_->TerminalInput(t.ID, "end\n"));
  ASSERT_TRUE(s.waitText("end\n")) << s.out.size();
  std::lock_guard lock(s.mu);
  EXPECT_LT(std::count(s.out.begin(), s.out.end(), 'k'), 1 << 20);
}

}  // namespace
}  // namespace velna::node

// A client against the stand-in core: terminals run, attached, typed into, resized, detached,
// killed and found again, across connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "tc/client.h"
#include "tc/stream.h"

namespace velna::tc {
namespace {

using namespace std::chrono_literals;

// Each test starts the standin_core program as a child through the Core fixture, which gives it a
// fresh temporary folder and socket, then dials it with Client and drives terminals through Run,
// Attach, Get, List, Kill and Remove, reading their output through Stream. Reads are bounded by
// timers that close the stream after 20 or 60 s, so a hung core fails a test instead of blocking
// it. Exits are checked through /proc, where a zombie counts as gone. TearDown stops the children
// first, then daemons by recorded id, then deletes the folder.
const std::string kCore = std::string(VELNA_STANDIN_DIR) + "/standin_core";

// True once the process has no /proc entry or is a zombie; a child that has exited but has not
// been waited for is still a zombie, which is why Stop can poll this before calling Wait.
bool Gone(pid_t pid) {
  auto stat = sys::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The command name in parentheses may itself hold ')', so the last one ends it.
  auto close = stat->rfind(')');
  // The state letter sits two characters past the ')', as in "1234 (sh) Z"; text too short to hold
  // one counts as not gone.
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

// Waits up to 20 s for cond.
template <class F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    // Only a deadline passed with cond still false gives false; cond is polled every 10 ms.
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(10000);
  }
  return true;
}

// A stand-in core in the foreground with its own folder, stopped by its id in teardown.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tcXXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created folder's path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/core.sock";
  }
  void TearDown() override {
    for (pid_t pid : pids_) Stop(pid);
    // Daemons are not our children: stopped by the id they wrote down.
    if (auto pid = sys::ReadFile(dir_ + "/tolmo-core/t-1/core.pid"))
      daemons_.push_back(atoi(pid->c_str()));
    for (pid_t pid : daemons_) {
      // atoi gives 0 for unreadable text, and kill with 0 would signal the test's own process
      // group.
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      if (!Eventually([&] { return Gone(pid); })) kill(pid, SIGKILL);
    }
    sys::Run(base::Context(), {.Args = {"rm", "-rf", dir_}});
  }
  pid_t StartCore(std::vector<std::string> env = {}) {
    auto all = sys::Environ();
    // Socket, state folder and HOME all inside dir_ keep the core's files in the test's folder;
    // extra variables come after these.
    all.push_back("TC_SOCKET=" + sock_);
    all.push_back("XDG_STATE_HOME=" + dir_ + "/state");
    all.push_back("HOME=" + dir_);
    all.insert(all.end(), env.begin(), env.end());
    auto p = sys::Process::Start(
        {.Args = {kCore, "server", "run"}, .Env = sys::DedupEnv(all), .Dir = dir_});
    EXPECT_TRUE(p) << p.error().Text();
    // The EXPECT above records the failure without stopping, so callers get -1.
    if (!p) return -1;
    pid_t pid = (*p)->Pid();
    procs_.push_back(std::move(*p));
    pids_.push_back(pid);
    return pid;
  }
  void Stop(pid_t pid) {
    // Only processes this fixture started are stopped; an id not among them does nothing.
    for (auto& p : procs_) {
      if (p->Pid() != pid) continue;
      p->Signal(SIGTERM);
      if (!Eventually([&] { return Gone(pid); })) p->Kill();
      // Wait reaps the child, removing the zombie Gone accepted.
      p->Wait();
    }
  }
  std::shared_ptr<Client> Dial() {
    std::shared_ptr<Client> c;
    // Dialing is retried because the core may not yet be listening; after 20 s c stays null.
    Eventually([&] {
      auto r = Client::Dial(base::Context(), sock_);
      if (r) c = *r;
      return c != nullptr;
    });
    EXPECT_TRUE(c) << "no answer at " << sock_;
    return c;
  }
  // Reads until the output so far holds want, or 20 s have passed; gives everything read.
  static std::string ReadUntil(Stream& s, std::string_view want) {
    // Closing the stream makes the blocked Read fail, which ends the loop.
    auto giveUp = base::Timer::After(20s, [&s] { s.Close(); });
    std::string all;
    char buf[4096];
    // want may span reads, so the whole text so far is searched each time.
    while (all.find(want) == std::string::npos) {
      auto r = s.Read(buf, sizeof buf);
      if (!r) break;
      all.append(buf, *r);
    }
    // Stopped so the timer cannot close the stream after this returns.
    giveUp.Stop();
    return all;
  }
  // Reads until the stream ends (or 20 s have passed, which closes it).
  static std::string ReadToEnd(Stream& s, base::Error* end = nullptr) {
    auto giveUp = base::Timer::After(20s, [&s] { s.Close(); });
    std::string all;
    char buf[4096];
    for (;;) {
      auto r = s.Read(buf, sizeof buf);
      if (!r) {
        giveUp.Stop();
        // The error that ended the stream is handed out: for instance ErrEOF after a detach or a
        // kill.
        if (end) *end = r.error();
        return all;
      }
      all.append(buf, *r);
    }
  }

  std::string dir_, sock_;
  std::vector<pid_t> pids_, daemons_;
  std::vector<std::unique_ptr<sys::Process>> procs_;
  base::Context ctx_;
};

RunParams Bash(std::string name) {
  auto p = RunParams::Template();
  // No rc files and a fixed PS1 keep the shell's output predictable.
  p.argv = {"bash", "--norc", "--noprofile"};
  p.env = {{"PS1", "$ "}};
  p.name = std::move(name);
  // ShellThroughItsLife filters List by the "velna-term" label.
  p.labels = {{"velna-term", "shell"}, {"velna-hub", "box"}};
  p.size = Size{80, 24};
  return p;
}

TEST_F(Core, ShellThroughItsLife) {
  StartCore();
  auto c = Dial();
  ASSERT_TRUE(c);
  ServerStatus st;
  ASSERT_FALSE(c->Call(ctx_, "server.status", json::Raw{}, &st));
  EXPECT_EQ(st.pid, pids_[0]);

  auto t = c->Run(ctx_, Bash("sh1"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->Live());
  // A live terminal keeps its name, so a second run under it fails.
  auto taken = c->Run(ctx_, Bash("sh1"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsKind(taken.error(), "name_taken")) << taken.error().Text();

  auto s = c->Attach(ctx_, {.terminal = t->address, .cols = 80, .rows = 24});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Terminal.address, t->address);
  ASSERT_TRUE(*(*s)->Write("echo hi-$((40+2))\n"));
  EXPECT_NE(ReadUntil(**s, "hi-42").find("hi-42"), std::string::npos);
  // Resize gives an error on failure, so false here means success.
  ASSERT_FALSE((*s)->Resize(100, 30));
  ASSERT_TRUE(*(*s)->Write("stty size\n"));
  // stty size prints rows then columns, so 100 by 30 shows as "30 100".
  EXPECT_NE(ReadUntil(**s, "30 100").find("30 100"), std::string::npos);

  // A second client sees the same terminal, its output from the start first.
  auto c2 = Dial();
  auto s2 = c2->Attach(ctx_, {.terminal = "sh1", .cols = 100, .rows = 30, .observe = true});
  ASSERT_TRUE(s2) << s2.error().Text();
  // Waiting for the latest output and finding the earlier "hi-42" in it shows the observer got the
  // output from the start.
  EXPECT_NE(ReadUntil(**s2, "30 100").find("hi-42"), std::string::npos);
  EXPECT_TRUE(base::Is((*s2)->Write("x").error(), ErrWatchOnly));

  auto shells = c->List(ctx_, {{"velna-term", "shell"}}, false);
  ASSERT_TRUE(shells);
  ASSERT_EQ(shells->size(), 1u);
  EXPECT_EQ((*shells)[0].address, t->address);
  EXPECT_EQ((*shells)[0].cols, 100);
  EXPECT_TRUE(c->List(ctx_, {{"velna-term", "tui:x"}}, false)->empty());

  // Detaching ends this stream only.
  ASSERT_FALSE((*s)->Close());
  base::Error end;
  ReadToEnd(**s, &end);
  EXPECT_TRUE(base::Is(end, base::ErrEOF));
  // A detach is not a lost connection.
  EXPECT_FALSE((*s)->Lost());

  auto sh = c->Get(ctx_, "sh1");
  ASSERT_TRUE(sh);
  ASSERT_TRUE(sh->Live());
  ASSERT_FALSE(c->Kill(ctx_, t->address));
  ReadToEnd(**s2, &end);
  EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Text();
  // The observer's stream learns why the terminal ended.
  EXPECT_EQ((*s2)->reason(), "killed");
  auto after = c->Get(ctx_, "sh1");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Live());
  // A killed terminal reports 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(after->exit_code, 128 + SIGKILL);
  EXPECT_TRUE(IsKind(c->Kill(ctx_, t->address), "finished"));

  // The name is free again once its terminal ended.
  auto again = c->Run(ctx_, Bash("sh1"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->address, t->address);
  EXPECT_FALSE(c->Remove(ctx_, t->address));
  EXPECT_TRUE(IsKind(c->Get(ctx_, t->address).error(), "not_found"));
  EXPECT_FALSE(c->Remove(ctx_, again->address));
}

TEST_F(Core, ExitCodesAndTheWholeSessionKilled) {
  StartCore();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto p = RunParams::Template();
  p.argv = {"sh", "-c", "echo bye; exit 3"};
  p.name = "three";
  auto t = c->Run(ctx_, p);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(Eventually([&] { return !c->Get(ctx_, "three")->Live(); }));
  // An ended terminal still replays its output, then ends.
  auto s = c->Attach(ctx_, {.terminal = "three", .cols = 80, .rows = 24});
  ASSERT_TRUE(s);
  // The terminal's output carries CR LF, and an ended terminal's stream closes after replaying it.
  EXPECT_EQ(ReadToEnd(**s), "bye\r\n");
  EXPECT_EQ((*s)->reason(), "exited");
  EXPECT_EQ(c->Get(ctx_, "three")->exit_code, 3);

  // A job in a process group of its own still goes with its terminal.
  p.argv = {"bash", "-c", "set -m; sleep 1000 & echo job=$!; wait"};
  p.name = "jobs";
  t = c->Run(ctx_, p);
  ASSERT_TRUE(t);
  s = c->Attach(ctx_, {.terminal = t->address, .cols = 80, .rows = 24});
  ASSERT_TRUE(s);
  auto out = ReadUntil(**s, "\n");
  auto at = out.find("job=");
  ASSERT_NE(at, std::string::npos) << out;
  pid_t job = atoi(out.c_str() + at + 4);
  ASSERT_GT(job, 0);
  ASSERT_EQ(getpgid(job), job);
  ASSERT_FALSE(c->Kill(ctx_, t->address));
  // Killing the terminal must also end that separate group.
  EXPECT_TRUE(Eventually([&] { return Gone(job); }));
}

// A reader slower than its terminal's program: the program is held back, and every byte it
// wrote arrives, in order, before the end.
TEST_F(Core, ASlowReaderMissesNothing) {
  StartCore();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto p = RunParams::Template();
  p.argv = {"seq", "1", "500000"};  // 3.4 MB, more than what the core keeps
  auto t = c->Run(ctx_, p);
  ASSERT_TRUE(t) << t.error().Text();
  auto s = c->Attach(ctx_, {.terminal = t->address, .cols = 80, .rows = 24});
  ASSERT_TRUE(s) << s.error().Text();
  std::string want;
  for (int i = 1; i <= 500000; ++i) want += std::to_string(i) + "\r\n";
  // Longer than ReadUntil's 20 s, since the 1 ms sleep per read makes this reader slow on purpose.
  auto giveUp = base::Timer::After(60s, [&] { (*s)->Close(); });
  std::string all;
  char buf[16 << 10];
  for (;;) {
    auto r = (*s)->Read(buf, sizeof buf);
    if (!r) break;
    all.append(buf, *r);
    std::this_thread::sleep_for(1ms);
  }
  giveUp.Stop();
  EXPECT_EQ(all.size(), want.size());
  // Compared with == so a mismatch does not print two multi-megabyte strings.
  EXPECT_TRUE(all == want);
  EXPECT_EQ((*s)->reason(), "exited");
  EXPECT_EQ(c->Get(ctx_, t->address)->exit_code, 0);
}

// The core hears of exactly what was read, whether in pieces or every payload waiting at once:
// that is what lets its window bound what the reader holds.
TEST_F(Core, AcknowledgementsAreWhatWasRead) {
  const std::string log = dir_ + "/acks";
  // The core writes one line per acknowledgement to this log: a channel number, a space and a byte
  // count.
  StartCore({"STANDIN_CORE_ACK_LOG=" + log});
  auto c = Dial();
  ASSERT_TRUE(c);
  auto p = RunParams::Template();
  p.argv = {"seq", "1", "100000"};  // more than the core lets through unacknowledged
  auto t = c->Run(ctx_, p);
  ASSERT_TRUE(t) << t.error().Text();
  auto s = c->Attach(ctx_, {.terminal = t->address, .cols = 80, .rows = 24});
  ASSERT_TRUE(s) << s.error().Text();
  const std::string channel = std::to_string((*s)->channel()) + " ";
  // Sums the counts for this stream's channel; the trailing space keeps channel 1 from matching
  // lines of channel 12.
  auto acked = [&] {
    size_t sum = 0;
    std::istringstream in(sys::ReadFile(log).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(channel)) sum += std::stoul(line.substr(channel.size()));
    return sum;
  };
  auto giveUp = base::Timer::After(60s, [&] { (*s)->Close(); });
  size_t taken = 0;
  std::vector<std::string> chunks;
  char buf[1000];
  // Alternates single reads of up to 1000 bytes with taking every waiting payload through
  // ReadChunks; a true result from ReadChunks ends the loop.
  for (bool piecemeal = true;; piecemeal = !piecemeal) {
    if (piecemeal) {
      auto r = (*s)->Read(buf, sizeof buf);
      if (!r) break;
      taken += *r;
    } else {
      if ((*s)->ReadChunks(chunks)) break;
      for (auto& chunk : chunks) taken += chunk.size();
      chunks.clear();
    }
    // A call's answer comes after the acknowledgements sent before it.
    ASSERT_TRUE(c->Get(ctx_, t->address));
    // After each read the logged sum must equal the bytes taken so far, neither more nor less.
    ASSERT_EQ(acked(), taken);
  }
  giveUp.Stop();
  EXPECT_EQ((*s)->reason(), "exited");
  // Digits of 1 to 100000 are 9 + 180 + 2700 + 36000 + 450000 + 6 = 488895, plus 2 per line for
  // 100000 lines gives 688895.
  EXPECT_EQ(taken, 688895u);  // the lines of seq 1 100000, each ending in CR LF
}

TEST_F(Core, DroppedClientsLeaveTerminalsRunning) {
  pid_t core = StartCore();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto t = c->Run(ctx_, Bash("keep"));
  ASSERT_TRUE(t);
  auto s = c->Attach(ctx_, {.terminal = t->address, .cols = 80, .rows = 24});
  ASSERT_TRUE(s);
  ASSERT_TRUE(*(*s)->Write("echo one\n"));
  ReadUntil(**s, "one\r\n");
  // The test expects this signal to drop the core's connections while its terminals keep running.
  ASSERT_EQ(kill(core, SIGUSR1), 0);
  ASSERT_TRUE(c->Done().WaitFor(20s));
  base::Error end;
  ReadToEnd(**s, &end);
  EXPECT_TRUE((*s)->Lost());
  // The first 19 characters are exactly "tc: lost the core: ".
  EXPECT_EQ(end.Text().substr(0, 19), "tc: lost the core: ");
  EXPECT_EQ(c->Get(ctx_, "keep").error().Text(), "tc: the connection to the core has ended");

  auto c2 = Dial();
  auto s2 = c2->Attach(ctx_, {.terminal = t->address, .cols = 80, .rows = 24, .resumed = true});
  ASSERT_TRUE(s2);
  ASSERT_TRUE(*(*s2)->Write("echo two\n"));
  auto all = ReadUntil(**s2, "two\r\n");
  // The resumed stream replays what the shell wrote before the connection was lost.
  EXPECT_NE(all.find("one"), std::string::npos);
  EXPECT_TRUE(c2->Get(ctx_, "keep")->Live());
}

TEST_F(Core, IdleExit) {
  // With a 100 ms idle limit and only a terminal that exits at once, the core should leave by
  // itself.
  pid_t core = StartCore({"STANDIN_CORE_IDLE_MS=100"});
  {
    auto c = Dial();
    ASSERT_TRUE(c);
    auto p = RunParams::Template();
    p.argv = {"sh", "-c", "exit 0"};
    ASSERT_TRUE(c->Run(ctx_, p));
  }
  ASSERT_TRUE(Eventually([&] { return Gone(core); }));
  // The core removes its socket when it goes.
  EXPECT_FALSE(sys::Exists(sock_));
}

TEST_F(Core, ServerStartForksADaemonAndRestartReplacesIt) {
  auto env = sys::Environ();
  // Without these variables the core derives its socket path, and only from what the test sets
  // below.
  for (auto* v : {"TC_SOCKET=", "USERNAME=", "LOCALAPPDATA="}) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(v); });
  }
  env.push_back("XDG_STATE_HOME=" + dir_);
  env.push_back("TC_SESSION=t-1");
  env.push_back("USER=build box-2");
  // USER "build box-2" shows up as "buildbox2" in the socket name, followed by the session t-1.
  auto sock = dir_ + "/tolmo-core/tolmo-core-buildbox2-t-1.sock";
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  // server start returns once the daemon is up, bounded by the 30 s context.
  auto out = sys::Run(ctx, {.Args = {kCore, "server", "start"}, .Env = env, .Dir = dir_});
  ASSERT_FALSE(out.runErr) << out.runErr.Text() << out.err;
  auto c = Client::Dial(ctx_, sock);
  ASSERT_TRUE(c) << c.error().Text();
  ServerStatus st;
  ASSERT_FALSE((*c)->Call(ctx_, "server.status", json::Raw{}, &st));
  pid_t first = static_cast<pid_t>(st.pid);
  // The daemon is not a child, so teardown stops it by this id.
  daemons_.push_back(first);
  (*c)->Close();
  EXPECT_TRUE(sys::Exists(dir_ + "/tolmo-core/t-1/core.log"));

  out = sys::Run(ctx, {.Args = {kCore, "server", "restart"}, .Env = env, .Dir = dir_});
  EXPECT_FALSE(out.runErr) << out.runErr.Text() << out.err;
  // restart must end the first daemon and leave a new one answering at the same socket.
  EXPECT_TRUE(Eventually([&] { return Gone(first); }));
  c = Client::Dial(ctx_, sock);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Call(ctx_, "server.status", json::Raw{}, &st));
  daemons_.push_back(static_cast<pid_t>(st.pid));
  EXPECT_NE(st.pid, first);
  (*c)->Close();
}

}  // namespace
}  // namespace velna::tc

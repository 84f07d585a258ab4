#include "node/serve.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "sys/files.h"
#include "sys/net.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;

TEST(SamePath, LinksInFoldersAndSpellings) {
  testing::TempHome home("vs");
  std::string h = home.Path();
  ASSERT_FALSE(sys::MkdirAll(h + "/real", 0700));
  ASSERT_EQ(symlink((h + "/real").c_str(), (h + "/link").c_str()), 0);
  struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"", "x", false},
      {h + "/real/w.json", h + "/link/w.json", true},
      {h + "//real/./w.json", h + "/real/w.json", true},
      {h + "/real/w.json", h + "/real/W.json", false},
      {h + "/real/w.json", h + "/real/v.json", false},
      // Folders that do not exist are compared as written, cleaned.
      {h + "/none/../none/w.json", h + "/none/w.json", true},
      {h + "/none/w.json", h + "/None/w.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(Alive, EndedAndZombieProcessesAreGone) {
  EXPECT_TRUE(alive(getpid()));
  EXPECT_FALSE(alive(0));
  auto child = sys::Process::Start(sys::Cmd{.Args = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(child);
  pid_t pid = (*child)->Pid();
  // Ended but not reaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(alive(pid));
  (*child)->Wait();
  EXPECT_FALSE(alive(pid));
}

// The node's run in this process, with its socket in the test's home.
class Run : public ::testing::Test {
 protected:
  Run() : home_("vs") {
    sock_ = home_.Path() + "/n.sock";
    setenv("VELNA_NODE_SOCK", sock_.c_str(), 1);
    unsetenv("VELNA_E2E_PARENT");
    unsetenv("VELNA_WORKSPACE");
  }
  ~Run() override {
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");
    SetIdleWatchForTest({}, {});
  }
  testing::TempHome home_;
  std::string sock_;
};

TEST_F(Run, IdleCopyStopsItself) {
  setenv("VELNA_WORKSPACE", (home_.Path() + "/copy/workspace.json").c_str(), 1);
  SetIdleWatchForTest(20ms, 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ServeMain(base::Context()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(sys::Exists(sock_));
}

TEST_F(Run, AnOpenConnectionKeepsACopyAwake) {
  setenv("VELNA_WORKSPACE", (home_.Path() + "/copy/workspace.json").c_str(), 1);
  SetIdleWatchForTest(20ms, 1s);
  int code = -1;
  base::Signal ended;
  std::jthread run([&] {
    code = ServeMain(base::Context());
    ended.Set();
  });
  sys::Fd conn;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    while (!conn.valid() && !ctx.Canceled()) {
      if (auto fd = sys::DialUnix(ctx, sock_))
        conn = std::move(*fd);
      else
        ctx.Done().WaitFor(10ms);  // the node is still starting
    }
    cancel();
  }
  ASSERT_TRUE(conn.valid());
  // Once its answer is back the connection is being served; limits pass while it stays open.
  ASSERT_FALSE(
      sys::WriteAll(conn.get(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"node.ping\"}\n"));
  char buf[256];
  EXPECT_GT(sys::Read(conn.get(), buf, sizeof buf).value_or(0), 0u);
  EXPECT_FALSE(ended.WaitFor(2500ms));
  conn.Close();
  EXPECT_TRUE(ended.WaitFor(10s));
  EXPECT_EQ(code, 0);
}

TEST_F(Run, TheContextEndsTheRunAndItsWatchers) {
  // A parent that outlives the run: the watcher must still end with the context at once.
  setenv("VELNA_E2E_PARENT", std::to_string(getpid()).c_str(), 1);
  setenv("VELNA_WORKSPACE", (home_.Path() + "/copy/workspace.json").c_str(), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  int code = -1;
  base::Signal ended;
  std::jthread run([&] {
    code = ServeMain(ctx);
    ended.Set();
  });
  auto [wait, stop] = base::WithTimeout(base::Context(), 10s);
  while (!sys::Exists(sock_) && !wait.Done().WaitFor(10ms)) {
  }
  stop();
  cancel();
  EXPECT_TRUE(ended.WaitFor(5s));
  EXPECT_EQ(code, 0);
}

// The stop waits on no peer: a client stuck in the middle of a line and a call held by an app
// that never answers end with it.
TEST_F(Run, TheStopWaitsOnNoPeer) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  int code = -1;
  base::Signal ended;
  std::jthread run([&] {
    code = ServeMain(ctx);
    ended.Set();
  });
  auto dial = [&] {
    auto [wait, stop] = base::WithTimeout(base::Context(), 10s);
    sys::Fd conn;
    while (!conn.valid() && !wait.Canceled()) {
      if (auto fd = sys::DialUnix(wait, sock_))
        conn = std::move(*fd);
      else
        wait.Done().WaitFor(10ms);
    }
    stop();
    return conn;
  };
  auto roundTrip = [](int fd, std::string_view line) {
    EXPECT_FALSE(sys::WriteAll(fd, line));
    char buf[512];
    return sys::Read(fd, buf, sizeof buf).value_or(0) > 0;
  };
  sys::Fd stuck = dial(), app = dial(), caller = dial();
  ASSERT_TRUE(stuck.valid() && app.valid() && caller.valid());
  ASSERT_FALSE(sys::WriteAll(stuck.get(), R"({"jsonrpc":"2.0","id":1,"method":"node.)"));
  ASSERT_TRUE(roundTrip(app.get(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"node.app\"}\n"));
  ASSERT_FALSE(
      sys::WriteAll(caller.get(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"app.x\"}\n"));
  // The app is asked and never answers.
  char buf[512];
  ASSERT_GT(sys::Read(app.get(), buf, sizeof buf).value_or(0), 0u);
  cancel();
  EXPECT_TRUE(ended.WaitFor(5s));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(sys::Exists(sock_));
}

}  // namespace
}  // namespace velna::node

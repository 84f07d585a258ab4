#include "node/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "jsonrpc/conn.h"
#include "sys/detach.h"
#include "sys/env.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SocketPath, DefaultUnlessSet) {
  testing::TempHome home("vt");
  unsetenv("VELNA_NODE_SOCK");
  EXPECT_EQ(SocketPath(), home.Path() + "/.velna/node.sock");
  setenv("VELNA_NODE_SOCK", "", 1);
  EXPECT_EQ(SocketPath(), home.Path() + "/.velna/node.sock");
  setenv("VELNA_NODE_SOCK", "/x/n.sock", 1);
  EXPECT_EQ(SocketPath(), "/x/n.sock");
  unsetenv("VELNA_NODE_SOCK");
}

TEST(Listen, ModesSecondNodeAndLeftovers) {
  testing::TempHome home("vt");
  std::string path = DefaultSocketPath();
  auto first = Listen(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(modeOf(home.Path() + "/.velna"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // A node that answers keeps its socket; the second is told so.
  auto second = Listen(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), errRunning));
  EXPECT_EQ(second.error().Text(), "a node is running already");
  EXPECT_TRUE(sys::Exists(path));

  // A socket left by a node that is gone is taken over.
  {
    auto leftover = sys::ListenUnix(home.Path() + "/left.sock");
    ASSERT_TRUE(leftover);
  }
  auto again = Listen(home.Path() + "/left.sock");
  ASSERT_TRUE(again) << again.error().Text();

  // Anything else at the path stays as it is.
  std::string file = home.Path() + "/notes.txt";
  ASSERT_FALSE(sys::WriteFile(file, "mine", 0644));
  auto refused = Listen(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), file + " is not a socket: it is left as it is");
  EXPECT_EQ(sys::ReadFile(file).value_or(""), "mine");
  ASSERT_FALSE(sys::MkdirAll(home.Path() + "/dir", 0700));
  EXPECT_FALSE(Listen(home.Path() + "/dir"));
  EXPECT_TRUE(sys::Exists(home.Path() + "/dir"));
}

TEST(Listener, ClosingLeavesAReplacementsSocket) {
  testing::TempHome home("vt");
  std::string path = home.Path() + "/n.sock";
  auto old = Listen(path);
  ASSERT_TRUE(old);
  // The path is taken over while the old listener still runs (its file removed by hand).
  ASSERT_FALSE(sys::Remove(path));
  auto replacement = Listen(path);
  ASSERT_TRUE(replacement) << replacement.error().Text();
  (*old)->Close();
  old->reset();
  EXPECT_TRUE(sys::Exists(path));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  std::jthread serving([&] { (*replacement)->Serve([](sys::Fd) {}); });
  EXPECT_TRUE(sys::DialUnix(ctx, path));
  (*replacement)->Close();
  EXPECT_FALSE(sys::Exists(path));  // its own socket is removed
  cancel();
}

// Echoes lines on every accepted connection until the peer shuts its side.
void echo(sys::Fd fd) {
  char buf[4096];
  while (auto n = sys::Read(fd.get(), buf, sizeof buf)) {
    if (*n == 0) break;
    if (sys::WriteAll(fd.get(), std::string_view(buf, *n))) break;
  }
}

TEST(Listener, ServesUntilClosedAndEndsOpenConnections) {
  testing::TempHome home("vt");
  std::string path = home.Path() + "/n.sock";
  auto l = Listen(path);
  ASSERT_TRUE(l);
  std::atomic<int> served{0};
  base::Error result(base::Error("not yet"));
  std::jthread loop([&] {
    result = (*l)->Serve([&](sys::Fd fd) {
      ++served;
      echo(std::move(fd));
    });
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto a = sys::DialUnix(ctx, path);
  auto b = sys::DialUnix(ctx, path);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(sys::WriteAll(a->get(), "hi\n"));
  char buf[8];
  EXPECT_EQ(sys::Read(a->get(), buf, sizeof buf).value_or(0), 3u);
  // b is accepted before the listener closes: a connection still in the queue is never served.
  ASSERT_FALSE(sys::WriteAll(b->get(), "b\n"));
  EXPECT_EQ(sys::Read(b->get(), buf, sizeof buf).value_or(0), 2u);
  a->Close();  // one connection ends early; its task is reaped
  (*l)->Close();
  loop.join();
  EXPECT_FALSE(result);
  // The other is still served until the listener goes.
  ASSERT_FALSE(sys::WriteAll(b->get(), "yo\n"));
  EXPECT_EQ(sys::Read(b->get(), buf, sizeof buf).value_or(0), 3u);
  l->reset();
  EXPECT_EQ(sys::Read(b->get(), buf, sizeof buf).value_or(9), 0u);
  EXPECT_EQ(served, 2);
  cancel();
}

TEST(TailBuffer, KeepsTheLastBytes) {
  tailBuffer t(4);
  EXPECT_EQ(t.Write("ab"), 2u);
  EXPECT_EQ(t.String(), "ab");
  EXPECT_EQ(t.Write("cdef"), 4u);
  EXPECT_EQ(t.String(), "cdef");
  t.Write("g");
  EXPECT_EQ(t.String(), "defg");
}

// A temporary PATH whose "ssh" is one of the test programs.
class SSHPath {
 public:
  SSHPath(const std::string& home, const std::string& program) : old_(sys::Getenv("PATH")) {
    std::string bin = home + "/bin";
    EXPECT_FALSE(sys::MkdirAll(bin, 0700));
    EXPECT_EQ(
        symlink((std::string(VELNA_STANDIN_DIR) + "/" + program).c_str(), (bin + "/ssh").c_str()),
        0);
    setenv("PATH", (bin + ":" + old_).c_str(), 1);
  }
  ~SSHPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(DialSSH, ArgumentsAndFailures) {
  testing::TempHome home("vt");
  SSHPath path(home.Path(), "standin_ssh");
  std::string args = home.Path() + "/args";
  setenv("STANDIN_SSH_ARGS", args.c_str(), 1);
  EXPECT_EQ(kRemoteCommand.size(), 127u);

  setenv("STANDIN_SSH_MODE", "refuse", 1);
  auto refused = DialSSH(base::Context(), "", "box");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "box: root@127.0.0.1: Permission denied (publickey).");
  EXPECT_EQ(sys::ReadFile(args).value_or(""),
            "-T\n-o\nBatchMode=yes\n-o\nServerAliveInterval=15\n-o\nServerAliveCountMax=3\n-o\n"
            "ConnectTimeout=10\nbox\n" +
                std::string(kRemoteCommand) + "\n");

  setenv("STANDIN_SSH_MODE", "noisy", 1);
  auto noisy = DialSSH(base::Context(), "", "box");
  ASSERT_FALSE(noisy);
  std::string want = "box: " + std::string(4096 - 9, 'x') + " the end";
  EXPECT_EQ(noisy.error().Text(), want);

  // Silence until the check's time limit, which tests shorten.
  SetSSHCheckTimeForTest(300ms);
  setenv("STANDIN_SSH_MODE", "hang", 1);
  auto hung = DialSSH(base::Context(), "", "box");
  SetSSHCheckTimeForTest({});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "box: no node answered: context deadline exceeded");
  EXPECT_TRUE(base::Is(hung.error(), base::ErrDeadline));

  unsetenv("STANDIN_SSH_MODE");
  unsetenv("STANDIN_SSH_ARGS");
}

TEST(DialSSH, HeartbeatDropsAPeerThatStopsAnswering) {
  testing::TempHome home("vt");
  SSHPath path(home.Path(), "standin_ssh");
  // Error answers are answers: the client stays over several beats.
  SetHeartbeatForTest(500ms);
  setenv("STANDIN_SSH_MODE", "pingerror", 1);
  auto alive = DialSSH(base::Context(), "name", "box");
  ASSERT_TRUE(alive) << alive.error().Text();
  EXPECT_EQ((*alive)->Name(), "name");
  EXPECT_EQ((*alive)->Target(), "box");
  EXPECT_FALSE((*alive)->c().Done().WaitFor(2s));

  SetHeartbeatForTest(100ms);
  setenv("STANDIN_SSH_MODE", "deaf", 1);
  auto deaf = DialSSH(base::Context(), "", "box");
  ASSERT_TRUE(deaf) << deaf.error().Text();
  EXPECT_EQ((*deaf)->Name(), "box");
  EXPECT_TRUE((*deaf)->c().Done().WaitFor(10s));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  EXPECT_TRUE((*deaf)->c().Call(ctx, "node.ping", nullptr));
  cancel();

  SetHeartbeatForTest({});
  unsetenv("STANDIN_SSH_MODE");
}

// A process's field from /proc/<pid>/status, such as "SigBlk".
std::string statusField(pid_t pid, const std::string& name) {
  auto text = sys::ReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
  for (const auto& l : base::Split(text, "\n"))
    if (l.starts_with(name + ":")) return std::string(base::TrimSpace(l.substr(name.size() + 1)));
  return "";
}

TEST(StartDetached, NewSessionNoTerminalNoZombie) {
  // The program reports its id on the output it was given.
  auto out = sys::Pipe();
  ASSERT_TRUE(out);
  // What this process ignores or blocks must not reach the program.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // Nor may a descriptor the caller holds open (a command substitution's pipe, say).
  ASSERT_EQ(fcntl(9, F_GETFD), -1);
  ASSERT_EQ(dup2(out->write.get(), 9), 9);
  base::Error err =
      sys::StartDetached("/bin/sh", {"sh", "-c", "echo $$; exec sleep 30"}, out->write.get());
  close(9);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_FALSE(err) << err.Text();
  out->write.Close();
  // The intermediate child is reaped at once: no child of this process is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  sys::LineReader lines(out->read.get());
  pid_t pid = atoi(lines.Next().value_or("0").c_str());
  ASSERT_GT(pid, 1);
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_NE(getpgid(pid), getpgid(0));
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
  char target[256] = {};
  EXPECT_GT(readlink(fmt::format("/proc/{}/fd/0", pid).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_LT(readlink(fmt::format("/proc/{}/fd/9", pid).c_str(), target, sizeof target - 1), 0);
  // No controlling terminal: the seventh field of stat is 0.
  auto stat = sys::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  auto fields = base::Split(stat.substr(stat.rfind(')') + 2), " ");
  ASSERT_GT(fields.size(), 4u);
  EXPECT_EQ(fields[4], "0");
  kill(pid, SIGKILL);
  pollfd p{pfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  close(pfd);

  auto missing = sys::StartDetached("/no/such/program", {"x"}, 2);
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist)) << missing.Text();
}

}  // namespace
}  // namespace velna::node

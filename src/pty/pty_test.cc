#include "pty/pty.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/strings.h"
#include "sys/env.h"
#include "testing/temp_home.h"

namespace velna::pty {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PTY> start(std::vector<std::string> args, int cols = 80, int rows = 24,
                           const std::string& dir = "",
                           std::optional<std::vector<std::string>> env = std::nullopt) {
  auto p = PTY::Start(args[0], args, dir, env, cols, rows, 0, 0);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// Everything the terminal shows until its output ends, and the error that ended it.
std::string readAll(PTY& p, base::Error* end = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) {
      if (end) *end = n.error();
      return out;
    }
    out.append(buf, *n);
  }
}

// Reads until the output holds text.
std::string readUntil(PTY& p, const std::string& text) {
  std::string out;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

bool gone(pid_t pid, std::chrono::milliseconds limit = 15s) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  bool ended = poll(&p, 1, static_cast<int>(limit.count())) == 1;
  close(fd);
  return ended;
}

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(PTY, ProgramThatExitsByItself) {
  auto p = start({"/bin/sh", "-c", "printf 'hi there'; exit 3"});
  ASSERT_TRUE(p);
  base::Error end;
  EXPECT_EQ(readAll(*p, &end), "hi there");
  EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Text();
  EXPECT_TRUE(p->Exited().WaitFor(15s));
  EXPECT_EQ(p->Wait(), 3);
  EXPECT_FALSE(p->WaitErr());
  // Reading after the end keeps failing; killing after the exit does nothing.
  char c;
  EXPECT_FALSE(p->Read(&c, 1));
  EXPECT_FALSE(p->Kill());
  EXPECT_EQ(p->Wait(), 3);
}

TEST(PTY, SizeDefaultsAndClamps) {
  struct {
    int cols, rows;
    std::string want;
  } cases[] = {{0, 50, "24 80"}, {100000, 30, "30 32767"}, {120, 40, "40 120"}};
  for (auto& c : cases) {
    auto p = start({"/bin/stty", "size"}, c.cols, c.rows);
    ASSERT_TRUE(p);
    EXPECT_EQ(base::TrimSpace(readAll(*p)), c.want) << c.cols << "x" << c.rows;
  }
}

TEST(PTY, ResizeWriteAndClose) {
  auto p = start({"/bin/bash", "--noprofile", "--norc", "-c", "read x; stty size; read y"});
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Resize(100, 40, 800, 640));
  ASSERT_FALSE(p->Write("go\n"));
  EXPECT_NE(readUntil(*p, "40 100").find("40 100"), std::string::npos);
  EXPECT_FALSE(p->Close());
  EXPECT_FALSE(p->Close());  // twice is harmless
  EXPECT_EQ(p->Resize(10, 10, 0, 0).Text(), "pty: closed");
  size_t written = 99;
  base::Error w = p->Write("more", &written);
  EXPECT_TRUE(base::Is(w, ErrClosed)) << w.Text();
  EXPECT_EQ(written, 0u);
  readAll(*p);
  EXPECT_EQ(p->Wait(), 1);  // killed by the close
}

TEST(PTY, KillEndsTheProgramWithCodeOne) {
  auto p = start({"/bin/sleep", "100"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Kill());
  EXPECT_EQ(p->Wait(), 1);
  readAll(*p);
  EXPECT_FALSE(p->Kill());
}

TEST(PTY, SignalledExitCode) {
  auto p = start({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(p);
  readAll(*p);
  EXPECT_EQ(p->Wait(), 128 + SIGTERM);
}

TEST(PTY, FolderEnvironmentAndFreshSignals) {
  testing::TempHome home("pty");
  // The node ignores SIGPIPE and may block signals, and whoever started the node may have ignored
  // a signal the C library keeps for itself (32); the program starts with none of them.
  signal(SIGPIPE, SIG_IGN);
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } ign{SIG_IGN, 0, nullptr, 0}, old{};
  ASSERT_EQ(syscall(SYS_rt_sigaction, 32, &ign, &old, 8), 0);
  auto p = start({"/bin/sh", "-c",
                  "pwd; echo \"A=$A a=$a\"; grep -E '^Sig(Ign|Blk)' /proc/self/status; "
                  "cat /proc/self/stat"},
                 80, 24, home.Path(),
                 std::vector<std::string>{"A=1", "a=3", "A=2", "PATH=/bin:/usr/bin"});
  ASSERT_TRUE(p);
  syscall(SYS_rt_sigaction, 32, &old, nullptr, 8);
  std::string out = readAll(*p);
  EXPECT_NE(out.find(home.Path() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("A=2 a=3"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // The shell leads a session of its own, with the terminal as its controlling terminal.
  size_t paren = out.rfind(')');
  ASSERT_NE(paren, std::string::npos);
  char state;
  int ppid, pgrp, sid, tty;
  ASSERT_EQ(sscanf(out.c_str() + paren + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &sid, &tty),
            5);
  EXPECT_EQ(sid, p->Pid());
  EXPECT_NE(tty, 0);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(PTY, CloseEndsEveryProcessOfTheSession) {
  // A background job that outlives the shell's own command would hold the terminal open.
  auto p = start({"/bin/bash", "--noprofile", "--norc", "-c", "sleep 100 & echo bg=$!; sleep 100"});
  ASSERT_TRUE(p);
  std::string out = readUntil(*p, "\n");
  size_t at = out.find("bg=");
  ASSERT_NE(at, std::string::npos) << out;
  pid_t bg = std::stoi(out.substr(at + 3));
  ASSERT_GT(bg, 1);
  EXPECT_FALSE(p->Close());
  readAll(*p);  // ends: nothing holds the terminal any more
  EXPECT_TRUE(gone(bg));
  EXPECT_EQ(p->Wait(), 1);
}

TEST(PTY, ExitOfTheProgramEndsWhatItLeftRunning) {
  auto p = start({"/bin/bash", "--noprofile", "--norc", "-c", "sleep 100 & echo bg=$!"});
  ASSERT_TRUE(p);
  std::string out = readAll(*p);  // ends although the job still held the terminal
  size_t at = out.find("bg=");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(gone(std::stoi(out.substr(at + 3))));
  EXPECT_EQ(p->Wait(), 0);
}

// A writer that left the terminal's session keeps the terminal open and writes without a
// pause; its id is shown first.
constexpr const char* kEscaped =
    "setsid bash --noprofile --norc -c 'echo escaped=$$; exec yes x' & ";

TEST(PTY, OutputEndsSoonAfterTheTerminalClosesThoughAnEscapedProcessWrites) {
  struct {
    const char* name;
    std::string script;
    bool close;
    int code;
  } cases[] = {
      {"exits by itself", std::string(kEscaped) + "sleep 0.3; exit 3", false, 3},
      {"closed", std::string(kEscaped) + "sleep 100", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start({"/bin/bash", "--noprofile", "--norc", "-c", c.script});
    ASSERT_TRUE(p);
    std::string out = readUntil(*p, "x\r\n");
    size_t at = out.find("escaped=");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t escaped = atoi(out.c_str() + at + 8);
    ASSERT_GT(escaped, 1);
    if (c.close) {
      EXPECT_FALSE(p->Close());
    }
    base::Error end;
    readAll(*p, &end);  // ends, though the escaped writer still holds the terminal
    EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Text();
    EXPECT_EQ(p->Wait(), c.code);
    EXPECT_FALSE(gone(escaped, 0ms));
    kill(escaped, SIGKILL);
    EXPECT_TRUE(gone(escaped));
  }
}

TEST(PTY, TextsWithANulAreRefusedBeforeAnythingStarts) {
  testing::TempHome home("pty");
  const std::string nul("a\0b", 3);
  struct {
    std::string path;
    std::vector<std::string> args;
    std::string dir;
    std::optional<std::vector<std::string>> env;
    std::string want;
  } cases[] = {
      {std::string("/bin/t\0rue", 10),
       {},
       "",
       std::nullopt,
       R"(pty: the program "/bin/t\x00rue" holds a NUL byte)"},
      {"/bin/true",
       {"true", nul},
       "",
       std::nullopt,
       R"(pty: the argument "a\x00b" holds a NUL byte)"},
      {"/bin/true",
       {},
       home.Path() + "/" + nul,
       std::nullopt,
       "pty: the folder \"" + home.Path() + R"(/a\x00b" holds a NUL byte)"},
      {"/bin/true",
       {},
       "",
       std::vector<std::string>{"A=1", "B=" + nul},
       R"(pty: the environment entry "B=a\x00b" holds a NUL byte)"},
  };
  int before = openFds();
  for (auto& c : cases) {
    auto p = PTY::Start(c.path, c.args, c.dir, c.env, 80, 24, 0, 0);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  EXPECT_EQ(openFds(), before);
}

TEST(PTY, FailedStartsLeaveNothingOpen) {
  testing::TempHome home("pty");
  int before = openFds();
  auto missing = PTY::Start("/no/such/program", {}, "", std::nullopt, 80, 24, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "pty: starting /no/such/program: no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  auto noDir = PTY::Start("/bin/true", {}, home.Path() + "/none", std::nullopt, 80, 24, 0, 0);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Text(),
            "pty: starting /bin/true: chdir " + home.Path() + "/none: no such file or directory");
  EXPECT_EQ(openFds(), before);
}

TEST(PTY, FailedWaitIsMinusOneWithItsError) {
  // With SIGCHLD ignored the kernel reaps children itself, so the wait finds none.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  auto p = start({"/bin/true"});
  ASSERT_TRUE(p);
  readAll(*p);
  EXPECT_EQ(p->Wait(), -1);
  EXPECT_TRUE(p->WaitErr());
  sigaction(SIGCHLD, &old, nullptr);
}

}  // namespace
}  // namespace velna::pty

// The tests end processes found by their session id: in a process namespace of their own, a
// fault there can reach nothing else on the machine.
int main(int argc, char** argv) {
  if (!getenv("VELNA_PTY_PIDNS") &&
      system("unshare -p -f --mount-proc true >/dev/null 2>&1") == 0) {
    setenv("VELNA_PTY_PIDNS", "1", 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-p"),
                                 const_cast<char*>("-f"), const_cast<char*>("--mount-proc"), self};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execvp("unshare", args.data());
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/strings.h"
#include "pty/pty.h"
#include "sys/env.h"
#include "sys/process_child.h"
#include "sys/spawner.h"

namespace velna::pty {

namespace {

// How long output is still read once the terminal has closed (its program exited, or Close):
// counted from the close and never renewed, so that a process that escaped the session and
// holds the terminal open can't keep the reader, however often it writes.
constexpr auto kDrain = std::chrono::seconds(1);

int clampCells(int n) { return std::clamp(n, 1, kMaxCells); }

winsize sizeOf(int cols, int rows, int pixelWidth, int pixelHeight) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(clampCells(cols));
  ws.ws_row = static_cast<unsigned short>(clampCells(rows));
  ws.ws_xpixel = static_cast<unsigned short>(std::clamp(pixelWidth, 0, 65535));
  ws.ws_ypixel = static_cast<unsigned short>(std::clamp(pixelHeight, 0, 65535));
  return ws;
}

base::Error ptyErr(std::string_view op, int err) {
  base::Error e = sys::ErrnoError(op, err);
  return base::Error::Wrap("pty: " + e.Text(), e);
}

// The session id of a process from /proc/<pid>/stat, or -1.
pid_t sessionOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // After the name in parentheses: state, parent, group, session.
  const char* p = strrchr(buf, ')');
  char state;
  int ppid, pgrp, sid;
  if (!p || sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return -1;
  return sid;
}

// What the child reports through its error pipe when it cannot run the program.
struct childFailure {
  int stage;  // 1: chdir, 2: exec
  int err;
};

// The child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child(int slave, int report, pid_t parent, const char* path, char* const* argv,
                        char* const* envp, const char* dir) {
  auto fail = [&](int stage) {
    childFailure f{stage, errno};
    (void)!::write(report, &f, sizeof f);
    _exit(127);
  };
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  for (int i = 0; i < 3; ++i) {
    if (slave == i)
      fcntl(i, F_SETFD, 0);
    else
      dup2(slave, i);
  }
  sys::child::defaultSignals();
  sys::child::emptyMask();
  // Ends with this process even on kill -9; a parent that died before this line is caught by
  // the check after it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (dir[0] && chdir(dir) != 0) fail(1);
  execve(path, argv, envp);
  fail(2);
  _exit(127);
}

}  // namespace

base::Error RefuseNUL(std::span<const std::string> command, std::string_view dir,
                      std::span<const std::string> env) {
  auto holds = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  for (size_t i = 0; i < command.size(); ++i) {
    if (holds(command[i]))
      return base::Errorf("the {} {} holds a NUL byte", i == 0 ? "program" : "argument",
                          base::Quote(command[i]));
  }
  if (holds(dir)) return base::Errorf("the folder {} holds a NUL byte", base::Quote(dir));
  for (const auto& e : env) {
    if (holds(e)) return base::Errorf("the environment entry {} holds a NUL byte", base::Quote(e));
  }
  return {};
}

base::Result<std::unique_ptr<PTY>> PTY::Start(const std::string& path,
                                              std::vector<std::string> args, const std::string& dir,
                                              const std::optional<std::vector<std::string>>& env,
                                              int cols, int rows, int pixelWidth, int pixelHeight) {
  if (cols <= 0 || rows <= 0) cols = 80, rows = 24;
  if (args.empty()) args = {path};
  base::Error nul = RefuseNUL({&path, 1}, dir, {});
  if (!nul)
    nul = RefuseNUL(args, dir,
                    env ? std::span<const std::string>(*env) : std::span<const std::string>());
  if (nul) return std::unexpected(base::Error::Wrap("pty: " + nul.Text(), nul));
  std::unique_ptr<PTY> p(new PTY);

  p->master_ = sys::Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p->master_.valid()) return std::unexpected(ptyErr("open /dev/ptmx", errno));
  int m = p->master_.get();
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0)
    return std::unexpected(ptyErr("unlockpt", errno));
  sys::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return std::unexpected(ptyErr(std::string("open ") + name, errno));
  winsize ws = sizeOf(cols, rows, pixelWidth, pixelHeight);
  if (ioctl(m, TIOCSWINSZ, &ws) != 0) return std::unexpected(ptyErr("TIOCSWINSZ", errno));
  if (fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK) != 0)
    return std::unexpected(ptyErr("fcntl", errno));
  auto report = sys::Pipe();
  if (!report)
    return std::unexpected(base::Error::Wrap("pty: " + report.error().Text(), report.error()));

  std::vector<std::string> envList = env ? sys::DedupEnv(*env) : sys::Environ();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envList) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  // Forked on the spawner, whose thread lives as long as the process: the parent-death signal
  // follows the thread that forked.
  pid_t pid = -1;
  int forkErr = 0;
  sys::OnSpawner([&] {
    pid = fork();
    if (pid == 0)
      child(slave.get(), report->write.get(), parent, path.c_str(), argv.data(), envp.data(),
            dir.c_str());
    if (pid < 0) forkErr = errno;
  });
  if (pid < 0) return std::unexpected(ptyErr("fork", forkErr));
  slave.Close();
  report->write.Close();
  childFailure f{};
  ssize_t got;
  while ((got = ::read(report->read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (got == sizeof f) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    base::Error why = f.stage == 1 ? sys::ErrnoError("chdir " + dir, f.err)
                                   : sys::ErrnoError("exec " + path, f.err);
    return std::unexpected(
        base::Error::Wrap(fmt::format("pty: starting {}: {}", path,
                                      f.stage == 1 ? why.Text() : sys::ErrnoText(f.err)),
                          why));
  }
  p->pid_ = pid;
  try {
    p->waiter_ = std::jthread([raw = p.get()] { raw->waitTask(); });
  } catch (const std::system_error& e) {
    p->pid_ = -1;  // reaped here: the destructor must not signal its id
    ::kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(base::Errorf("pty: starting {}: {}", path, e.what()));
  }
  return p;
}

PTY::~PTY() {
  if (pid_ <= 0) return;  // a start that failed: no child, no waiter
  Close();
  if (waiter_.joinable()) waiter_.join();
}

void PTY::waitTask() {
  // Waited for without reaping first, so that Kill under the lock never hits a recycled pid.
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PID, pid_, &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  base::Error err;
  if (rc != 0) err = ptyErr("wait", errno);
  {
    std::lock_guard lock(mu_);
    int status = 0;
    pid_t r = -1;
    if (!err) {
      while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) err = ptyErr("wait", errno);
    }
    if (err) {
      code_ = -1;
      waitErr_ = err;
    } else if (WIFEXITED(status)) {
      code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      code_ = killed_ && sig == SIGKILL ? 1 : 128 + sig;
    }
    exited_.Set();
  }
  // What the program left running goes with it, and the reader drains what is left.
  Close();
}

void PTY::killSession() {
  if (pid_ <= 0) return;  // never started: nothing of it to end
  // Every process of the session, found by its session id: the id stays taken while any
  // process of the session lives, so a match is one of the terminal's.
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    if (sessionOf(static_cast<pid_t>(pid)) == pid_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  closedir(d);
}

base::Error PTY::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    drainUntil_ = std::chrono::steady_clock::now() + kDrain;
    closing_ = true;
    if (pid_ > 0 && !exited_.IsSet()) {
      killed_ = true;
      ::kill(pid_, SIGKILL);
    }
  }
  killSession();
  wake_.Wake();
  return {};
}

base::Error PTY::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || exited_.IsSet()) return {};
  killed_ = true;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return ptyErr("kill", errno);
  return {};
}

int PTY::Wait() {
  exited_.Wait();
  std::lock_guard lock(mu_);
  return code_;
}

base::Error PTY::WaitErr() {
  exited_.Wait();
  std::lock_guard lock(mu_);
  return waitErr_;
}

base::Result<size_t> PTY::Read(char* buf, size_t n) {
  const int m = master_.get();
  // A terminal gives at most a few KiB a read: what is ready is gathered into one result, so
  // that its reader wakes once for it.
  size_t got = 0;
  for (;;) {
    int drainLeft = -1;  // milliseconds, once closed
    if (closing_.load()) {
      auto left = drainUntil_ - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) {
        if (got > 0) return got;
        return std::unexpected(base::Error(base::ErrEOF));
      }
      drainLeft = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    ssize_t k = ::read(m, buf + got, n - got);
    if (k > 0) {
      got += static_cast<size_t>(k);
      if (got == n) return got;
      continue;
    }
    if (got > 0) return got;
    // EIO: every holder of the terminal's other side has gone, and what they wrote is read.
    if (k == 0 || errno == EIO) return std::unexpected(base::Error(base::ErrEOF));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(ptyErr("read", errno));
    if (drainLeft >= 0) {
      pollfd p{m, POLLIN, 0};
      if (poll(&p, 1, drainLeft) < 0 && errno != EINTR)
        return std::unexpected(ptyErr("poll", errno));
      continue;
    }
    pollfd p[2] = {{m, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(ptyErr("poll", errno));
  }
}

base::Error PTY::Write(std::string_view data, size_t* written, const base::Context& ctx) {
  const int m = master_.get();
  size_t done = 0;
  auto out = [&](base::Error e) {
    if (written) *written = done;
    return e;
  };
  if (ctx.Canceled()) return out(ctx.Err());
  while (done < data.size()) {
    if (closing_.load()) return out(base::Error(ErrClosed));
    ssize_t k = ::write(m, data.data() + done, data.size() - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN) return out(ptyErr("write", errno));
    if (ctx.Canceled()) return out(ctx.Err());
    // The background context never ends: it is not worth a descriptor.
    const bool endless = &ctx.Done() == &base::Context().Done();
    pollfd p[3] = {
        {m, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}, {endless ? -1 : ctx.Done().Fd(), POLLIN, 0}};
    if (poll(p, 3, -1) < 0 && errno != EINTR) return out(ptyErr("poll", errno));
  }
  return out({});
}

base::Error PTY::Resize(int cols, int rows, int pixelWidth, int pixelHeight) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error(ErrClosed);
  winsize ws = sizeOf(cols, rows, pixelWidth, pixelHeight);
  if (ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return ptyErr("TIOCSWINSZ", errno);
  return {};
}

}  // namespace velna::pty

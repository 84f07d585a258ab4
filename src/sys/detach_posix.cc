#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "sys/detach.h"
#include "sys/fd.h"

extern char** environ;

namespace velna::sys {

namespace {

// Between fork and exec only async-signal-safe calls are made: the parent has other threads.
[[noreturn]] void fail(int report, int err) {
  while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// dup2 leaves close-on-exec set when the descriptor already is the target.
void place(int fd, int target, int report) {
  if (fd == target) {
    if (fcntl(fd, F_SETFD, 0) < 0) fail(report, errno);
  } else if (dup2(fd, target) < 0) {
    fail(report, errno);
  }
}

}  // namespace

base::Error StartDetached(const std::string& path, const std::vector<std::string>& args,
                          int output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return ErrnoError("open /dev/null", errno);
  // The write end is closed by the exec; a failure before it sends its errno instead.
  auto report = TRY(Pipe());

  pid_t child = fork();
  if (child < 0) return ErrnoError("fork", errno);
  if (child == 0) {
    int w = report.write.get();
    if (setsid() < 0) fail(w, errno);
    pid_t grandchild = fork();
    if (grandchild < 0) fail(w, errno);
    if (grandchild > 0) _exit(0);
    // The raw call, since the C library refuses the signals it keeps for itself, and an
    // ignored one would stay ignored across the exec.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    place(devnull.get(), 0, w);
    place(output, 1, w);
    place(output, 2, w);
    execve(path.c_str(), argv.data(), environ);
    fail(w, errno);
  }

  report.write.Close();
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report.read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == sizeof err) return ErrnoError("fork/exec " + path, err);
  return {};
}

}  // namespace velna::sys

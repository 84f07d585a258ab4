// What a forked child does before exec. The parent has other threads, so only async-signal-safe
// calls are made here: no allocation, no locks.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velna::sys::child {

// Sends errno to the parent on the report pipe (closed by the exec when all went well).
[[noreturn]] inline void fail(int report, int err) {
  while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// dup2 leaves close-on-exec set when the descriptor already is the target.
inline void place(int fd, int target, int report) {
  if (fd == target) {
    if (fcntl(fd, F_SETFD, 0) < 0) fail(report, errno);
  } else if (dup2(fd, target) < 0) {
    fail(report, errno);
  }
}

// Every disposition back to its default. The raw call, since the C library refuses the signals
// it keeps for itself, and an ignored one would stay ignored across the exec.
inline void defaultSignals() {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
}

inline void emptyMask() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace velna::sys::child

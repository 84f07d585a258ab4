/*
 * Cancels a context on the first SIGINT, SIGTERM or SIGHUP. The constructor blocks them in the
 * calling thread and reads them from a signalfd on a waiter thread. That thread ends at the first
 * signal, or when the destructor sets stop_.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "sys/signals.h"

namespace velna::sys {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

SignalContext::SignalContext() : ctx_(base::WithCancel(base::Context())) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = sys::Fd(signalfd(-1, &set, SFD_CLOEXEC));
  waiter_ = std::jthread([this] {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // When the stop and a signal are both ready, the thread returns without cancelling; the
      // destructor then cancels anyway.
      if (p[1].revents) return;
      signalfd_siginfo info;
      if (read(fd_.get(), &info, sizeof info) == sizeof info) {
        ctx_.second();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  stop_.Set();
  waiter_.join();
  // Cancels whether or not a signal came, so the context is always ended once the object is gone.
  ctx_.second();
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace velna::sys

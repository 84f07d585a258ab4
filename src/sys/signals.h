// A context that ends when the process receives an interrupt, a termination or a hang-up signal
// (a closed terminal stops a command as Ctrl-C does). The signals are blocked in the thread that
// makes it (before any thread of the command starts, so every later thread inherits the mask)
// and taken by one thread of its own; when it goes, they are handled by default again. Children
// start with an empty mask (sys::Process).
#pragma once

#include <thread>

#include "base/context.h"
#include "base/signal.h"
#include "sys/fd.h"

namespace velna::sys {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Ctx() const { return ctx_.first; }

 private:
  std::pair<base::Context, base::CancelFunc> ctx_;
  Fd fd_;
  base::Signal stop_;
  std::jthread waiter_;
};

}  // namespace velna::sys

#include "selfupdate/run.h"

#include <memory>

namespace velna::selfupdate {

Combined runCombined(const base::Context& ctx, sys::Cmd cmd) {
  Combined out;
  auto pipe = sys::Pipe();
  if (!pipe) return {.err = pipe.error()};
  cmd.In = sys::Stdio::Discard();
  cmd.Out = sys::Stdio::From(pipe->write.get());
  cmd.Err = sys::Stdio::From(pipe->write.get());
  cmd.NewGroup = true;  // the deadline ends whatever the program started too
  auto started = sys::Process::Start(std::move(cmd));
  pipe->write.Close();
  if (!started) return {.err = started.error()};
  // Shared with the watch, which may still be running when it is removed.
  std::shared_ptr<sys::Process> proc = std::move(*started);
  auto watch = ctx.Done().OnSet([proc] { proc->Kill(); });
  char buf[4096];
  while (auto n = sys::Read(pipe->read.get(), buf, sizeof buf)) {
    if (*n == 0) break;
    out.output.append(buf, *n);
  }
  out.err = proc->Wait().Err();
  ctx.Done().Unwatch(watch);
  return out;
}

}  // namespace velna::selfupdate

#include "selfupdate/run.h"

namespace velna::selfupdate {

Combined runCombined(const base::Context& ctx, sys::Cmd cmd) {
  cmd.In = sys::Stdio::Discard();
  cmd.Err = sys::Stdio::SameAsOut();
  cmd.NewGroup = true;  // the deadline ends whatever the program started too
  sys::Output out = sys::Run(ctx, std::move(cmd));
  return {.output = std::move(out.out), .err = std::move(out.runErr)};
}

}  // namespace velna::selfupdate

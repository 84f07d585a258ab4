// Running a program to its end with standard output and error collected together.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sys/process.h"

namespace velna::selfupdate {

struct Combined {
  std::string output;
  base::Error err;  // the start failure, the context's end, or how the program ended
};

// Runs cmd in a process group of its own, as sys::Run does: at the context's end the group is
// killed and the run gives the context's error.
Combined runCombined(const base::Context& ctx, sys::Cmd cmd);

}  // namespace velna::selfupdate

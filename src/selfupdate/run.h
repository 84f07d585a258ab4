// Running a program to its end with standard output and error collected together.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sys/process.h"

namespace velna::selfupdate {

struct Combined {
  std::string output;
  base::Error err;  // the start failure, or how the program ended when not with 0
};

// Runs cmd in a process group of its own, which is killed when the context ends.
Combined runCombined(const base::Context& ctx, sys::Cmd cmd);

}  // namespace velna::selfupdate

// The update command's body, with its streams and surroundings given.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "selfupdate/flags.h"
#include "selfupdate/http.h"
#include "selfupdate/restart.h"

namespace velna::selfupdate {

inline constexpr std::string_view kUsageLine =
    "usage: velna update [--check] [--channel stable|dev] [--force] [--no-restart]";

struct Command {
  const base::Context* Ctx = nullptr;  // ends the download and the test run; none: no end
  Sink Stdout, Stderr;
  std::string Program;           // empty: the running program
  const Client* HTTP = nullptr;  // none: the engine's own
  RestartOptions Restart;
};

int run(const std::vector<std::string>& args, const Command& cmd);

}  // namespace velna::selfupdate

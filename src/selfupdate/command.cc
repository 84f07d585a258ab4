/*
 * Runs the update command: it clears leftovers of earlier updates, parses the flags, calls Update
 * for the chosen channel, then either reports a check or restarts the service and reports the
 * version change. run takes its context, streams, HTTP client and restart options from Command, so
 * it can be driven without the real process; Main wires it to standard output and error and to a
 * context ended by signals. Exit codes are 2 for a usage problem, 1 for a failure and 0 otherwise.
 */
#include "selfupdate/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include "selfupdate/selfupdate.h"
#include "selfupdate/update.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/signals.h"

namespace velna::selfupdate {

int run(const std::vector<std::string>& args, const Command& cmd) {
  // CleanUp runs before the flags are parsed, so it happens even when the flags are wrong or help
  // is asked for.
  if (cmd.Program.empty())
    CleanUp();
  else
    CleanUp(cmd.Program);

  FlagSet fs("velna update", cmd.Stderr);
  bool check, force, noRestart;
  // VELNA_CHANNEL only sets the default, so --channel still overrides it; an unset or empty
  // variable means stable.
  std::string channel, envChannel = sys::Getenv("VELNA_CHANNEL");
  fs.Bool(&check, "check", false, "only say whether a newer version is out");
  fs.String(&channel, "channel", envChannel.empty() ? "stable" : envChannel, "stable or dev");
  fs.Bool(&force, "force", false,
          "install the latest even if it isn't newer, or over a build from source");
  fs.Bool(&noRestart, "no-restart", false, "don't restart the node's service");
  fs.Usage = [&] {
    cmd.Stderr(fmt::format("{}\n", kUsageLine));
    fs.PrintDefaults();
  };
  // The flag set has already printed its message and the usage by the time any error, help
  // included, comes back.
  if (fs.Parse(args)) return 2;  // help included
  // Checked here rather than by the parser, so a bad default from VELNA_CHANNEL is caught too.
  if (channel != "stable" && channel != "dev") {
    cmd.Stderr("velna update: --channel is stable or dev\n");
    return 2;
  }

  base::Context background;
  // Without a caller's context, a default-constructed local one is used.
  const base::Context& ctx = cmd.Ctx ? *cmd.Ctx : background;
  auto [res, err] = Update(ctx, {.Path = cmd.Program,
                                 .BaseURL = sys::Getenv("VELNA_UPDATE_URL"),
                                 .Channel = channel,
                                 .Check = check,
                                 .Force = force,
                                 .HTTP = cmd.HTTP,
                                 .Progress = cmd.Stderr});
  if (err) {
    // The temporary file has gone with the engine's return, and the test run with its context.
    cmd.Stderr(fmt::format("velna update: {}\n", ctx.Canceled() ? base::Error("stopped") : err));
    return 1;
  }
  if (check) {
    if (res->Newer)
      cmd.Stdout(fmt::format("velna {} is out (this is {}): velna update installs it\n",
                             res->Latest, res->Current));
    else
      cmd.Stdout(fmt::format("velna {} is the latest\n", res->Current));
    return 0;
  }
  if (res->Updated) {
    if (!noRestart) {
      // A restart failure exits 1 although the update itself succeeded; a non-empty message from a
      // successful restart goes to standard error.
      auto msg = RestartService(res->Exe, cmd.Restart);
      if (!msg) {
        cmd.Stderr(fmt::format("velna update: updated, but {}\n", msg.error()));
        return 1;
      }
      if (!msg->empty()) cmd.Stderr(*msg + "\n");
    }
    cmd.Stdout(fmt::format("velna {} → {}\n", res->Current, res->Latest));
    return 0;
  }
  cmd.Stdout(fmt::format("velna {} is the latest\n", res->Current));
  return 0;
}

int Main(const std::vector<std::string>& args) {
  sys::SignalContext sig;
  base::Error failed;  // the first write to standard output that failed
  auto out = [&](std::string_view s) {
    if (auto e = sys::WriteAll(STDOUT_FILENO, s, "/dev/stdout"); e && !failed) failed = e;
  };
  // Failures writing to standard error are dropped, as there is nowhere left to report them.
  auto err = [](std::string_view s) { (void)sys::WriteAll(STDERR_FILENO, s); };
  int code = run(args, {.Ctx = &sig.Ctx(), .Stdout = out, .Stderr = err});
  // A failed standard-output write only turns success into 1; a non-zero code keeps its own value.
  if (failed && code == 0) {
    err(fmt::format("velna update: {}\n", failed));
    return 1;
  }
  return code;
}

}  // namespace velna::selfupdate

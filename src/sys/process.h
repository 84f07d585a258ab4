// Child processes: an argument list, environment, working folder, optional new process group
// or session, and the three standard streams each inherited, piped, null or a given descriptor.
// Children start with default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/fd.h"

namespace velna::sys {

struct Stdio {
  enum How { Inherit, Pipe, Null, Given, AsOut } how = Inherit;
  int fd = -1;  // for Given
  static Stdio Piped() { return {Pipe}; }
  static Stdio Discard() { return {Null}; }
  static Stdio From(int fd) { return {Given, fd}; }
  // Standard error only: wherever standard output goes, as 2>&1.
  static Stdio SameAsOut() { return {AsOut}; }
};

struct Cmd {
  std::vector<std::string> Args;                // program first; a name without "/" is looked up
  std::optional<std::vector<std::string>> Env;  // none: this process's environment
  std::string Dir;                              // empty: this process's folder
  bool NewGroup = false;                        // a process group of its own
  bool NewSession = false;                      // a session of its own (no controlling terminal)
  // Killed (SIGKILL) when this process ends, however it ends. Such a child is forked from the
  // process's spawner thread, since the signal comes when the forking thread ends.
  bool DieWithParent = false;
  Stdio In, Out, Err;
};

// How a child ended, with Go's texts ("exit status 2", "signal: killed", "signal: aborted
// (core dumped)").
struct ExitStatus {
  bool exited = false;  // ended through exit
  int code = -1;        // the exit code, -1 when killed by a signal
  int signal = 0;
  bool core = false;  // the kernel dumped core
  bool ok() const { return exited && code == 0; }
  Error Err() const;                       // none when ok
  static ExitStatus FromWait(int status);  // from waitpid's status word
};

class Process {
 public:
  // A child whose input is piped makes this process ignore SIGPIPE from then on, so writing to
  // the pipe of a child that has gone gives an error, whoever the writer is.
  static Result<std::unique_ptr<Process>> Start(Cmd cmd);
  ~Process();

  pid_t Pid() const { return pid_; }
  // The parent's ends of piped streams (invalid when not piped).
  Fd& Stdin() { return in_; }
  Fd& Stdout() { return out_; }
  Fd& Stderr() { return err_; }

  // Sends a signal to the child, or to its whole group when it has one. Harmless once reaped.
  Error Signal(int sig);
  Error Kill() { return Signal(9); }
  // Waits for the child to end; once only.
  ExitStatus Wait();

 private:
  Process() = default;
  static Error forkExec(Process& p, const std::string& path, const Cmd& cmd, const int source[3],
                        char* const argv[], char* const envp[]);
  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  std::mutex mu_;  // guards reaped_ against Signal racing Wait
  Fd in_, out_, err_;
};

// The result of Output: captured streams and how the child ended (or why it could not start).
struct Output {
  std::string out, err;
  ExitStatus status;
  Error runErr;  // the start error, the context's end, or the exit status error
};
// How long a child's output is still read once its run's context has ended, or once it has
// exited: a child of its own may hold the pipes open for ever.
inline constexpr base::Duration kReadGrace = std::chrono::seconds(1);
// Runs cmd to its end with standard output and error captured (standard error into the output
// when cmd.Err is SameAsOut). When the context ends the child (its group when it has one) is
// killed; reading stops kReadGrace after that, or after the child's exit, at the latest: a
// grandchild that holds a pipe open can't hold the run. A run cut short gives the context's
// error.
Output Run(const base::Context& ctx, Cmd cmd);

// Go's exec.LookPath on this process's PATH: a name with "/" is checked as it is; else each
// PATH entry is tried in order (an empty one is the current folder) for a regular file that may
// be run. A program found only through a relative entry is refused with ErrDot, as Go refuses
// it: a file planted in the working folder must not run in place of the real one.
Result<std::string> LookPath(const std::string& name);
inline constexpr base::ErrorKind ErrDot{
    "cannot run executable found relative to current directory"};

}  // namespace velna::sys

// A program in a pseudo-terminal of its own: the child leads a new session with the terminal as
// its controlling terminal, and the node holds the master. Reading gives the program's output
// until it has ended and its output is drained; writing is keyboard input. Closing ends the
// terminal: every process of the child's session is killed, and a reader or writer waiting on
// the master wakes. The child gets a parent-death signal, so it ends with this process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "sys/fd.h"

namespace velna::pty {

// Write, and resize, after Close.
inline constexpr base::ErrorKind ErrClosed{"pty: closed"};

// Sizes in character cells go to the terminal clamped to this.
inline constexpr int kMaxCells = 32767;

// A NUL byte would cut a text short where the system takes it: a command (the program and its
// arguments), folder or environment list that holds one is refused, saying which text it was.
base::Error RefuseNUL(std::span<const std::string> command, std::string_view dir,
                      std::span<const std::string> env);

class PTY {
 public:
  // Starts path with args (none: just the path) in dir (empty: this process's folder) with env
  // (none: this process's; a name given twice keeps its last entry). A size not above 0 is 80 by
  // 24. A text holding a NUL is refused (RefuseNUL). A failure leaves no descriptor open and no
  // child behind.
  static base::Result<std::unique_ptr<PTY>> Start(
      const std::string& path, std::vector<std::string> args, const std::string& dir,
      const std::optional<std::vector<std::string>>& env, int cols, int rows, int pixelWidth,
      int pixelHeight);
  ~PTY();  // kills what still runs, then waits for the child
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;

  // Output: the count read, or ErrEOF once the output has ended: when nothing holds the
  // terminal any more and what was written is read, and at the latest a short while after the
  // terminal closed (its program's exit, or Close), though a process that left its session
  // may still hold it.
  base::Result<size_t> Read(char* buf, size_t n);
  // Input, all of it; after Close, ErrClosed with what was written so far in written. Waits
  // for the terminal to take it no longer than ctx, whose error it then gives.
  base::Error Write(std::string_view data, size_t* written = nullptr,
                    const base::Context& ctx = base::Context());
  base::Error Resize(int cols, int rows, int pixelWidth, int pixelHeight);
  // Kills every process of the terminal's session and wakes readers and writers. Harmless twice.
  base::Error Close();
  // Ends the program with exit code 1 while it runs; nothing after its exit.
  base::Error Kill();

  const base::Signal& Exited() const { return exited_; }
  // The exit code once the program has exited: its status, 1 when this terminal killed it,
  // 128 and the signal when another signal ended it, -1 when waiting failed (WaitErr says why).
  int Wait();
  base::Error WaitErr();
  pid_t Pid() const { return pid_; }

 private:
  PTY() = default;
  void waitTask();
  void killSession();

  std::mutex mu_;  // guards closed_, killed_, code_ and waitErr_; held across Resize
  bool closed_ = false;
  std::atomic<bool> closing_{false};                  // closed_, read without the lock
  std::chrono::steady_clock::time_point drainUntil_;  // set before closing_: output ends then
  bool killed_ = false;
  sys::Fd master_;  // non-blocking; closed only by the destructor
  sys::Waker wake_;
  pid_t pid_ = -1;
  int code_ = 0;
  base::Error waitErr_;
  base::Signal exited_;
  std::jthread waiter_;
};

}  // namespace velna::pty

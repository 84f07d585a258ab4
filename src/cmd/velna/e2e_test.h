// Running the built velna as a user would: one command to its end, or a node in the background
// whose log lines can be waited for.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "sys/process.h"

namespace velna::cmd::e2e {

struct Ran {
  std::string out, err;
  int code = -1;
};

// Runs velna with the words (and the input on its standard input), killing it after 20 s.
Ran Velna(std::vector<std::string> words, const std::string& input = "");

// A node (or any long-running velna command) with its standard error read as it comes.
class Background {
 public:
  explicit Background(std::vector<std::string> words);
  ~Background();  // kills it when it still runs
  pid_t Pid() const { return p_->Pid(); }
  // Waits until the log holds the text; false after the deadline.
  bool WaitLog(const std::string& text, base::Duration limit = std::chrono::seconds(15));
  // Waits for the end (killing it after the deadline) and gives the exit code.
  int Wait(base::Duration limit = std::chrono::seconds(15));
  std::string Log();

 private:
  std::unique_ptr<sys::Process> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
  std::jthread reader_;
  bool waited_ = false;
  int code_ = -1;
};

// A log line's text after "velna: YYYY/MM/DD HH:MM:SS "; empty when the line has no such form.
std::string Message(const std::string& line);

}  // namespace velna::cmd::e2e

// Host runs one agent session: the adapter's program as a child process, its codec, the
// numbered records of the session and their subscribers, optional event and raw logs, and the
// tail of the program's standard error for the message shown when it fails. Owners Stop a host
// they are done with: its tasks keep it alive until the program has ended.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/signal.h"
#include "sys/fd.h"
#include "sys/process.h"

namespace velna::agent {

// The display name of an agent, used in exit texts.
std::string displayName(std::string_view adapter);

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Kept records are bounded: past this many, the older half's deltas go first.
  static constexpr size_t kMaxRecords = 50000;
  static constexpr size_t kTailLines = 16;
  static constexpr size_t kTailHead = 6;  // the first lines of the session always stay
  static constexpr size_t kMaxErrLine = 1 << 20;
  static constexpr base::Duration kReadyLimit = std::chrono::seconds(60);
  static constexpr base::Duration kKillAgain = std::chrono::seconds(5);

  using Callback = std::function<void(const Rec&)>;

  // Starts a session; logDir may be empty (no logs).
  static Result<std::shared_ptr<Host>> Start(std::shared_ptr<Adapter> adapter,
                                             const std::string& logDir, const agent::Spec& spec);
  ~Host();

  // Gives the input to the codec and writes its lines; returns once they are written.
  Error Input(const agent::Input& in);
  // Gives the callback every kept record from `from` on, then every later one, each once and
  // in order; returns after the replay. The result cancels the subscription.
  std::function<void()> Subscribe(int64_t from, Callback cb);
  void Stop();  // returns at once
  const base::Signal& Done() const { return done_; }
  int ExitCode() const;

  // The kept records (a copy of the shared list), for tests and the session socket.
  std::vector<std::shared_ptr<const Rec>> Records() const;

 private:
  struct Sub {
    Callback cb;
    std::deque<std::shared_ptr<const Rec>> queue;  // guarded by the state lock
    bool draining = false;
    bool cancelled = false;
  };

  Host(std::shared_ptr<Adapter> adapter, agent::Spec spec, std::unique_ptr<agent::Codec> codec);
  Error startStandard(const std::string& logDir, const CommandLine& cmd);
  void openLogs(const std::string& logDir);
  void closeLogs();
  void readOutput();
  void readErrors();
  void wait();
  void handleLine(std::string line);
  Error write(const std::string& line);
  void emit(model::Event ev);
  void drain(const std::shared_ptr<Sub>& sub);
  void trim();
  void rawLog(std::string_view dir, std::string_view line);

  std::shared_ptr<Adapter> adapter_;
  const agent::Spec spec_;

  std::mutex codecMu_;
  std::unique_ptr<agent::Codec> codec_;

  std::mutex writeMu_;
  sys::Fd input_;  // the agent's standard input

  std::unique_ptr<sys::Process> proc_;
  sys::Fd stdout_, stderr_;
  base::Signal ready_, outputEnded_, done_;
  Error dialErr_;  // served mode: why dialling failed

  mutable std::mutex stateMu_;
  std::deque<std::shared_ptr<const Rec>> records_;
  size_t deltas_ = 0;  // kept records of kind "delta"
  int64_t nextSeq_ = 1;
  uint64_t nextSub_ = 1;
  std::map<uint64_t, std::shared_ptr<Sub>> subs_;
  std::deque<std::string> tail_;
  bool started_ = false, sent_ = false, closing_ = false;
  int exitCode_ = 0;
  sys::Fd eventLog_, rawLog_;

  std::vector<std::jthread> tasks_;
};

}  // namespace velna::agent

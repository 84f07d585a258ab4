// A stand-in core in the foreground, for the tests and benchmarks that run agent hosts in it:
// its own socket and state in a given folder, the environment a node gives its core (none of
// velna's or the agents' own variables), and stopped by its id, its terminals with it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/process.h"

namespace velna::tc {
class Client;
}  // namespace velna::tc

namespace velna::testing {

class StandinCore {
 public:
  // Starts the stand-in at bin, with dir (short: it holds the socket) as its home and state,
  // and quirks (its STANDIN_CORE_* settings) added to its environment.
  static base::Result<std::unique_ptr<StandinCore>> Start(
      const std::string& bin, const std::string& dir, const std::vector<std::string>& quirks = {});
  ~StandinCore() { Stop(); }
  // Ends it (SIGTERM, after 20 s SIGKILL) and waits; it kills its terminals' sessions.
  void Stop();
  pid_t Pid() const { return pid_; }
  const std::string& Socket() const { return sock_; }
  // Makes it drop every client, keeping its terminals.
  void DropClients();
  // A connection to it, once it answers (within 20 s).
  base::Result<std::shared_ptr<tc::Client>> Dial(const base::Context& ctx);

 private:
  std::unique_ptr<sys::Process> p_;
  pid_t pid_ = -1;
  std::string sock_;
};

// Puts the stand-in at bin, as the core a node starts for itself. That core ends, and its
// terminals with it, once this process has gone, also when it was killed.
base::Error InstallCore(const std::string& bin);

// Gives the core client the way the node does: one client, dialled again once it has ended.
class coreClient {
 public:
  explicit coreClient(StandinCore& core) : core_(core) {}
  base::Result<std::shared_ptr<tc::Client>> operator()(const base::Context& ctx);

 private:
  StandinCore& core_;
  std::mutex mu_;
  std::shared_ptr<tc::Client> c_;
};

// The agent host is started as this program's own "agent-host": a test program run that way
// becomes the velna at `velna`, with the same words. Call first thing.
void AgentHostIsVelna(const char* velna);

// Whether the process is gone (or a zombie).
bool Gone(pid_t pid);
// The words of the process's command line; none once it has gone.
std::vector<std::string> Cmdline(pid_t pid);

}  // namespace velna::testing

// The byte streams a node is reached over: its local socket (the path, listening with the guard
// against a second node, the accept loop), dialling it, reaching another machine's node through
// ssh, the bridge that `velna node connect` runs, and the detached start of a node.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "node/client.h"
#include "sys/fd.h"
#include "sys/net.h"
#include "sys/process.h"

namespace velna::node {

// Listen's answer when a node already answers on the path.
inline constexpr base::ErrorKind errRunning{"a node is running already"};

// VELNA_NODE_SOCK when set and not empty, else DefaultSocketPath.
std::string SocketPath();
// "node.sock" in the ".velna" folder of the user's home.
std::string DefaultSocketPath();

// A node's listening socket. It owns the connections accepted from it: those still open when
// it is destroyed (the end of the run) are shut down then and their tasks joined.
class Listener {
 public:
  Listener(sys::Fd fd, std::string path, sys::FileID bound);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& Path() const { return path_; }

  // Stops accepting. The socket file is removed first, and only while it is still the one
  // bound here: a node that has since taken the path over keeps its socket.
  void Close();

  // Accepts connections until Close; each is served by `serve`, which takes the descriptor and
  // closes it, in a task of its own. Gives no error once closed. A connection that no task can
  // be had for is closed at once.
  base::Error Serve(const std::function<void(sys::Fd)>& serve);

  // Accepts connections until Close, like Serve, without a task for each: `serve` starts
  // serving the descriptor (taking it) and gives at once how to shut the connection down, and
  // the connection counts as open until it calls `done`. The shut-down may come after done.
  using ShutDown = std::function<void()>;
  base::Error ServeEach(const std::function<ShutDown(sys::Fd, std::function<void()> done)>& serve);

  // Shuts every open connection down and waits, up to the limit, until they are served;
  // false when some are still running (a handler that waits on something else).
  bool EndConnections(base::Duration limit);

 private:
  struct Conn {
    sys::Fd fd;  // the connection's socket, for the shutdown at the end
    std::jthread task;
  };
  // The connections served by ServeEach; shared with their done calls, which may come after
  // the listener is gone.
  struct Served {
    std::mutex mu;
    std::condition_variable ended;
    uint64_t next = 0;
    std::map<uint64_t, ShutDown> open;
  };
  void reap();
  void shutServed();
  base::Error accept(const std::function<void(sys::Fd)>& take);

  sys::Fd fd_;
  const std::string path_;
  const sys::FileID bound_;
  std::once_flag closing_;
  base::Signal closed_;

  std::mutex mu_;                  // guards conns_ and finished_
  std::condition_variable ended_;  // a connection's task has returned
  std::list<Conn> conns_;
  std::vector<std::list<Conn>::iterator> finished_;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

// Makes the folder (0700), refuses when a node answers on the path within 1 s (errRunning) or
// when something other than a socket is there, removes a socket left by a node that is gone,
// and listens (the socket file 0600).
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// The local node's socket as a client named "local".
base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& path);

// The remote command that SSH runs: the first installed velna, else the one on the search path,
// as `node connect`.
inline constexpr std::string_view kRemoteCommand =
    "for a in \"$HOME/.local/bin/velna\" /usr/local/bin/velna; do [ -x \"$a\" ] && exec \"$a\" "
    "node connect; done; exec velna node connect";

// Another machine's node through ssh, checked with "node.info" before it is returned, and kept
// alive by a heartbeat. An empty name names the client after the target.
base::Result<std::unique_ptr<Client>> DialSSH(const base::Context& ctx, const std::string& name,
                                              const std::string& target);
base::Result<std::unique_ptr<Client>> DialSSHCommand(const base::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& target,
                                                     const std::string& remote);

// Keeps only the last max bytes written to it.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view bytes);
  std::string String();

 private:
  std::mutex mu_;
  std::string b_;
  const size_t max_;
};

// The closer of a client over ssh: ends ssh's input, gives it 3 s to end, then kills it.
class sshProcess : public Closer {
 public:
  explicit sshProcess(std::unique_ptr<sys::Process> cmd);
  ~sshProcess() override;
  base::Error Close() override;  // always succeeds
  int Stdout() { return cmd_->Stdout().get(); }
  int Stdin() { return cmd_->Stdin().get(); }
  // The tail of ssh's standard error, once what it wrote is read (or after a short wait).
  std::string Stderr();

 private:
  // How long what ssh wrote last may take to be read once it has ended.
  static constexpr base::Duration kStderrDrain = std::chrono::seconds(1);

  std::unique_ptr<sys::Process> cmd_;
  tailBuffer stderr_{4096};
  std::pair<base::Context, base::CancelFunc> copying_;
  base::Signal stderrDone_;
  std::jthread stderrCopy_;
  std::once_flag once_;
};

// What `velna node connect` runs: joins input and output to the local node's socket, starting
// a detached node when none answers. When the input ends the node is told (the socket's sending
// side is shut down) and its answers are still copied until it closes its side. It ends as
// soon as its output is gone: a write fails, or the output reports a hang-up.
base::Error Connect(const base::Context& ctx, int input, int output);

// Starts `velna node serve` of this program detached, its output appended to ~/.velna/node.log;
// from then on this process logs nothing.
base::Error startDetached();

// Time limits, and setters that let tests shorten them (zero restores the constant).
inline constexpr base::Duration kProbeTime = std::chrono::seconds(1);
inline constexpr base::Duration kSSHCheckTime = std::chrono::seconds(20);
inline constexpr base::Duration kHeartbeat = std::chrono::seconds(5);
inline constexpr base::Duration kSSHCloseTime = std::chrono::seconds(3);
inline constexpr base::Duration kStartTime = std::chrono::seconds(5);
void SetSSHCheckTimeForTest(base::Duration d);
void SetHeartbeatForTest(base::Duration d);

}  // namespace velna::node

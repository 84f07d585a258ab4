#include "node/serve.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "base/log.h"
#include "base/tunable.h"
#include "loginpath/loginpath.h"
#include "model/workspace.h"
#include "node/core.h"
#include "node/hostconn.h"
#include "node/node.h"
#include "node/session.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/net.h"
#include "sys/rlimit.h"

namespace velna::node {

namespace {

base::Tunable<base::Duration> idleCheck{kIdleCheck}, idleLimit{kIdleLimit};

// A path with its links resolved, or none.
std::optional<std::string> resolved(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  free(r);
  return out;
}

// A decimal process id as Go's strconv.Atoi reads it; 0 for anything else.
pid_t parsePid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v > 1 && v <= INT32_MAX ? static_cast<pid_t>(v) : 0;
}

// Stops the node once the test run that started it has ended.
void watchParent(const base::Context& ctx, pid_t parent, const base::CancelFunc& stop) {
  while (!ctx.Done().WaitFor(kParentCheck)) {
    if (!alive(parent)) {
      base::Logf("the test that started it ({}) has ended", parent);
      stop();
      return;
    }
  }
}

// Stops a copy's node that nobody has used for a while.
void watchIdle(const base::Context& ctx, Node& n, const base::CancelFunc& stop) {
  base::Duration check = idleCheck(), limit = idleLimit();
  auto since = std::chrono::steady_clock::now();
  while (!ctx.Done().WaitFor(check)) {
    auto now = std::chrono::steady_clock::now();
    if (n.clients > 0) {
      since = now;
      continue;
    }
    bool busy = false;
    for (const auto& t : n.Threads()) busy = busy || t.State == "working" || t.State == "asking";
    if (busy) {
      since = now;
      continue;
    }
    if (now - since > limit) {
      base::LogLine("a copy's node, idle for 10 minutes: stopping");
      stop();
      return;
    }
  }
}

// The node's folder, made when missing, and what the node keeps in it: the user's own and out of
// other users' reach, or the node doesn't start. Another user who could write there could plant
// a key to forge tokens with, or move a thread's files.
base::Error checkNodeFolder(const std::string& socket) {
  const std::string dir = sys::DirName(socket);
  TRY(sys::MkdirAll(dir, 0700));
  TRY(sys::CheckOwnDir(dir));
  if (std::string agents = agentsFolder(socket); sys::Lstat(agents)) TRY(sys::CheckOwnDir(agents));
  // A key that can't be read for another reason is replaced when it is needed.
  auto key = sys::ReadOwnFile(sys::Join({dir, "mcp.key"}), /*secret=*/true);
  if (!key && base::Is(key.error(), sys::ErrNotOwn)) return key.error();
  return {};
}

}  // namespace

void SetIdleWatchForTest(base::Duration check, base::Duration limit) {
  idleCheck.Set(check);
  idleLimit.Set(limit);
}

bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a == b;
  auto rebuilt = [](std::string_view p) -> std::optional<std::string> {
    auto dir = resolved(sys::DirName(p));
    if (!dir) return std::nullopt;
    return sys::Join({*dir, sys::Base(p)});
  };
  auto ra = rebuilt(a), rb = rebuilt(b);
  if (!ra || !rb) return sys::Clean(a) == sys::Clean(b);
  return *ra == *rb;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not yet reaped is gone for this test.
  auto stat = sys::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

base::Error ServeListener(const std::shared_ptr<Node>& node, Listener& listener) {
  // Each connection holds the node: one still open after the run has ended (see ServeMain)
  // finds it there.
  return listener.ServeEach([node](sys::Fd fd, std::function<void()> done) {
    return StartServing(node, std::move(fd), std::move(done));
  });
}

int ServeMain(const base::Context& parent) {
  // Every connection costs descriptors: the node takes what the system allows.
  sys::RaiseNofile();
  std::string path = SocketPath();

  std::string ws = sys::Getenv("VELNA_WORKSPACE");
  bool copy = !ws.empty() && !samePath(ws, model::Path());
  if (copy && samePath(path, DefaultSocketPath())) {
    base::Logf(
        "a copy's node (VELNA_WORKSPACE={}) won't serve the user's socket {}: set "
        "VELNA_NODE_SOCK",
        ws, path);
    return 2;
  }

  if (auto err = checkNodeFolder(path)) {
    base::LogLine(err.Text());
    return 1;
  }
  if (auto e = CheckTC()) {
    base::LogLine(e.Text());
    return 1;
  }
  auto listener = Listen(path);
  if (!listener) {
    if (base::Is(listener.error(), errRunning))
      base::Logf("a node is already running on {}", path);
    else
      base::LogLine(listener.error().Text());
    return 1;
  }

  loginpath::Use();
  auto [ctx, cancel] = base::WithCancel(parent);
  auto n = Node::New("");
  n->shutdown = cancel;

  if (auto core = CoreFor(ws.empty() ? "" : sys::DirName(ws))) {
    base::Logf("terminals and threads run in tolmo-core {} ({})", core->Paths.Session, core->Bin);
    n->UseCore(std::move(*core));
    if (auto err = n->StartMCP()) base::Logf("mcp: {}", err.Text());
  } else {
    base::LogLine("no tolmo-core here: terminals and threads run in this node and end with it");
  }

  std::jthread parentWatch, idleWatch;
  if (pid_t p = parsePid(sys::Getenv("VELNA_E2E_PARENT")))
    parentWatch = std::jthread([&, p] { watchParent(ctx, p, cancel); });
  if (!ws.empty()) idleWatch = std::jthread([&] { watchIdle(ctx, *n, cancel); });

  pool::Info m = n->Info().Machine;
  base::Logf("node {} ({}, {}/{}) listening on {}", m.Name, m.Version, m.OS, m.Arch, path);

  base::Error accepting;
  base::Signal accepted;  // the accept loop has ended, with `accepting`
  std::jthread acceptLoop([&] {
    accepting = ServeListener(n, **listener);
    accepted.Set();
  });
  bool stopped = base::WaitAny({&ctx.Done(), &accepted}) == 0;
  if (stopped) base::LogLine("stopping");

  (*listener)->Close();
  acceptLoop.join();
  // The stop never waits on a peer: the open connections are shut down now, so that a forwarded
  // call or a stuck reader ends with them.
  bool connsEnded = (*listener)->EndConnections(kConnectionsEnd);
  base::Error result = stopped ? base::Error() : accepting;
  {
    // The endpoint is closed while the node closes; a replaced node gives its agents a while.
    std::jthread mcp(
        [&] { n->HandOffMCP(n->replaced ? std::chrono::seconds(10) : base::Duration(0)); });
    n->Close();
  }
  cancel();
  parentWatch = {};
  idleWatch = {};
  if (connsEnded || (*listener)->EndConnections(kConnectionsEnd)) {
    listener->reset();
  } else {
    // A handler still waits on something of its own (a git run, a session's stop): its
    // connection ends with the process, as the stop does not wait for it. The listener stays
    // reachable so that the task's end finds it.
    static auto* abandoned = new std::vector<std::unique_ptr<Listener>>;
    abandoned->push_back(std::move(*listener));
  }

  if (result) {
    base::LogLine(result.Text());
    return 1;
  }
  return 0;
}

}  // namespace velna::node

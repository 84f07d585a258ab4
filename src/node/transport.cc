#include "node/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "base/tunable.h"
#include "loginpath/loginpath.h"
#include "sys/detach.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/host.h"

namespace velna::node {

namespace {

base::Tunable<base::Duration> sshCheckTime{kSSHCheckTime}, heartbeatEvery{kHeartbeat};

// The local socket's closer: shutting down ends the connection; the descriptor is closed when
// the closer goes, after the connection that uses it.
class socketCloser : public Closer {
 public:
  explicit socketCloser(sys::Fd fd) : fd_(std::move(fd)) {}
  base::Error Close() override {
    sys::Shutdown(fd_.get());
    return {};
  }

 private:
  sys::Fd fd_;
};

base::Result<sys::Fd> dialFor(base::Duration limit, const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  auto fd = sys::DialUnix(ctx, path);
  cancel();
  return fd;
}

}  // namespace

void SetSSHCheckTimeForTest(base::Duration d) { sshCheckTime.Set(d); }
void SetHeartbeatForTest(base::Duration d) { heartbeatEvery.Set(d); }

std::string DefaultSocketPath() {
  return sys::Join({sys::HomeDir().value_or(""), ".velna", "node.sock"});
}

std::string SocketPath() {
  std::string p = sys::Getenv("VELNA_NODE_SOCK");
  return p.empty() ? DefaultSocketPath() : p;
}

Listener::Listener(sys::Fd fd, std::string path, sys::FileID bound)
    : fd_(std::move(fd)), path_(std::move(path)), bound_(bound) {}

Listener::~Listener() {
  Close();
  shutServed();  // connections without a task of their own end on their own once shut down
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (c.fd.valid()) sys::Shutdown(c.fd.get());
    finished_.clear();
    conns.splice(conns.end(), conns_);
  }
  conns.clear();  // joins their tasks
}

void Listener::Close() {
  std::call_once(closing_, [&] {
    if (auto at = sys::Lstat(path_); at && at->Socket && at->ID == bound_) sys::Remove(path_);
    closed_.Set();
  });
}

void Listener::reap() {
  std::list<Conn> done;
  {
    std::lock_guard lock(mu_);
    for (auto it : finished_) done.splice(done.end(), conns_, it);
    finished_.clear();
  }
}

base::Error Listener::accept(const std::function<void(sys::Fd)>& take) {
  for (;;) {
    auto fd = sys::Accept(fd_.get(), closed_);
    reap();
    if (!fd) return base::Is(fd.error(), base::ErrClosed) ? base::Error() : fd.error();
    take(std::move(*fd));
  }
}

base::Error Listener::Serve(const std::function<void(sys::Fd)>& serve) {
  return accept([&](sys::Fd fd) {
    // A second descriptor of the socket, so that it can be shut down at the end while `serve`
    // owns the first.
    sys::Fd other(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!other.valid()) return;  // out of descriptors: this connection is closed
    std::lock_guard lock(mu_);
    try {
      auto conn = std::make_shared<sys::Fd>(std::move(fd));
      auto it = conns_.emplace(conns_.end());
      try {
        it->task = std::jthread([this, it, serve, conn] {
          serve(std::move(*conn));
          std::lock_guard lock(mu_);
          it->fd.Close();
          finished_.push_back(it);
          ended_.notify_all();
        });
        it->fd = std::move(other);
      } catch (...) {
        conns_.erase(it);
        throw;
      }
    } catch (const std::system_error&) {
      // No thread for it: the connection is closed, the node goes on.
    } catch (const std::bad_alloc&) {
    }
  });
}

base::Error Listener::ServeEach(
    const std::function<ShutDown(sys::Fd, std::function<void()> done)>& serve) {
  return accept([&](sys::Fd fd) {
    uint64_t id;
    try {
      std::lock_guard lock(served_->mu);
      id = served_->next++;
      served_->open.emplace(id, nullptr);
    } catch (const std::bad_alloc&) {
      return;  // no memory for it: the connection is closed, the node goes on
    }
    auto done = [s = served_, id] {
      std::lock_guard lock(s->mu);
      s->open.erase(id);
      s->ended.notify_all();
    };
    try {
      ShutDown shut = serve(std::move(fd), done);
      std::lock_guard lock(served_->mu);
      if (auto it = served_->open.find(id); it != served_->open.end()) it->second = std::move(shut);
    } catch (const std::bad_alloc&) {
      // No memory for it: the connection is closed and not waited for, the node goes on.
      done();
    }
  });
}

void Listener::shutServed() {
  std::vector<ShutDown> shuts;
  {
    std::lock_guard lock(served_->mu);
    for (auto& [id, shut] : served_->open)
      if (shut) shuts.push_back(shut);
  }
  for (auto& shut : shuts) shut();
}

bool Listener::EndConnections(base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  shutServed();
  std::unique_lock lock(mu_);
  for (auto& c : conns_)
    if (c.fd.valid()) sys::Shutdown(c.fd.get());
  if (!ended_.wait_until(lock, deadline, [&] { return finished_.size() == conns_.size(); }))
    return false;
  lock.unlock();
  std::unique_lock served(served_->mu);
  return served_->ended.wait_until(served, deadline, [&] { return served_->open.empty(); });
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  TRY(sys::MkdirAll(sys::DirName(path), 0700));
  if (auto probe = dialFor(kProbeTime, path)) return std::unexpected(base::Error(errRunning));
  // Only a socket left by a node that is gone is removed; anything else stays as it is.
  if (auto at = sys::Lstat(path)) {
    if (!at->Socket)
      return std::unexpected(base::Errorf("{} is not a socket: it is left as it is", path));
    TRY(sys::Remove(path));
  }
  sys::Fd fd = TRY(sys::ListenUnix(path));
  sys::FileID bound = TRY(sys::Lstat(path)).ID;
  if (chmod(path.c_str(), 0600) != 0) {
    base::Error err = sys::ErrnoError("chmod " + path, errno);
    sys::Remove(path);
    return std::unexpected(err);
  }
  return std::make_unique<Listener>(std::move(fd), path, bound);
}

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& path) {
  sys::Fd fd = TRY(sys::DialUnix(ctx, path));
  int conn = fd.get();
  return NewClient("local", "", conn, conn, std::make_unique<socketCloser>(std::move(fd)));
}

size_t tailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  b_.append(bytes);
  if (b_.size() > max_) b_.erase(0, b_.size() - max_);
  return bytes.size();
}

std::string tailBuffer::String() {
  std::lock_guard lock(mu_);
  return b_;
}

sshProcess::sshProcess(std::unique_ptr<sys::Process> cmd)
    : cmd_(std::move(cmd)), copying_(base::WithCancel(base::Context())) {
  stderrCopy_ = std::jthread([this] {
    char buf[4096];
    while (auto n = sys::ReadContext(copying_.first, cmd_->Stderr().get(), buf, sizeof buf)) {
      if (*n == 0) break;
      stderr_.Write(std::string_view(buf, *n));
    }
    stderrDone_.Set();
  });
}

sshProcess::~sshProcess() {
  Close();
  // ssh has ended; a child of its own that still holds its standard error is not waited for.
  stderrDone_.WaitFor(kStderrDrain);
  copying_.second();
}

base::Error sshProcess::Close() {
  std::call_once(once_, [&] {
    // ssh sees the end of its input, while the descriptor number stays taken (by /dev/null)
    // until the connection that writes to it is gone.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup3(null, cmd_->Stdin().get(), O_CLOEXEC);
      ::close(null);
    }
    base::Signal ended;
    std::jthread waiter([&] {
      cmd_->Wait();
      ended.Set();
    });
    if (!ended.WaitFor(kSSHCloseTime)) cmd_->Kill();
  });
  return {};
}

std::string sshProcess::Stderr() {
  stderrDone_.WaitFor(kStderrDrain);
  return stderr_.String();
}

base::Result<std::unique_ptr<Client>> DialSSH(const base::Context& ctx, const std::string& name,
                                              const std::string& target) {
  return DialSSHCommand(ctx, name, target, std::string(kRemoteCommand));
}

base::Result<std::unique_ptr<Client>> DialSSHCommand(const base::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& target,
                                                     const std::string& remote) {
  sys::Cmd cmd = loginpath::Command(
      "ssh", {"-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15", "-o",
              "ServerAliveCountMax=3", "-o", "ConnectTimeout=10", target, remote});
  cmd.In = sys::Stdio::Piped();
  cmd.Out = sys::Stdio::Piped();
  cmd.Err = sys::Stdio::Piped();
  auto started = sys::Process::Start(std::move(cmd));
  if (!started) return std::unexpected(base::Wrapf(started.error(), "ssh: {}", started.error()));
  auto proc = std::make_unique<sshProcess>(std::move(*started));
  sshProcess* ssh = proc.get();
  int out = ssh->Stdout(), in = ssh->Stdin();
  auto cl = NewClient(name.empty() ? target : name, target, out, in, std::move(proc));

  auto [check, cancel] = base::WithTimeout(ctx, sshCheckTime());
  base::Error err = cl->c().Call(check, "node.info", nullptr);
  cancel();
  if (err) {
    ssh->Close();
    std::string tail(base::TrimSpace(ssh->Stderr()));
    if (!tail.empty()) return std::unexpected(base::Errorf("{}: {}", target, tail));
    return std::unexpected(base::Wrapf(err, "{}: no node answered: {}", target, err));
  }
  cl->heartbeat(heartbeatEvery());
  return cl;
}

base::Error startDetached() {
  std::string exe = TRY(sys::Executable());
  auto home = sys::HomeDir().value_or("");
  std::string dir = sys::Join({home, ".velna"});
  TRY(sys::MkdirAll(dir, 0700));
  sys::Fd log = TRY(sys::OpenAppend(sys::Join({dir, "node.log"}), 0600));
  TRY(sys::StartDetached(exe, {exe, "node", "serve"}, log.get()));
  base::SetLogOutput(-1);
  return {};
}

base::Error Connect(const base::Context& ctx, int input, int output) {
  std::string path = SocketPath();
  auto sock = dialFor(kProbeTime, path);
  if (!sock) {
    if (auto e = startDetached())
      return base::Wrapf(e, "no node running, and starting one failed: {}", e);
    auto deadline = std::chrono::steady_clock::now() + kStartTime;
    for (;;) {
      sock = dialFor(kProbeTime, path);
      if (sock) break;
      if (std::chrono::steady_clock::now() >= deadline)
        return base::Wrapf(sock.error(), "started a node, but it never listened on {}: {}", path,
                           sock.error());
      if (ctx.Done().WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
    }
  }
  int fd = sock->get();
  auto [copying, stop] = base::WithCancel(ctx);
  base::Signal answered;  // the node's side has ended, or the output failed
  {
    std::jthread toNode([&, copying] {
      char buf[32 << 10];
      for (;;) {
        auto n = sys::ReadContext(copying, input, buf, sizeof buf);
        if (!n || *n == 0 || sys::WriteAll(fd, std::string_view(buf, *n))) break;
      }
      // The node reads the end of its stream, and its answers still come back.
      sys::ShutdownWrite(fd);
    });
    std::jthread fromNode([&, copying] {
      char buf[32 << 10];
      // The output is watched for nothing but its end (a hang-up, or a pipe whose reader has
      // gone), which poll reports whatever it is asked: a bridge whose peer has gone ends at once,
      // not when the node next answers.
      pollfd p[3] = {{fd, POLLIN, 0}, {output, 0, 0}, {copying.Done().Fd(), POLLIN, 0}};
      for (;;) {
        if (poll(p, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents || p[2].revents) break;
        auto n = sys::Read(fd, buf, sizeof buf);
        if (!n || *n == 0 || sys::WriteAll(output, std::string_view(buf, *n))) break;
      }
      answered.Set();
    });
    base::WaitAny({&answered, &ctx.Done()});
    stop();
  }
  return {};
}

}  // namespace velna::node

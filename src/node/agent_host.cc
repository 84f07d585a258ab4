#include "node/agent_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "agent/host.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "json/json.h"
#include "model/event.h"
#include "node/mcp.h"
#include "node/transport.h"
#include "sys/files.h"
#include "sys/net.h"

namespace velna::node {

namespace {

using namespace std::chrono_literals;

// How long the end waits for the clients being served to be sent the "exited" record.
constexpr base::Duration kClientsLimit = 3s;

void say(std::string_view text) { (void)sys::WriteAll(2, text); }

// Listens at the path, its file 0600. A socket left there is removed first; anything else
// stays, and the listen fails on it.
base::Result<std::unique_ptr<Listener>> listenAt(const std::string& path) {
  (void)sys::MkdirAll(sys::DirName(path), 0700);  // a failure shows in the listen
  if (auto at = sys::Lstat(path); at && at->Socket) (void)sys::Remove(path);
  sys::Fd fd = TRY(sys::ListenUnix(path));
  sys::FileID bound = TRY(sys::Lstat(path)).ID;
  if (chmod(path.c_str(), 0600) != 0) {
    base::Error err = sys::ErrnoError("chmod " + path, errno);
    (void)sys::Remove(path);
    return std::unexpected(err);
  }
  return std::make_unique<Listener>(std::move(fd), path, bound);
}

// The clients being served, so that the end can wait for them.
class serving {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait(base::Duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Watches for the end of the core that runs this host: its terminal hung up (standard output
// reports a hang-up, or SIGHUP comes), or its parent, the core, has gone and this process was
// handed to another. A core may leave its terminals' processes running when it dies: the host
// must not outlive it, with its agent, as a host that no node can reach. SIGHUP is blocked
// before any task starts and read here.
class coreWatch {
 public:
  // Before any task of the process starts: they take the signal mask from here.
  coreWatch() : parent_(getppid()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sig_ = sys::Fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    // The parent's end comes as SIGHUP too; the parent is looked at again, since the signal
    // also comes when only the parent's task that started this one ends.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
  }
  ~coreWatch() {
    stop_.Set();
    if (task_.joinable()) task_.join();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  // Calls gone once, on a task of its own, when the core has gone.
  // Without a task for it, the host runs on unwatched, and says so.
  void start(int terminal, std::function<void()> gone) try {
    task_ = std::jthread([this, terminal, gone = std::move(gone)] {
      for (;;) {
        pollfd p[3] = {{terminal, 0, 0}, {sig_.get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
        int n = poll(p, 3, kLook);
        if (n < 0 && errno != EINTR) return;
        if (p[2].revents) return;
        if (p[1].revents) {
          signalfd_siginfo info;
          while (read(sig_.get(), &info, sizeof info) == sizeof info) {
          }
        }
        // A parent of 1 from the start says nothing: such a core hands its terminals to init.
        const bool orphaned = parent_ > 1 && getppid() != parent_;
        if ((p[0].revents & (POLLHUP | POLLERR)) || orphaned) {
          gone_ = true;
          gone();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    base::Logf("agent-host: the core isn't watched: {}", e.what());
  }
  bool gone() const { return gone_.load(); }

 private:
  static constexpr int kLook = 1000;  // ms between looks at the parent
  const pid_t parent_;
  sys::Fd sig_;
  base::Signal stop_;
  std::atomic<bool> gone_{false};
  std::jthread task_;
};

}  // namespace

int AgentHostMain(std::span<const std::string> words, int out) {
  coreWatch core;
  std::string name, specPath, state, sock;
  base::FlagSet fs("agent-host", say);
  fs.String(&name, "agent", "claude", "the agent's adapter");
  fs.String(&specPath, "spec", "", "the session's spec file");
  fs.String(&state, "state", "", "where the event and raw logs go");
  fs.String(&sock, "sock", "", "the socket to serve the session on");
  if (fs.Parse({words.begin(), words.end()})) return 2;

  agent::Spec spec;
  auto text = sys::ReadFile(specPath);
  if (!text || json::Unmarshal(*text, spec) || spec.ID.empty() || sock.empty()) {
    say("velna agent-host: needs --spec with an id, and --sock\n");
    return 2;
  }
  auto adapter = agent::Get(name);
  if (!adapter) {
    say(fmt::format("velna agent-host: no agent {}\n", base::Quote(name)));
    return 2;
  }
  // Before anything of the thread's is touched: a second host of the thread leaves the first's
  // socket and logs alone.
  sys::Fd lock;
  if (!state.empty()) {
    auto locked = agent::LockThread(state, spec.ID);
    if (!locked) {
      say(fmt::format("velna agent-host: {}\n", locked.error().Text()));
      return 1;
    }
    lock = std::move(*locked);
  }
  auto listener = listenAt(sock);
  if (!listener) {
    say(fmt::format("velna agent-host: {}\n", listener.error().Text()));
    return 1;
  }
  // The agent reads its MCP configuration from a file of the thread's in the agents folder, the
  // spec file's, for as long as this session lasts: a node that goes meanwhile takes nothing.
  auto mcp = mcpFile::Write(sys::DirName(specPath), spec);
  if (!mcp) {
    (*listener)->Close();
    say(fmt::format("velna agent-host: {}\n", mcp.error().Text()));
    return 1;
  }
  auto started = agent::Host::Start(adapter, state, spec);
  if (!started) {
    mcp->Remove();
    (*listener)->Close();
    say(fmt::format("velna agent-host: {}\n", started.error().Text()));
    return 1;
  }
  std::shared_ptr<agent::Host> host = *started;

  hostScreen screen([out](std::string_view t) { (void)sys::WriteAll(out, t); },
                    "velna-" + adapter->Name());
  screen.status("idle");
  // What the screen gathered goes out once it has caught up, or before it is cut off.
  std::function<void()> unsubscribe;
  try {
    unsubscribe = host->Subscribe(
        1, [&screen](const agent::RecPtr& r) { screen.event(*r); },
        [&screen](int64_t) { screen.flush(); }, [&screen] { screen.flush(); });
  } catch (const std::system_error& e) {
    host->Stop();
    host->Done().Wait();
    mcp->Remove();
    (*listener)->Close();
    say(fmt::format("velna agent-host: can't follow the session: {}\n", e.what()));
    return 1;
  }

  serving clients;
  std::atomic<bool> over{false};  // the clients still there at the very end are cut off
  Listener& ln = **listener;
  std::jthread accepting([&] {
    (void)ln.Serve([&](sys::Fd conn) {
      clients.add();
      base::Error err = host->Serve(std::move(conn));
      if (err && !base::Is(err, base::ErrClosed) && !over.load())
        base::Logf("agent-host: a client: {}", err.Text());
      clients.done();
    });
  });

  core.start(out, [&host] { host->Stop(); });
  host->Done().Wait();
  mcp->Remove();
  // The spec file carries the agent's MCP token: it goes with the session. A session cut short
  // by the core's end keeps it, so that the next node knows the thread and can resume it. No
  // other host of the thread can have written it meanwhile: the node writes a new one only
  // once this process has gone.
  if (!core.gone()) (void)sys::Remove(specPath);
  unsubscribe();
  ln.Close();  // removes the socket file
  accepting.join();
  lock.Close();  // a new host of the thread may start while the last clients are served
  // The clients have up to 2 s to be sent their last records; a node that lost its connection
  // before then would make up an "exited" without the agent's message.
  clients.wait(kClientsLimit);
  over = true;
  listener->reset();  // shuts down what is left and joins it
  return host->ExitCode();
}

void hostScreen::status(std::string_view state, std::string_view kind) {
  std::lock_guard lock(mu_);
  putStatus(state, kind);
  write();
}

void hostScreen::text(std::string_view text) {
  std::lock_guard lock(mu_);
  put(text);
  write();
}

void hostScreen::flush() {
  std::lock_guard lock(mu_);
  write();
}

void hostScreen::write() {
  // A buffer that grew past this for a long text is let go once written.
  constexpr size_t kKeptBuffer = 64 << 10;
  if (buf_.empty()) return;
  out_(buf_);
  base::ClearKeeping(buf_, kKeptBuffer);
}

void hostScreen::putStatus(std::string_view state, std::string_view kind) {
  fmt::format_to(std::back_inserter(buf_), "\33]7501;state={}", state);
  if (!kind.empty()) fmt::format_to(std::back_inserter(buf_), ":kind={}", kind);
  fmt::format_to(std::back_inserter(buf_), ":app={}\33\\", app_);
}

void hostScreen::put(std::string_view text) {
  // A burst's echo goes out in pieces of about this much.
  constexpr size_t kBatch = 16 << 10;
  for (char c : text) {
    if (c == '\n') buf_ += '\r';
    buf_ += c;
  }
  if (buf_.size() >= kBatch) write();
}

void hostScreen::putAgent(std::string_view text) {
  // An agent's ESC could forge the status sequence that the core reads.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') {
      clean += "\uFFFD";
    } else {
      clean += c;
    }
  }
  put(clean);
}

void hostScreen::event(const agent::Rec& rec) {
  namespace kind = model::kind;
  const model::Event& ev = rec.Event;
  std::lock_guard lock(mu_);
  if (ev.Kind == kind::Ask) {
    ++asks_;
    putStatus("blocked", ev.Ask && !ev.Ask->Questions.empty() ? "question" : "permission");
    put("\33[33m… waiting on an answer in Velna\33[0m\r\n");
  } else if (ev.Kind == kind::AskGone) {
    asks_ = std::max(asks_ - 1, 0);
    if (asks_ == 0) putStatus("working", "");
  } else if (ev.Kind == kind::Turn) {
    putStatus(ev.Working ? "working" : "idle", "");
  } else if (ev.Kind == kind::User) {
    if (!ev.Entry) return;
    put("\r\n\33[1m› ");
    putAgent(ev.Entry->Text);
    put("\33[0m\r\n\r\n");
  } else if (ev.Kind == kind::Block) {
    if (!ev.Entry || ev.Entry->Streaming) return;
    const model::Entry& e = *ev.Entry;
    if (e.Kind == model::entry::Tool && e.Tool) {
      put("\33[2m· ");
      putAgent(e.Tool->Name);
      put("\33[0m\r\n");
    } else if (e.Kind == model::entry::Assistant) {
      if (!streamed_.contains(e.ID)) putAgent(e.Text);
      put("\r\n");
    }
  } else if (ev.Kind == kind::Delta) {
    streamed_.insert(ev.ID);
    putAgent(ev.Text);
  } else if (ev.Kind == kind::Exited) {
    if (ev.Text.empty()) return;
    put("\33[31m");
    putAgent(ev.Text);
    put("\33[0m\r\n");
  }
}

}  // namespace velna::node

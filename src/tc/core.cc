/*
 * Locates the core program, derives a session's socket and state paths from environment variables,
 * and runs the program as a child in a session of its own to start or restart its server. Each
 * launch goes through run, which gathers standard output and error through one pipe, kills the
 * child when the context ends and stops reading shortly after the child exits. Dial tries the
 * socket and calls Start only when no core is there. Start then polls the socket until it answers.
 * Ensure also compares the server's uptime with the program file's modification time and restarts
 * a core that started before its file was last changed.
 */
#include "tc/core.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/ids.h"
#include "base/strings.h"
#include "json/json.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/process.h"
#include "tc/client.h"
#include "tc/records.h"

namespace velna::tc {

namespace {

// True for any existing entry that isn't a directory (stat follows symlinks), so a folder named
// like the program is passed over.
bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The session becomes part of the socket file name and the state folder, so only lowercase
// letters, digits, '-' and '_' are accepted.
bool validSession(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// With a lookup, only it is consulted; otherwise the process environment is. Unset and empty both
// give "", so an empty variable falls through to the next candidate.
std::string get(const Lookup& lookup, const std::string& name) {
  auto v = lookup ? lookup(name) : sys::LookupEnv(name);
  return v.value_or("");
}

const passwd* user() {
  return getpwuid(getuid());  // read once per lookup; only when no variable names the user
}

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// Names outside the two renames pass through unchanged: ("windows", "386") gives "windows-386".
std::string platformDir(std::string_view os, std::string_view arch) {
  std::string o(os == "darwin" ? "macos" : os);
  std::string a(arch == "amd64" ? "x86_64" : arch == "arm64" ? "aarch64" : arch);
  return o + "-" + a;
}

std::string BinaryPath() {
  // A set VELNA_TC is returned without checking that a file exists there.
  if (auto v = sys::Getenv("VELNA_TC"); !v.empty()) return v;
  std::string exe = sys::Executable().value_or("");
  if (!exe.empty()) {
    std::string d = sys::DirName(exe);
    // "." is the executable's own folder; each candidate must be a file, not a folder.
    for (const char* rel : {".", "../Resources/bin", "../lib/velna"}) {
      std::string p = sys::Join({d, rel, kProgram});
      if (isFile(p)) return p;
    }
  }
  char buf[4096];
  if (getcwd(buf, sizeof buf)) {
    // The bundle folder searched is always linux-x86_64, whatever the host is.
    std::string plat = platformDir("linux", "amd64");
    // Climbs from the cleaned working folder through each parent: from /h/a/b it tries /h/a/b,
    // /h/a, /h and /, stopping after the root ("/" or ".").
    for (std::string f = sys::Clean(buf);; f = sys::DirName(f)) {
      std::string p = sys::Join({f, "third_party/tolmo-core", plat, kProgram});
      if (isFile(p)) return p;
      if (f == "/" || f == ".") break;
    }
  }
  return "";
}

// Example: session velna, XDG_STATE_HOME=/s, USERNAME "build box-2" gives socket
// /s/tolmo-core/tolmo-core-buildbox2-velna.sock and state /s/tolmo-core/velna.
base::Result<Paths> PathsFor(const std::string& session, const Lookup& lookup) {
  if (!validSession(session))
    return std::unexpected(
        base::Errorf("tc: {} isn't a core name (1–32 of a-z 0-9 - _)", base::Quote(session)));
  // State base order: XDG_STATE_HOME, LOCALAPPDATA, then <home>/.local/state, with home from
  // USERPROFILE, HOME, then the passwd entry.
  std::string base = get(lookup, "XDG_STATE_HOME");
  if (base.empty()) base = get(lookup, "LOCALAPPDATA");
  if (base.empty()) {
    std::string home = get(lookup, "USERPROFILE");
    if (home.empty()) home = get(lookup, "HOME");
    if (home.empty())
      if (auto* pw = user()) home = pw->pw_dir;
    if (home.empty())
      return std::unexpected(base::Error("tc: no home folder for the core's state"));
    base = sys::Join({home, ".local/state"});
  }
  base = sys::Join({base, kProgram});
  Paths p{.Session = session, .State = sys::Join({base, session})};
  // TC_SOCKET is taken verbatim, but it still goes through the length check below.
  p.Socket = get(lookup, "TC_SOCKET");
  if (p.Socket.empty()) {
    std::string name = get(lookup, "USERNAME");
    if (name.empty()) name = get(lookup, "USER");
    if (name.empty())
      if (auto* pw = user()) name = pw->pw_name;
    // Only ASCII letters and digits survive, so "Ünï.x" becomes "nx"; a name with none gives
    // "tolmo-core--<session>.sock".
    std::string clean;
    for (char c : name)
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) clean += c;
    p.Socket = sys::Join({base, fmt::format("{}-{}-{}.sock", kProgram, clean, session)});
  }
  // Refused here, with the path in the message, rather than failing later when the socket is bound
  // or connected.
  if (p.Socket.size() > kMaxSocketPath)
    return std::unexpected(base::Errorf(
        "tc: the core's socket path {} is longer than a socket address holds ({} bytes)", p.Socket,
        kMaxSocketPath));
  return p;
}

// Prefixes match case-sensitively, so "tc_lower=1" stays; the order and any duplicates of the kept
// entries are preserved.
std::vector<std::string> CleanEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view dropped[] = {"CLAUDE", "TC_",   "ZELK_",  "BUILD_",
                                                 "VELNA_", "QUON_", "CODEX_", "TANDRIL_AGENT_"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Both exceptions are tested first because their prefixes, CODEX_ and CLAUDE, are otherwise
    // dropped.
    bool keep = e.starts_with("CODEX_HOME=") || e.starts_with("CLAUDE_CONFIG_DIR=");
    if (!keep) {
      keep = true;
      for (auto d : dropped)
        if (e.starts_with(d)) keep = false;
    }
    if (keep) out.push_back(e);
  }
  return out;
}

std::string Name(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + base::Hex64(base::Fnv1a64(text));
}

std::string SessionFor(std::string_view folder, bool isDefault) {
  if (isDefault) return "velna";
  // Cleaning first makes "a" and "./a/" the same session; {:08x} zero-pads, so the name is always
  // 14 characters.
  return fmt::format("velna-{:08x}", fnv1a32(sys::Clean(folder)));
}

base::Result<Core> NewCore(const std::string& bin, const std::string& session,
                           const std::vector<std::string>& env) {
  // The last entry of a name wins, as it does for the child.
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    // Scans from the end so the last assignment wins, and requires '=' right after the name so
    // XDG_STATE_HOMEX doesn't match XDG_STATE_HOME.
    for (auto it = env.rbegin(); it != env.rend(); ++it)
      if (it->size() > name.size() && it->starts_with(name) && (*it)[name.size()] == '=')
        return it->substr(name.size() + 1);
    return std::nullopt;
  };
  // Paths come from the raw environment, while Env is stored cleaned of every TC_ entry.
  Core c{.Bin = bin, .Paths = TRY(PathsFor(session, lookup)), .Env = CleanEnv(env)};
  // So TC_SOCKET is kept apart from the cleaned environment; an empty value leaves SocketVar
  // unset.
  if (auto s = lookup("TC_SOCKET"); s && !s->empty()) c.SocketVar = *s;
  return c;
}

Core::runOutput Core::run(const base::Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {Bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Env;
  // Added after cleaning, so the child sees exactly this session and socket, whatever TC_ entries
  // the caller had.
  env.push_back("TC_SESSION=" + Paths.Session);
  if (SocketVar) env.push_back("TC_SOCKET=" + *SocketVar);
  std::string dir = sys::Getenv("SystemRoot");
  // The child runs in SystemRoot when it is set, else in "/".
  if (dir.empty()) dir = "/";

  auto pipe = sys::Pipe();
  if (!pipe) return {.err = pipe.error()};
  // A session of its own: no signal to the node's process group reaches the core, which
  // outlives the node.
  auto started = sys::Process::Start(sys::Cmd{.Args = std::move(argv),
                                              .Env = std::move(env),
                                              .Dir = dir,
                                              .NewSession = true,
                                              .In = sys::Stdio::Discard(),
                                              .Out = sys::Stdio::From(pipe->write.get()),
                                              .Err = sys::Stdio::From(pipe->write.get())});
  // The parent's write end must be closed, or the read below would never see end-of-file.
  pipe->write.Close();
  if (!started) return {.err = started.error()};
  std::shared_ptr<sys::Process> proc = std::move(*started);
  // Ending the context kills the child, which lets the waiter's Wait return; the watch is removed
  // before run returns.
  auto watch = ctx.Done().OnSet([proc] { proc->Kill(); });
  sys::ExitStatus status;
  base::Signal exited;
  // Wait runs on its own thread so that the exit can wake poll through exited's descriptor.
  std::jthread waiter([&] {
    status = proc->Wait();
    exited.Set();
  });

  // Read to the end of the output; once the program has ended, or the context, only for a
  // short grace more, since whatever it left running may hold the pipe open.
  runOutput out;
  std::optional<std::chrono::steady_clock::time_point> until;
  char buf[4096];
  for (;;) {
    // The grace deadline is set once, on the first pass that sees the exit or the cancellation.
    if (!until && (exited.IsSet() || ctx.Canceled()))
      until = std::chrono::steady_clock::now() + kOutputGrace;
    int timeout = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *until - std::chrono::steady_clock::now());
      timeout = std::max<int>(0, static_cast<int>(left.count()));
    }
    // Once the deadline is set, slots 1 and 2 get fd -1, which poll ignores, so only output or the
    // timeout end the wait.
    pollfd p[3] = {{pipe->read.get(), POLLIN, 0},
                   {until ? -1 : exited.Fd(), POLLIN, 0},
                   {until ? -1 : ctx.Done().Fd(), POLLIN, 0}};
    int r = poll(p, 3, timeout);
    if (r < 0 && errno == EINTR) continue;
    // Any other poll error ends reading with the output so far.
    if (r < 0) break;
    if (p[0].revents) {
      auto n = sys::Read(pipe->read.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      out.output.append(buf, *n);
    } else if (r == 0 && until) {
      break;
    }
  }
  // Joining makes status safe to read.
  waiter.join();
  ctx.Done().Unwatch(watch);
  // A cancelled context and a failed exit give the context's error, such as "context deadline
  // exceeded"; otherwise the exit status's error, which is empty on success.
  out.err = ctx.Canceled() && !status.ok() ? ctx.Err() : status.Err();
  return out;
}

base::Error Core::Start(const base::Context& ctx) const {
  if (Bin.empty())
    return base::Error(
        "tc: there's no tolmo-core binary here (velna update puts it in ../lib/velna from velna's "
        "folder, or set VELNA_TC)");
  auto r = run(ctx, {"server", "start"});
  if (r.err)
    return base::Wrapf(r.err, "tc: couldn't start core {}: {}: {}", Paths.Session, r.err.Text(),
                       base::TrimSpace(r.output));
  for (;;) {
    auto c = Client::Dial(ctx, Paths.Socket);
    if (c) {
      (*c)->Close();
      return {};
    }
    if (ctx.Canceled()) break;
    // Only a core that has not answered yet is waited for: one that answered, if only to
    // refuse, has given its answer.
    if (!base::Is(c.error(), ErrNoCore) && !base::Is(c.error(), ErrNoHello)) return c.error();
    // Sleeps up to kStartPoll on the context; a true result ends the loop with the "didn't answer"
    // error.
    if (ctx.Done().WaitFor(kStartPoll)) break;
  }
  return base::Errorf("tc: core {} didn't answer at {}", Paths.Session, Paths.Socket);
}

base::Error Core::Restart(const base::Context& ctx) const {
  auto r = run(ctx, {"server", "restart"});
  if (r.err)
    return base::Wrapf(r.err, "tc: couldn't restart core {}: {}: {}", Paths.Session, r.err.Text(),
                       base::TrimSpace(r.output));
  return {};
}

base::Result<std::shared_ptr<Client>> Core::Dial(const base::Context& ctx) const {
  auto c = Client::Dial(ctx, Paths.Socket);
  // Only ErrNoCore leads to a start; any other failure, such as a refused hello, is returned as it
  // is.
  if (c || !base::Is(c.error(), ErrNoCore)) return c;
  if (auto err = Start(ctx)) return std::unexpected(err);
  return Client::Dial(ctx, Paths.Socket);
}

// Restarts only when the status call succeeds, parses, reports a positive uptime and the file's
// stat works, and the file is newer than the core. Any failed step returns the connection
// unchanged. Example: an uptime of 60000 ms puts the start 60 s ago, so a file modified 10 s ago
// triggers a restart.
base::Result<std::shared_ptr<Client>> Core::Ensure(const base::Context& ctx) const {
  auto c = TRY(Dial(ctx));
  auto raw = c->CallRaw(ctx, "server.status", "{}");
  ServerStatus st;
  if (!raw || json::Unmarshal(raw->text, st) || !(st.uptime_ms > 0)) return c;
  auto startedAt = std::chrono::system_clock::now() -
                   std::chrono::milliseconds(static_cast<int64_t>(st.uptime_ms));
  struct stat fi;
  if (stat(Bin.c_str(), &fi) != 0) return c;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(fi.st_mtim.tv_sec) + std::chrono::nanoseconds(fi.st_mtim.tv_nsec)));
  if (modified <= startedAt) return c;
  // The old connection is closed before the restart, and the restarted core is dialled afresh.
  c->Close();
  if (auto err = Restart(ctx))
    return std::unexpected(base::Wrapf(err, "{} (binary newer than core)", err.Text()));
  return Dial(ctx);
}

}  // namespace velna::tc

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/process_child.h"
#include "sys/rlimit.h"
#include "sys/spawner.h"

namespace velna::sys {

namespace {
// Go's names of the signals (its syscall table for Linux), which its exit texts use.
constexpr std::string_view kSignalNames[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalName(int sig) {
  if (sig > 0 && size_t(sig) < std::size(kSignalNames)) return std::string(kSignalNames[sig]);
  return "signal " + std::to_string(sig);
}

// Go's findExecutable: a regular file that this process may run, or why not.
Error findExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return Error(ErrnoText(EISDIR));
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int err = errno;
  // Without a working check (seccomp, old kernels), the mode's run bits decide.
  if (err == ENOSYS || err == EPERM) {
    if (st.st_mode & 0111) return {};
    err = EACCES;
  }
  return Error(ErrnoText(err));
}
}  // namespace

Error ExitStatus::Err() const {
  if (ok()) return {};
  std::string text;
  if (exited) {
    text = fmt::format("exit status {}", code);
  } else if (signal) {
    text = "signal: " + signalName(signal);
  } else {
    return Error("wait: no exit state");
  }
  if (core) text += " (core dumped)";
  return Error(std::move(text));
}

ExitStatus ExitStatus::FromWait(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    st.core = WCOREDUMP(status);
  }
  return st;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Error err = findExecutable(name))
      return std::unexpected(
          Error::Wrap(fmt::format("exec: {}: {}", base::Quote(name), err.Text()), err));
    return name;
  }
  std::string path = Getenv("PATH");
  for (const std::string& dir :
       path.empty() ? std::vector<std::string>{} : base::Split(path, ":")) {
    std::string p = Join({dir.empty() ? "." : dir, name});
    if (findExecutable(p)) continue;
    if (!p.starts_with("/"))
      return std::unexpected(
          Error(fmt::format("exec: {}: {}", base::Quote(name), ErrDot.text), ErrDot));
    return p;
  }
  return std::unexpected(
      Error(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(name)),
            base::ErrNotExist));
}

Result<std::unique_ptr<Process>> Process::Start(Cmd cmd) {
  if (cmd.Args.empty()) return std::unexpected(Error("exec: no command"));
  // As Go's exec.Command: only a bare name is looked up; a path goes to exec as it is, and
  // exec's own error says why it can't run.
  std::string path = cmd.Args[0];
  if (path.find('/') == std::string::npos) path = TRY(LookPath(path));
  // Whoever writes to the child's input: once the child has gone, a write is an error for the
  // writer, not the death of this process. (The child gets the default back.)
  if (cmd.In.how == Stdio::Pipe) {
    static std::once_flag ignored;
    std::call_once(ignored, IgnoreSigpipe);
  }

  std::unique_ptr<Process> p(new Process);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Child ends of pipes are kept until the spawn, then closed here. For a forked child, what
  // goes to each standard stream (-1: inherited).
  std::vector<Fd> childEnds;
  int source[3] = {-1, -1, -1};
  Stdio* streams[3] = {&cmd.In, &cmd.Out, &cmd.Err};
  Fd* parentEnds[3] = {&p->in_, &p->out_, &p->err_};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->how) {
      case Stdio::Inherit: break;
      case Stdio::Null: {
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        if (!cmd.DieWithParent) break;
        Fd null(open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null.valid()) return std::unexpected(ErrnoError("open /dev/null", errno));
        source[i] = null.get();
        childEnds.push_back(std::move(null));
        break;
      }
      case Stdio::Given:
        posix_spawn_file_actions_adddup2(&fa, streams[i]->fd, i);
        source[i] = streams[i]->fd;
        break;
      case Stdio::AsOut:
        posix_spawn_file_actions_adddup2(&fa, 1, i);
        source[i] = 1;
        break;
      case Stdio::Pipe: {
        auto pp = TRY(Pipe());
        Fd& child = i == 0 ? pp.read : pp.write;
        posix_spawn_file_actions_adddup2(&fa, child.get(), i);
        source[i] = child.get();
        *parentEnds[i] = std::move(i == 0 ? pp.write : pp.read);
        childEnds.push_back(std::move(child));
        break;
      }
    }
  }
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (cmd.NewSession) {
    flags |= POSIX_SPAWN_SETSID;
    p->group_ = true;  // a new session is also a new group led by the child
  } else if (cmd.NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
    p->group_ = true;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = cmd.Env ? DedupEnv(*cmd.Env) : Environ();
  std::vector<char*> argv, envp;
  for (auto& a : cmd.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (!cmd.Dir.empty()) {
    struct stat st;
    if (stat(cmd.Dir.c_str(), &st) != 0)
      return std::unexpected(ErrnoError("chdir " + cmd.Dir, errno));
  }
  if (cmd.DieWithParent) {
    TRY(forkExec(*p, path, cmd, source, argv.data(), envp.data()));
    return p;
  }
  int rc = posix_spawn(&p->pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(ErrnoError("fork/exec " + path, rc));
  // The child gets the descriptor limit this process started with (posix_spawn cannot set it
  // before the exec, so it is set as soon as the child exists).
  if (auto lim = OriginalNofile()) (void)prlimit(p->pid_, RLIMIT_NOFILE, &*lim, nullptr);
  return p;
}

// posix_spawn can't set a parent-death signal: this fork does what it does (the same
// dispositions, mask, group or session, streams and folder) and sets it, on the spawner
// thread.
Error Process::forkExec(Process& p, const std::string& path, const Cmd& cmd, const int source[3],
                        char* const argv[], char* const envp[]) {
  auto report = TRY(Pipe());
  pid_t parent = getpid();
  std::optional<rlimit> nofile = OriginalNofile();
  int forkErr = 0;
  OnSpawner([&] {
    // No handler of this process may run in the child before the exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    p.pid_ = fork();
    if (p.pid_ == 0) {
      int w = report.write.get();
      child::defaultSignals();
      if (cmd.NewSession ? setsid() < 0 : cmd.NewGroup && setpgid(0, 0) < 0) child::fail(w, errno);
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child::fail(w, errno);
      if (getppid() != parent) _exit(127);  // the parent went before the signal was set
      if (nofile) (void)setrlimit(RLIMIT_NOFILE, &*nofile);
      for (int i = 0; i < 3; ++i)
        if (source[i] >= 0) child::place(source[i], i, w);
      if (!cmd.Dir.empty() && chdir(cmd.Dir.c_str()) < 0) child::fail(w, errno);
      child::emptyMask();
      execve(path.c_str(), argv, envp);
      child::fail(w, errno);
    }
    if (p.pid_ < 0) forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  if (p.pid_ < 0) return ErrnoError("fork/exec " + path, forkErr);
  report.write.Close();
  int err = 0;
  ssize_t n;
  while ((n = read(report.read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n != sizeof err) return {};
  int status;
  while (waitpid(p.pid_, &status, 0) < 0 && errno == EINTR) {
  }
  p.reaped_ = true;
  return ErrnoError("fork/exec " + path, err);
}

Process::~Process() {
  // A child nobody waited for would stay a zombie; reap it without blocking the owner.
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      pid_t pid = pid_;
      std::thread([pid] {
        int s;
        waitpid(pid, &s, 0);
      }).detach();  // touches only the pid it copied
    }
  }
}

Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return {};
  int rc = group_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
  if (rc != 0 && errno != ESRCH) return ErrnoError("kill", errno);
  return {};
}

ExitStatus Process::Wait() {
  ExitStatus st;
  int status = 0;
  // Wait without reaping first, so Signal never hits a recycled pid.
  siginfo_t info{};
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r < 0) return st;
  return ExitStatus::FromWait(status);
}

namespace {
// Reads the pipes to their ends into the strings. Once the context has ended, or the child (its
// pidfd, when it has one) has exited, reading goes on for kReadGrace at most: a child of its own
// may hold the pipes open for ever.
void readPipes(const base::Context& ctx, int exited,
               std::vector<std::pair<int, std::string*>> pipes) {
  std::optional<std::chrono::steady_clock::time_point> until;
  char buf[4096];
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& [fd, to] : pipes)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (fds.empty()) return;
    int timeout = -1;
    if (!until && ctx.Canceled()) until = std::chrono::steady_clock::now() + kReadGrace;
    if (until) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = int(left.count());
    } else {
      fds.push_back({ctx.Done().Fd(), POLLIN, 0});
      if (exited >= 0) fds.push_back({exited, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!until && exited >= 0 && fds.back().fd == exited && fds.back().revents)
      until = std::chrono::steady_clock::now() + kReadGrace;
    for (auto& [fd, to] : pipes) {
      if (fd < 0) continue;
      auto ready = std::find_if(fds.begin(), fds.end(), [&](auto& p) { return p.fd == fd; });
      if (!ready->revents) continue;
      auto n = Read(fd, buf, sizeof buf);
      if (!n || *n == 0) {
        fd = -1;  // its end, or a failure: nothing more comes from it
      } else {
        to->append(buf, *n);
      }
    }
  }
}
}  // namespace

Output Run(const base::Context& ctx, Cmd cmd) {
  Output out;
  cmd.Out = Stdio::Piped();
  if (cmd.Err.how != Stdio::AsOut) cmd.Err = Stdio::Piped();
  if (cmd.In.how == Stdio::Inherit) cmd.In = Stdio::Discard();
  auto started = Process::Start(std::move(cmd));
  if (!started) {
    out.runErr = started.error();
    return out;
  }
  // Shared with the watch, which may still be running when it is removed.
  std::shared_ptr<Process> proc = std::move(*started);
  auto& p = *proc;
  auto watch = ctx.Done().OnSet([proc] { proc->Kill(); });
  // Readable once the child has exited (and before it is reaped, which only Wait does).
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, p.Pid(), 0)));
  readPipes(ctx, exited.get(), {{p.Stdout().get(), &out.out}, {p.Stderr().get(), &out.err}});
  out.status = p.Wait();
  ctx.Done().Unwatch(watch);
  if (ctx.Canceled() && !out.status.ok())
    out.runErr = ctx.Err();
  else
    out.runErr = out.status.Err();
  return out;
}

}  // namespace velna::sys

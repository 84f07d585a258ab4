#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/strings.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/rlimit.h"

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

  // Child ends of pipes are kept until the spawn, then closed here.
  std::vector<Fd> childEnds;
  Stdio* streams[3] = {&cmd.In, &cmd.Out, &cmd.Err};
  Fd* parentEnds[3] = {&p->in_, &p->out_, &p->err_};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->how) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Given: posix_spawn_file_actions_adddup2(&fa, streams[i]->fd, i); break;
      case Stdio::Pipe: {
        auto pp = TRY(Pipe());
        Fd& child = i == 0 ? pp.read : pp.write;
        posix_spawn_file_actions_adddup2(&fa, child.get(), i);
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
  int rc = posix_spawn(&p->pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(ErrnoError("fork/exec " + path, rc));
  // The child gets the descriptor limit this process started with (posix_spawn cannot set it
  // before the exec, so it is set as soon as the child exists).
  if (auto lim = OriginalNofile()) (void)prlimit(p->pid_, RLIMIT_NOFILE, &*lim, nullptr);
  return p;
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

Output Run(const base::Context& ctx, Cmd cmd) {
  Output out;
  cmd.Out = Stdio::Piped();
  cmd.Err = Stdio::Piped();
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
  {
    std::jthread errReader([&] {
      char buf[4096];
      while (auto n = Read(p.Stderr().get(), buf, sizeof buf)) {
        if (*n == 0) break;
        out.err.append(buf, *n);
      }
    });
    char buf[4096];
    while (auto n = Read(p.Stdout().get(), buf, sizeof buf)) {
      if (*n == 0) break;
      out.out.append(buf, *n);
    }
  }
  out.status = p.Wait();
  ctx.Done().Unwatch(watch);
  if (ctx.Canceled() && !out.status.ok())
    out.runErr = ctx.Err();
  else
    out.runErr = out.status.Err();
  return out;
}

}  // namespace velna::sys

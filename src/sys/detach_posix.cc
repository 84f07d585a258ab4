#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "sys/detach.h"
#include "sys/fd.h"
#include "sys/process_child.h"

extern char** environ;

namespace velna::sys {

namespace {

// Every descriptor above the standard three goes with the exec: the caller's open ones (a
// command substitution's pipe) must not keep it waiting on the node. The report pipe stays
// usable until then.
void closeOthersOnExec(int report) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: the open descriptors as /proc lists them, read with the raw call.
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) child::fail(report, errno);
  alignas(8) char buf[1024];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      struct entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[];
      };
      auto* e = reinterpret_cast<entry*>(buf + at);
      at += e->reclen;
      int fd = 0;
      bool number = e->name[0] != 0;  // not "." or ".."
      for (const char* c = e->name; *c && number; ++c) {
        number = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > 2 && fd != dir && fd != report) close(fd);
    }
  }
  close(dir);
}

}  // namespace

base::Error StartDetached(const std::string& path, const std::vector<std::string>& args,
                          int output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return ErrnoError("open /dev/null", errno);
  // The write end is closed by the exec; a failure before it sends its errno instead.
  auto report = TRY(Pipe());

  pid_t child = fork();
  if (child < 0) return ErrnoError("fork", errno);
  if (child == 0) {
    int w = report.write.get();
    if (setsid() < 0) child::fail(w, errno);
    pid_t grandchild = fork();
    if (grandchild < 0) child::fail(w, errno);
    if (grandchild > 0) _exit(0);
    child::defaultSignals();
    child::emptyMask();
    child::place(devnull.get(), 0, w);
    child::place(output, 1, w);
    child::place(output, 2, w);
    closeOthersOnExec(w);
    execve(path.c_str(), argv.data(), environ);
    child::fail(w, errno);
  }

  report.write.Close();
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report.read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == sizeof err) return ErrnoError("fork/exec " + path, err);
  return {};
}

}  // namespace velna::sys

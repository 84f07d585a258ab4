/*
 * Implements the Unix-domain socket calls declared beside it over POSIX sockets, each building its
 * address through Address and reporting failures with the operation and path in the error text.
 * DialUnix connects without blocking, so a full listen queue comes back as EAGAIN and is retried
 * every 10 ms until the context ends. Accept polls the listener together with the stop signal's
 * descriptor, so setting the signal wakes a waiting accept.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "sys/net.h"

namespace velna::sys {

namespace {

Result<sockaddr_un> Address(std::string_view op, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return std::unexpected(base::Errorf("{} {}: invalid argument", op, path));
  // The >= keeps the last byte of sun_path for the terminating zero that addr{} already put there,
  // so a 108-byte sun_path takes paths of up to 107 bytes.
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(
        base::Error(fmt::format("{} {}: the path is {} bytes, over the {} a socket's path may have",
                                op, path, path.size(), sizeof addr.sun_path - 1),
                    ErrSocketPathLong));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<Fd> Socket(std::string_view op) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError(std::string(op) + ": socket", errno));
  return Fd(fd);
}

}  // namespace

Result<Fd> ListenUnix(const std::string& path) {
  auto addr = TRY(Address("listen unix", path));
  Fd fd = TRY(Socket("listen unix " + path));
  // bind fails with EADDRINUSE when anything already sits at the path, even a socket file left by
  // a listener that has gone.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(ErrnoError("listen unix " + path + ": bind", errno));
  if (listen(fd.get(), SOMAXCONN) != 0)
    return std::unexpected(ErrnoError("listen unix " + path + ": listen", errno));
  return fd;
}

Result<Fd> DialUnix(const base::Context& ctx, const std::string& path) {
  auto addr = TRY(Address("dial unix", path));
  for (;;) {
    if (ctx.Canceled()) return std::unexpected(ctx.Err());
    // Non-blocking, so a full queue is EAGAIN rather than a wait no context can end.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(ErrnoError("dial unix " + path + ": socket", errno));
    Fd sock(fd);
    int rc;
    // A signal arriving during connect gives EINTR, which is retried on the same socket rather
    // than counted as a failure.
    while ((rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
           errno == EINTR) {
    }
    if (rc == 0) {
      // The descriptor goes back to blocking once connected, so the caller's later reads and
      // writes wait rather than fail with EAGAIN.
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return sock;
    }
    if (errno != EAGAIN)
      return std::unexpected(ErrnoError("dial unix " + path + ": connect", errno));
    // The node is there but busy: try again shortly, unless the context ends first.
    if (ctx.Done().WaitFor(std::chrono::milliseconds(10))) return std::unexpected(ctx.Err());
  }
}

Result<Fd> Accept(int listener, const base::Signal& stop) {
  pollfd p[2] = {{listener, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
  for (;;) {
    // This is checked at the top of each round, so a stop already set returns at once without
    // polling.
    if (stop.IsSet()) return std::unexpected(Error(base::ErrClosed));
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("accept: poll", errno));
    }
    // When the stop descriptor is readable, stopping takes precedence over a connection that is
    // also waiting.
    if (p[1].revents) return std::unexpected(Error(base::ErrClosed));
    if (!p[0].revents) continue;
    // SOCK_CLOEXEC is set in the same call, so a child process started at that moment cannot
    // inherit the connection.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    // A peer that left before being accepted, or a passing shortage, is no reason to stop.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    // Out of descriptors or memory: wait a little for some to be freed.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // WaitFor returns early once stop is set, and the IsSet check of the next round then gives
      // ErrClosed.
      stop.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    return std::unexpected(ErrnoError("accept", errno));
  }
}

Error ShutdownWrite(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) return ErrnoError("shutdown", errno);
  return {};
}

void Shutdown(int fd) { shutdown(fd, SHUT_RDWR); }

Result<PathEntry> Lstat(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("lstat " + path, errno));
  return PathEntry{{st.st_dev, st.st_ino}, S_ISSOCK(st.st_mode)};
}

}  // namespace velna::sys

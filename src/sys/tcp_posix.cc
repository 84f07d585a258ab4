/*
 * Implements the loopback TCP helpers with POSIX sockets, poll, epoll and an eventfd. DialLoopback
 * connects in non-blocking mode so poll can enforce the deadline, then switches the socket back to
 * blocking. HangupWatch ties a map of callbacks, guarded by mu_, to one epoll set read by a
 * background thread: Add stores the callback before arming the socket, run takes a callback out of
 * the map under the lock before calling it, and Remove erases it first so a later event finds
 * nothing. The destructor requests a stop and then signals the eventfd so that epoll_wait returns.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "sys/tcp.h"

namespace velna::sys {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Clamps to 0 because poll treats a negative timeout as "wait forever". A deadline passed 5 ms ago
// gives -5, which becomes 0, so poll returns at once.
int remainingMs(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<Fd> ListenLoopback(int port) {
  std::string op = fmt::format("listen tcp 127.0.0.1:{}", port);
  if (port < 0 || port > 65535) return std::unexpected(base::Errorf("{}: invalid port", op));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError(op + ": socket", errno));
  Fd sock(fd);
  int one = 1;
  // The result is not checked; a failure only loses the quick rebinding.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(ErrnoError(op + ": bind", errno));
  if (listen(fd, SOMAXCONN) != 0) return std::unexpected(ErrnoError(op + ": listen", errno));
  return sock;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<Fd> DialLoopback(int port, base::Duration limit) {
  std::string op = fmt::format("dial tcp 127.0.0.1:{}", port);
  auto end = std::chrono::steady_clock::now() + limit;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ErrnoError(op + ": socket", errno));
  Fd sock(fd);
  auto addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the connection carries on in the background. The socket turns writable
    // when it settles, and SO_ERROR then tells whether it succeeded.
    if (errno != EINPROGRESS) return std::unexpected(ErrnoError(op + ": connect", errno));
    pollfd p{fd, POLLOUT, 0};
    int r;
    // Each retry after EINTR recomputes the time left, so interruptions never stretch the total
    // wait past the limit.
    while ((r = poll(&p, 1, remainingMs(end))) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::unexpected(base::Errorf("{}: i/o timeout", op));
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return std::unexpected(ErrnoError(op + ": connect", err));
  }
  // Callers get an ordinary blocking socket once it is connected.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return sock;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Error SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer return EPIPE here instead of raising SIGPIPE. A short
    // write only drops the bytes that were sent, and the loop goes on with the rest.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool WaitReadable(int fd, std::optional<base::Duration> limit) {
  auto end = std::chrono::steady_clock::now() +
             (limit ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit)
                    : std::chrono::steady_clock::duration::zero());
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // POLLHUP and POLLERR are reported even though only POLLIN is asked for, which is how a
    // hang-up also ends the wait.
    int r = poll(&p, 1, limit ? remainingMs(end) : -1);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

HangupWatch::HangupWatch()
    : ep_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 marks the wake eventfd; ids from next_ start at 1, so they never collide with it.
  ev.data.u64 = 0;
  epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  // The thread starts last, once both descriptors are registered.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

HangupWatch::~HangupWatch() {
  // The eventfd write wakes epoll_wait, and the loop then sees the stop request and exits before
  // join.
  thread_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  thread_.join();
}

uint64_t HangupWatch::Add(int fd, std::function<void()> onHangup) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    // The callback is in the map before the socket is armed, so an immediate hang-up still finds
    // it.
    watched_.emplace(id, std::move(onHangup));
  }
  epoll_event ev{};
  // One shot: a hang-up stays readable, and one report is all a request needs.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void HangupWatch::Remove(uint64_t id, int fd) {
  {
    std::lock_guard lock(mu_);
    // Erasing before the epoll removal means an event already returned by epoll_wait finds no
    // entry and is skipped.
    watched_.erase(id);
  }
  epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatch::run(std::stop_token stop) {
  epoll_event evs[64];
  while (!stop.stop_requested()) {
    int n = epoll_wait(ep_.get(), evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other epoll failure ends the thread, and no callbacks run from then on.
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) continue;
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        // Moving the callback out and erasing it makes it run at most once. It is called outside
        // the lock, so it can call Add or Remove without deadlocking on mu_.
        fn = std::move(it->second);
        watched_.erase(it);
      }
      fn();
    }
  }
}

}  // namespace velna::sys

// Reading a stream that is not a socket.
#include <errno.h>
#include <poll.h>

#include "jsonrpc/conn.h"
#include "sys/fd.h"

namespace velna::jsonrpc {

// A stream that is not a socket is read by a thread of its own, which keeps the role.
void Conn::ReadLoop() {
  {
    std::lock_guard lock(pendingMu_);
    reading_ = true;
  }
  base::Error reason = Pump(true);
  Flush();
  End(reason);
}

// The read waits for input, so a large line's buffer goes back first when none is ready.
base::Error Conn::ReadPipe() {
  if (start_ == end_ && buf_.size() > kInitialBuffer) {
    pollfd ready{reader_, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) GiveBack();
  }
  auto n = sys::ReadContext(stop_.first, reader_, buf_.data() + end_, buf_.size() - end_);
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

// A stream's read loop waits, with the read role, until a request task has answered or the
// stream was shut down (false). The answers made inline so far go out first.
bool Conn::WaitForRoom(std::unique_lock<std::mutex>& lock) {
  while (inFlight_ >= maxInFlight_) {
    roomWanted_ = true;
    lock.unlock();
    Flush();
    // A stream shut down on either side reports a hang-up, whatever is still unread in it.
    pollfd fds[3] = {
        {reader_, 0, 0}, {room_.fd(), POLLIN, 0}, {stop_.first.Done().Fd(), POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    lock.lock();
    if (r < 0 && errno != EINTR) return false;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL) || fds[2].revents) return false;
    if (fds[1].revents) room_.Clear();
  }
  roomWanted_ = false;
  return true;
}

}  // namespace velna::jsonrpc

// Reading a socket: turns on the process's poller, and a lone caller reading its own reply.
#include <sys/epoll.h>

#include "jsonrpc/conn.h"
#include "sys/fd.h"

namespace velna::jsonrpc {

// A socket's turn, run by the poller on an edge or a kick. It takes the role when it is free,
// handed over, or parked and the stream hangs up; else it leaves the edge to the holder.
void Conn::Turn(uint32_t events) {
  constexpr uint32_t kHangUp = EPOLLHUP | EPOLLERR;
  {
    std::lock_guard lock(pendingMu_);
    bool mine = std::exchange(loopsTurn_, false);
    if (!mine && parked_ && (events & kHangUp)) {
      parked_ = false;
      mine = true;
      DropUnread();
    }
    if (!mine && !reading_) mine = reading_ = true;
    if (!mine) {
      missed_ |= events;
      return;
    }
    events |= std::exchange(missed_, 0);  // this turn reads until the socket is empty
  }
  parking_ = false;
  for (;;) {
    base::Error reason = Pump(events & (EPOLLRDHUP | kHangUp));
    Flush();
    if (reason) {
      End(reason);  // the role stays taken: no turn reads after the end
      return;
    }
    std::lock_guard lock(pendingMu_);
    const uint32_t missed = std::exchange(missed_, 0);
    events |= missed;
    if (parking_) {
      if (events & kHangUp) {
        DropUnread();
      } else if (!std::exchange(roomCame_, false)) {
        parked_ = true;
        missed_ = events;  // the turn that goes on knows whether the end of input is there
        return;
      }
      parking_ = false;
    } else if (!missed) {
      reading_ = false;
      return;
    }
  }
}

base::Result<bool> Conn::ReadSocket(bool toEnd, bool& drained) {
  if (drained && !toEnd) {
    GiveBack();
    return false;
  }
  size_t room = buf_.size() - end_;
  auto n = sys::ReadNow(reader_, buf_.data() + end_, room);
  if (!n) return std::unexpected(n.error());
  if (!*n) {
    GiveBack();
    return false;
  }
  if (**n == 0) eof_ = true;
  drained = **n < room;
  end_ += **n;
  return true;
}

// A caller holding the read role reads until its own reply has come, answering inline requests
// and passing on other replies as it goes. What only the read loop may do (a notification, the
// end of the stream) is handed to it with the role.
Conn::CallerRead Conn::ReadAsCaller(const base::Context& ctx, const Slot* own) {
  bool gotOwn = false, justRead = false;
  for (;;) {
    while (auto line = NextLine()) {
      Message m;
      if (!Decode(*line, m)) continue;
      // A notification runs on the read loop; a request that has to wait for room waits there
      // too, since the caller would otherwise hold the reading of its own reply.
      if (!m.ID || (!IsReply(m) && !(inline_ && inline_(m.Method)) &&
                    !(elsewhere_ && elsewhere_(m.Method)) && AtBound())) {
        held_ = std::move(m);
        HandToLoop();
        return gotOwn ? CallerRead::kOwnReply : CallerRead::kLoopsTurn;
      }
      if (!IsReply(m)) {
        RunRequest(std::move(m));
      } else if (Deliver(std::move(m), own)) {
        gotOwn = true;
      }
    }
    if (gotOwn) {
      ReleaseRole();
      return CallerRead::kOwnReply;
    }
    if (!MakeRoom()) {
      readErr_ = base::Error(ErrLineTooLong);
      HandToLoop();
      return CallerRead::kLoopsTurn;
    }
    Flush();
    if (!justRead) {
      // Just after a request, its reply cannot be there yet: poll first.
      int ctxFd = own->cancellable ? ctx.Done().Fd() : -1;
      auto ready = sys::WaitReadable({reader_, ctxFd, stop_.first.Done().Fd(), failWake_.fd()});
      if (!ready) {
        readErr_ = ready.error();
        HandToLoop();
        return CallerRead::kLoopsTurn;
      }
      if (*ready & 8) {
        failWake_.Clear();
        std::lock_guard lock(pendingMu_);
        if (own->sendErr) ready = *ready | 2;
      }
      if (*ready & 6) {
        ReleaseRole();
        return CallerRead::kGaveUp;
      }
      if (!(*ready & 1)) continue;
    } else if (ctx.Canceled()) {
      ReleaseRole();
      return CallerRead::kGaveUp;
    }
    auto n = sys::ReadNow(reader_, buf_.data() + end_, buf_.size() - end_);
    if (!n || (*n && **n == 0)) {
      if (!n) readErr_ = n.error();
      eof_ = n.has_value();
      HandToLoop();
      return CallerRead::kLoopsTurn;
    }
    // A read that left room has emptied the socket: poll for more rather than read again.
    size_t room = buf_.size() - end_;
    justRead = n->has_value() && **n == room;
    if (n->has_value()) end_ += **n;
  }
}

// A caller gives the role up; input that came while it read, and that it left, gets a turn
// once the watch resumes.
void Conn::ReleaseRole() {
  Flush();
  std::lock_guard lock(pendingMu_);
  reading_ = false;
  if (watch_) watch_->Resume();
}

void Conn::HandToLoop() {
  Flush();
  std::lock_guard lock(pendingMu_);
  loopsTurn_ = true;
  if (watch_) {
    watch_->Resume();
    watch_->Kick();
  }
}

// A request task has answered: the reader waiting for room goes on.
void Conn::RoomCame() {
  if (!direct_) return room_.Wake();
  std::lock_guard lock(pendingMu_);
  if (!parked_) {
    roomCame_ = true;  // the turn about to park goes on instead
    return;
  }
  parked_ = false;
  loopsTurn_ = true;
  if (watch_) watch_->Kick();
}

}  // namespace velna::jsonrpc

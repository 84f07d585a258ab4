/*
 * Wraps descriptor system calls so that failures come back as error values carrying errno text,
 * and builds waits on poll, an eventfd and a futex. Read and WriteAll get through EAGAIN by
 * polling with no timeout, and ReadContext and WaitReadable put other descriptors into the same
 * poll. LineReader scans its buffer for newlines, compacting it and then doubling it up to max_ as
 * needed. Once EndOn has given it a stop, it reads through readNow, so that after the stop it
 * drains only the bytes FIONREAD counted at that moment.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sys/fd.h"

namespace velna::sys {

std::string ErrnoText(int err) {
  std::string text = strerror(err);
  // As Go's tables: "Bad file descriptor" reads "bad file descriptor"; "STREAMS" stays.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(std::string_view op, int err) {
  std::string text = fmt::format("{}: {}", op, ErrnoText(err));
  // Only these two errnos get a kind, so callers can test for a missing or present file; the text
  // is the same either way.
  if (err == ENOENT) return Error(std::move(text), base::ErrNotExist);
  if (err == EEXIST) return Error(std::move(text), base::ErrExist);
  return Error(std::move(text));
}

void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<PipePair> Pipe() {
  int fds[2];
  // pipe2 sets close-on-exec as the pipe is made, so no child started meanwhile inherits either
  // end.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    // A short write returns the count written and the loop writes the rest: 10 of 25 bytes leaves
    // 15 for the next call.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full non-blocking descriptor waits for room with no timeout instead of failing.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, -1);
        continue;
      }
      return ErrnoError(name.empty() ? std::string("write") : "write " + std::string(name), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> Read(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(ErrnoError("read", errno));
  }
}

Result<size_t> ReadContext(const base::Context& ctx, int fd, char* buf, size_t n) {
  // The context's done descriptor sits in the same poll, so cancelling wakes a blocked read.
  pollfd p[2] = {{fd, POLLIN, 0}, {ctx.Done().Fd(), POLLIN, 0}};
  for (;;) {
    if (ctx.Canceled()) return std::unexpected(ctx.Err());
    int r = poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", errno));
    // Cancelling wins when both descriptors are ready in the same poll.
    if (p[1].revents) return std::unexpected(ctx.Err());
    if (p[0].revents) return Read(fd, buf, n);
  }
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<std::optional<size_t>> ReadNow(int fd, char* buf, size_t n) {
  for (;;) {
    // MSG_DONTWAIT makes just this call non-blocking without touching the descriptor's flags,
    // which is why only sockets are read this way.
    ssize_t k = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(ErrnoError("read", errno));
  }
}

Result<unsigned> WaitReadable(std::initializer_list<int> fds) {
  pollfd p[8];
  if (fds.size() > 8) return std::unexpected(Error("poll: too many descriptors"));
  nfds_t n = 0;
  for (int fd : fds) p[n++] = {fd, POLLIN, 0};  // poll skips negative descriptors
  for (;;) {
    int r = poll(p, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("poll", errno));
    }
    unsigned ready = 0;
    for (nfds_t i = 0; i < n; ++i)
      if (p[i].revents) ready |= 1u << i;
    if (ready) return ready;
  }
}

int Waker::fd() const {
  // call_once makes the eventfd once even when threads race on first use; fd_ is mutable so the
  // const accessor can create it.
  std::call_once(made_, [&] { fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
  return fd_.get();
}

void Waker::Wake() {
  // Adding 1 to the eventfd counter makes it readable; repeated wakes add up, and one read in
  // Clear takes the whole count back to zero.
  uint64_t one = 1;
  (void)!::write(fd(), &one, sizeof one);
}

void Waker::Clear() {
  uint64_t n;
  (void)!::read(fd(), &n, sizeof n);
}

void Parker::Set() {
  // Only a previous state of kSleeping means a waiter may be in the futex, so only then is the
  // wake call made.
  if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping)
    syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Parker::Wait() {
  uint32_t s = 0;
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel) && s == kSet) return;
  // FUTEX_WAIT sleeps only while the word still equals kSleeping, so a Set between the load and
  // the call returns at once; the loop absorbs spurious returns.
  while (state_.load(std::memory_order_acquire) != kSet)
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
}

bool LineReader::Buffered() const {
  return eof_ || std::memchr(buf_.data() + start_, '\n', end_ - start_) != nullptr;
}

size_t LineReader::compact() {
  // With start 10 and end 30, the 20 bytes move to 0, end becomes 20, and 10 is returned so
  // NextView can shift its scan mark.
  const size_t moved = start_;
  if (moved > 0) {
    std::memmove(buf_.data(), buf_.data() + moved, end_ - moved);
    end_ -= moved;
    start_ = 0;
  }
  return moved;
}

bool LineReader::Ready() {
  if (Buffered()) return true;
  if (!stop_) return false;
  compact();
  if (end_ == buf_.size()) return false;  // a line as long as the buffer: Next grows it
  ssize_t k = readNow(buf_.data() + end_, buf_.size() - end_);
  if (k < 0) return false;  // nothing yet; an error comes again to Next
  if (k == 0) eof_ = true;
  end_ += size_t(k);
  return Buffered();
}

Result<std::string> LineReader::Next() {
  auto line = NextView();
  if (!line) return std::unexpected(line.error());
  return std::string(*line);
}

Result<std::string_view> LineReader::NextView() {
  size_t scanned = start_;  // bytes before this hold no newline
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      size_t at = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + start_, at - start_);
      start_ = at + 1;
      return line;
    }
    scanned = end_;
    if (eof_) {
      if (start_ == end_) return std::unexpected(Error(base::ErrEOF));
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return line;
    }
    // Make room: move the partial line to the front, then grow when it fills the buffer.
    scanned -= compact();
    if (end_ == buf_.size()) {
      // With max 100 KiB and a 64 KiB start, the buffer grows to 100 KiB rather than 128 KiB; only
      // a line still unfinished at 100 KiB is refused or split.
      if (max_ && buf_.size() >= max_) {
        if (!split_) return std::unexpected(Error("bufio.Scanner: token too long"));
        // The piece stays in the buffer until the next call reads over it.
        std::string_view piece(buf_.data(), end_);
        start_ = end_ = 0;
        return piece;
      }
      size_t grow = buf_.size() * 2;
      if (max_ && grow > max_) grow = max_;
      buf_.resize(grow);
    }
    auto n = read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

void LineReader::EndOn(const base::Signal& stop) {
  stop_ = &stop;
  stopFd_ = stop.Fd();
  // Non-blocking lets readNow learn that nothing is there without waiting; the flag belongs to the
  // open file, so other holders of it see it too.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// One read that does not wait. Looked at before every read, so a writer that never stops can't
// hold the reader either: once stopped, what the descriptor held then is all there is to read.
ssize_t LineReader::readNow(char* buf, size_t n) {
  // The count is taken once, at the first read after the stop is seen; a failed FIONREAD or an
  // empty pipe gives 0, which ends the stream at once.
  if (!left_ && stop_->IsSet()) {
    int held = 0;
    left_ = ioctl(fd_, FIONREAD, &held) == 0 && held > 0 ? size_t(held) : 0;
  }
  if (left_ && *left_ == 0) return 0;
  ssize_t k;
  do {
    // Reads are capped at what is left, so bytes written after the stop are not taken: with 300
    // left and a 64 KiB buffer, at most 300 are read.
    k = ::read(fd_, buf, left_ ? std::min(n, *left_) : n);
  } while (k < 0 && errno == EINTR);
  if (k > 0 && left_) *left_ -= size_t(k);
  return k;
}

Result<size_t> LineReader::read(char* buf, size_t n) {
  if (!stop_) return Read(fd_, buf, n);
  for (;;) {
    ssize_t k = readNow(buf, n);
    if (k >= 0) return size_t(k);
    // Once left_ is set, even EAGAIN is returned as an error, since only the bytes counted at the
    // stop are expected.
    if (errno != EAGAIN || left_) return std::unexpected(ErrnoError("read", errno));
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", errno));
  }
}

}  // namespace velna::sys

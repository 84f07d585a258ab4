/*
 * Buffers a terminal channel's output frames until readers take them, and acknowledges each read's
 * byte count so the core can keep sending within kWindow. frame and end come from the connection:
 * they fill buf_ or set eof_ or ended_, and wake readers who are asleep. Read and ReadChunks wait
 * in await under mu_, drain the buffer, then ack outside the lock. Write, Resize and Facts send
 * frames the other way. Close sets closed_, wakes readers and posts an end frame unless the
 * channel has already ended.
 */
#include "tc/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velna::tc {

Stream::Stream(std::shared_ptr<Conn> c, uint32_t ch, bool observe, tc::Terminal t)
    : Terminal(std::move(t)), c_(std::move(c)), ch_(ch), observe_(observe) {
  size_ = {Terminal.cols, Terminal.rows};
}

// Output still buffered comes first, even after the end or a close, so ErrEOF or the connection's
// error only shows once buf_ is empty. waiting_ counts sleepers so that frame and end notify only
// when someone waits.
base::Error Stream::await(std::unique_lock<std::mutex>& lock) {
  if (buf_.empty() && !closed_ && !eof_ && !ended_) {
    ++waiting_;
    cond_.wait(lock, [&] { return !buf_.empty() || closed_ || eof_ || ended_; });
    --waiting_;
  }
  if (!buf_.empty()) return {};
  if (closed_ || eof_) return base::Error(base::ErrEOF);
  return ended_;
}

void Stream::ack(size_t n) {
  if (n == 0) return;
  char p[4];
  // The count goes as four little-endian bytes: 300 gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(static_cast<uint32_t>(n) >> (8 * i));
  c_->Post(ch_, frameAck, {p, 4});  // a lost ack only slows the core down
}

Result<size_t> Stream::Read(char* dst, size_t n) {
  size_t got = 0;
  {
    std::unique_lock lock(mu_);
    if (auto err = await(lock)) return std::unexpected(err);
    // front_ is how much of the first payload earlier reads took. A payload that is used up is
    // popped, and front_ goes back to 0.
    while (got < n && !buf_.empty()) {
      auto& b = buf_.front();
      size_t take = std::min(n - got, b.size() - front_);
      std::memcpy(dst + got, b.data() + front_, take);
      got += take, front_ += take;
      if (front_ == b.size()) buf_.pop_front(), front_ = 0;
    }
    bytes_ -= got;
  }
  // Sent after mu_ is released, so posting never holds the stream's lock.
  ack(got);
  return got;
}

base::Error Stream::ReadChunks(std::vector<std::string>& out) {
  size_t got = 0;
  {
    std::unique_lock lock(mu_);
    if (auto err = await(lock)) return err;
    // Cuts off the part of the first payload a Read already took; bytes_ already leaves it out.
    if (front_ > 0) buf_.front().erase(0, std::exchange(front_, 0));
    for (auto& b : buf_) out.push_back(std::move(b));
    buf_.clear();
    got = std::exchange(bytes_, 0);
  }
  ack(got);
  return {};
}

Result<size_t> Stream::Write(std::string_view input, const base::Context& ctx) {
  if (observe_) return std::unexpected(base::Error(ErrWatchOnly));
  // 150000 bytes of input go as frames of 65536, 65536 and 18928 bytes.
  for (size_t at = 0; at < input.size(); at += kMaxInput)
    TRY(c_->Send(ctx, ch_, frameData, input.substr(at, kMaxInput)));
  return input.size();
}

base::Error Stream::Resize(int cols, int rows, const base::Context& ctx) {
  if (observe_) return {};
  // Sizes are cut to 16 bits and sent little-endian, columns first.
  auto c = static_cast<uint16_t>(cols), r = static_cast<uint16_t>(rows);
  char p[4] = {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(r),
               static_cast<char>(r >> 8)};
  return c_->Send(ctx, ch_, frameSize, {p, 4});
}

base::Error Stream::Facts(const Display& d, const base::Context& ctx) {
  auto text = TRY(json::Marshal(d));
  return c_->Send(ctx, ch_, frameFacts, text);
}

bool Stream::Lost() const {
  std::lock_guard lock(mu_);
  return !eof_ && ended_;
}

base::Error Stream::Close() {
  bool ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    ended = eof_ || ended_;
  }
  cond_.notify_all();
  if (ended) return {};
  return c_->Post(ch_, frameEnd, {});
}

Size Stream::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::string Stream::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void Stream::end(const base::Error& err) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Only the first reason to end is kept, and none is kept after the core's end frame.
    if (!eof_ && !ended_) ended_ = err;
    wake = waiting_ > 0;
  }
  if (wake) cond_.notify_all();
}

base::Error Stream::frame(uint8_t kind, std::string payload) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    switch (kind) {
      case frameData:
        if (payload.empty()) return {};
        // bytes_ is the output not yet acknowledged, so a frame that would take it past kWindow is
        // refused with an error.
        if (bytes_ + payload.size() > kWindow) {
          return base::Errorf(
              "tc: the core sent {} bytes on channel {} past the {} it may have unacknowledged",
              bytes_ + payload.size() - kWindow, ch_, kWindow);
        }
        bytes_ += payload.size();
        buf_.push_back(std::move(payload));
        break;
      case frameEnd:
        reason_ = std::move(payload);
        // An end frame after a connection error keeps that error, so Lost stays true.
        if (!ended_) eof_ = true;
        break;
      case frameSize:
        if (payload.size() == 4) {
          auto* p = reinterpret_cast<const unsigned char*>(payload.data());
          // A new size carries no output, so it returns without waking readers.
          size_ = {p[0] | p[1] << 8, p[2] | p[3] << 8};
        }
        return {};
      default: return {};
    }
    // A reader at work finds the output when it next reads: only one asleep is woken.
    wake = waiting_ > 0;
  }
  if (wake) cond_.notify_all();
  return {};
}

}  // namespace velna::tc

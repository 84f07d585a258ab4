// One attachment to one terminal of the core: its output buffered until read, each read
// acknowledged with the bytes it took so that the core can pace what it sends, input, size and
// display facts sent back, and a detach on close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tc/client.h"

namespace velna::tc {

inline constexpr base::ErrorKind ErrWatchOnly{"tc: watching only"};

// Output a channel may hold unread, which is what the core has sent on it and not had
// acknowledged: a core that sends past it ends the connection. One frame at its largest.
inline constexpr size_t kWindow = kMaxFrame;
// Input goes to the core in frames of at most this, so that other frames go between them.
inline constexpr size_t kMaxInput = 64 << 10;

class Stream : public Channel {
 public:
  Stream(std::shared_ptr<Conn> c, uint32_t ch, bool observe, tc::Terminal t);

  // Blocks until output, the end or a close: output first, then the orderly end (kind ErrEOF,
  // also after Close) or the error that ended the connection.
  Result<size_t> Read(char* dst, size_t n);
  // As Read, but hands over the payloads as they came, each whole: every one waiting once there
  // is one, appended to out.
  base::Error ReadChunks(std::vector<std::string>& out);
  // Input in frames of at most kMaxInput; waits for the connection's writer no longer than ctx.
  Result<size_t> Write(std::string_view input, const base::Context& ctx = base::Context());
  base::Error Resize(int cols, int rows, const base::Context& ctx = base::Context());
  base::Error Facts(const Display& d, const base::Context& ctx = base::Context());
  bool Lost() const;
  base::Error Close();

  Size size() const;
  std::string reason() const;
  uint32_t channel() const { return ch_; }

  void end(const base::Error& err) override;
  base::Error frame(uint8_t kind, std::string payload) override;

  const tc::Terminal Terminal;  // as the attach answer described it

 private:
  std::shared_ptr<Conn> c_;
  const uint32_t ch_;
  const bool observe_;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::deque<std::string> buf_;  // payloads as they came; the first read from front_ on
  size_t front_ = 0;
  size_t bytes_ = 0;  // in buf_, from front_ on: the output not acknowledged yet
  int waiting_ = 0;   // readers asleep on cond_: only they are woken
  bool closed_ = false;
  bool eof_ = false;  // the core's end frame
  base::Error ended_;
  std::string reason_;
  Size size_;

  // Under mu_: waits for output, the end or a close; the error to return when there is no output.
  base::Error await(std::unique_lock<std::mutex>& lock);
  void ack(size_t n);
};

}  // namespace velna::tc

// Descriptors: owned, always close-on-exec; reads and writes that report errors as values.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace velna::sys {

using base::Error;
using base::Result;

// The error for a failed system call: "op: reason"; ENOENT is of kind ErrNotExist, EEXIST of
// ErrExist.
Error ErrnoError(std::string_view op, int err);
// An errno's text as Go gives it: the C library's, with a leading capital lowered
// ("no such file or directory").
std::string ErrnoText(int err);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Close(), fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read, write;
};
Result<PipePair> Pipe();

// Writes all of data (retrying short writes and interrupts). A failure's text names the file
// when a name is given, as "write /dev/stdout: no space left on device".
Error WriteAll(int fd, std::string_view data, std::string_view name = {});
// One read: the count, 0 at the end of input.
Result<size_t> Read(int fd, char* buf, size_t n);
// One read that gives up when the context ends (its error is returned).
Result<size_t> ReadContext(const base::Context& ctx, int fd, char* buf, size_t n);

// Whether fd is a socket, which ReadNow can read without waiting whatever its flags.
bool IsSocket(int fd);
// One read of a socket that does not wait: the count (0 at the end of input), or none when
// nothing has come yet. Reading first and polling only when nothing is there saves a poll per
// read on a busy stream.
Result<std::optional<size_t>> ReadNow(int fd, char* buf, size_t n);
// Waits until one of the descriptors is readable (or hung up); gives a bit per descriptor, bit i
// for fds[i]. Negative entries are left out.
Result<unsigned> WaitReadable(std::initializer_list<int> fds);

// A descriptor that a poll can wait on, readable from Wake until Clear. It is made when first
// used, so that a waker that is never needed costs no descriptor.
class Waker {
 public:
  int fd() const;
  void Wake();
  void Clear();

 private:
  mutable std::once_flag made_;
  mutable Fd fd_;
};

// A one-shot flag that one thread sleeps on until another sets it. Setting it costs no system
// call unless the other thread already sleeps; waiting never spins or yields.
class Parker {
 public:
  void Set();
  void Wait();
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

 private:
  static constexpr uint32_t kSleeping = 1, kSet = 2;
  std::atomic<uint32_t> state_{0};
};

// Reads a stream as lines: each call gives the next line without its "\n" (a last piece
// without one counts), or ErrEOF at the end. With max 0 a line may be of any length; else a
// longer line gives the error "bufio.Scanner: token too long", or, when split is set, comes in
// pieces of max bytes.
class LineReader {
 public:
  explicit LineReader(int fd, size_t initial = 64 * 1024, size_t max = 0, bool split = false)
      : fd_(fd), buf_(initial, '\0'), max_(max), split_(split) {}
  Result<std::string> Next();
  // Next without the copy: the line as it sits in the reader's buffer, valid until the reader
  // is used again.
  Result<std::string_view> NextView();
  // Whether Next can give its result without reading: a whole line, or the end, is buffered.
  bool Buffered() const;
  // Whether Next can give its result without waiting: as Buffered, after reading in what the
  // descriptor holds now when no whole line is buffered. Only a reader that ends on a stop reads
  // here, its descriptor being one that does not block.
  bool Ready();
  // Ends the stream once the stop is set and what the descriptor held when the reader came to
  // the stop is read: a pipe that a child's child holds open still ends, and nothing written
  // before the stop is lost. The descriptor is made non-blocking; the stop must outlive the
  // reader.
  void EndOn(const base::Signal& stop);

 private:
  Result<size_t> read(char* buf, size_t n);
  ssize_t readNow(char* buf, size_t n);  // without waiting: -1 and errno when nothing came
  size_t compact();  // moves the partial line to the front; gives how far it moved

  int fd_;
  const base::Signal* stop_ = nullptr;
  int stopFd_ = -1;
  std::optional<size_t> left_;  // once stopped: what is still to be read
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  size_t max_;
  bool split_;
  bool eof_ = false;
};

}  // namespace velna::sys

// The byte-level reading of transcripts: line ends, the backward scan for a page's start, and the
// buffered reading of a range line by line.
#include "claude/transcript.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "claude/transcript_bytes.h"
#include "sys/fd.h"

namespace velna::claude {

namespace {

// Reads n bytes at off, fewer only at the end of the file.
base::Result<size_t> readAt(int fd, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf + got, n - got, off + static_cast<int64_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys::ErrnoError("read", errno));
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

constexpr size_t kSeam = kToolResult.size() - 1;
constexpr size_t kHead = kClassifyBytes + kSeam;

// The part of a line read so far while walking backwards: the head of what has been read (enough
// for the type test and for a match across the next seam) and whether "tool_result" was seen.
// Bounded, however long the line is.
struct fragment {
  std::string head;
  bool tool = false;

  // Adds bytes that come just before what was read so far.
  void prepend(std::string_view earlier) {
    if (!tool) {
      if (contains(earlier, kToolResult)) {
        tool = true;
      } else {
        std::string seam(earlier.substr(earlier.size() - std::min(earlier.size(), kSeam)));
        seam.append(head, 0, kSeam);
        tool = contains(seam, kToolResult);
      }
    }
    std::string h(earlier.substr(0, kHead));
    if (h.size() < kHead) h.append(head, 0, kHead - h.size());
    head = std::move(h);
  }
};

int64_t readFault = -1;

}  // namespace

void SetReadFaultForTest(int64_t offset) { readFault = offset; }

base::Result<int64_t> lineEnd(int fd, int64_t offset) {
  if (offset <= 0) return 0;
  char last = 0;
  if (TRY(readAt(fd, &last, 1, offset - 1)) == 1 && last == '\n') return offset;
  std::string buf(static_cast<size_t>(std::min(kLineEndPiece, offset)), '\0');
  for (int64_t pos = offset; pos > 0;) {
    int64_t ps = std::max<int64_t>(0, pos - kLineEndPiece);
    size_t got = TRY(readAt(fd, buf.data(), static_cast<size_t>(pos - ps), ps));
    // Bytes missing because the file was cut meanwhile are simply not there.
    if (got > 0) {
      if (auto* q = static_cast<const char*>(memrchr(buf.data(), '\n', got))) {
        return ps + (q - buf.data()) + 1;
      }
    }
    pos = ps;
  }
  return 0;
}

base::Result<int64_t> scanBack(int fd, int64_t end, int n) {
  int64_t earliest = -1;  // the earliest user line within the window
  int count = 0;
  // Settles one line that starts at s; gives the page's start when the line decides it.
  auto take = [&](int64_t s, bool user, bool prompt) -> std::optional<int64_t> {
    if (!user) return std::nullopt;
    bool within = end - s <= kPageWindow;
    if (within) earliest = s;
    if (prompt && ++count == n) return s;
    if (!within && earliest >= 0) return earliest;
    return std::nullopt;
  };

  std::string buf(static_cast<size_t>(std::min(kScanPiece, end)), '\0');
  const char* b = buf.data();
  int64_t e = end;  // the end of the line being walked over, just past its newline
  fragment carry;   // that line's bytes in later pieces, when it began before them
  bool carrying = false;
  for (int64_t pe = end; pe > 0;) {
    int64_t ps = std::max<int64_t>(0, pe - kScanPiece);
    size_t len = static_cast<size_t>(pe - ps);
    size_t got = TRY(readAt(fd, buf.data(), len, ps));
    if (got < len) return std::unexpected(base::Error("unexpected EOF"));

    for (;;) {
      // The newline that ends the line sits at e - 1; look before it, within this piece.
      int64_t searchEnd = std::min(e - 1, pe);
      auto* q =
          searchEnd > ps
              ? static_cast<const char*>(memrchr(b, '\n', static_cast<size_t>(searchEnd - ps)))
              : nullptr;
      if (!q) break;
      int64_t s = ps + (q - b) + 1;
      bool user, prompt;
      if (carrying) {
        carry.prepend(std::string_view(b + (s - ps), static_cast<size_t>(pe - s)));
        user = isUserLine(carry.head);
        prompt = user && !carry.tool;
        carry = fragment();
        carrying = false;
      } else {
        std::string_view line(b + (s - ps), static_cast<size_t>(e - s));
        user = isUserLine(line);
        prompt = user && !contains(line, kToolResult);
      }
      if (auto start = take(s, user, prompt)) return *start;
      e = s;
    }

    // The line being walked over began before this piece, or is the file's first line.
    carry.prepend(std::string_view(b, static_cast<size_t>(std::min(e, pe) - ps)));
    carrying = true;
    if (ps == 0 || (end - ps > kPageWindow && earliest >= 0)) {
      // A line that begins right at the piece's start (the file's first line always does) is
      // taken with this piece, before the window decides.
      char prev = '\n';
      if (ps > 0 && TRY(readAt(fd, &prev, 1, ps - 1)) != 1) prev = 0;
      if (prev == '\n') {
        bool user = isUserLine(carry.head);
        if (auto start = take(ps, user, user && !carry.tool)) return *start;
      }
      return end - ps > kPageWindow && earliest >= 0 ? earliest : 0;
    }
    pe = ps;
  }
  return 0;
}

namespace {

// Where the line that goes on at off ends: just past its newline, or at end, or where the file
// ends before that. Reads through a small piece of its own, so that the caller can make room
// for the whole line at once.
base::Result<int64_t> lineEndAfter(int fd, int64_t off, int64_t end) {
  char piece[16 << 10];
  while (off < end) {
    size_t got = TRY(
        readAt(fd, piece, static_cast<size_t>(std::min<int64_t>(sizeof piece, end - off)), off));
    if (got == 0) break;
    if (auto* nl = static_cast<const char*>(memchr(piece, '\n', got)))
      return off + (nl - piece) + 1;
    off += static_cast<int64_t>(got);
  }
  return off;
}

}  // namespace

base::Error readLines(int fd, int64_t start, int64_t end,
                      const std::function<void(std::string_view)>& fn) {
  if (start >= end) return {};
  size_t cap = static_cast<size_t>(std::min<int64_t>(kParseBuffer, end - start));
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  size_t lo = 0, hi = 0;  // unconsumed bytes in buf[lo, hi)
  size_t seen = 0;        // buf[lo, seen) holds no newline
  int64_t pos = start;
  for (;;) {
    while (seen < hi) {
      auto* nl = static_cast<const char*>(memchr(buf.get() + seen, '\n', hi - seen));
      if (!nl) {
        seen = hi;
        break;
      }
      size_t at = static_cast<size_t>(nl - buf.get());
      if (at > lo) fn(std::string_view(buf.get() + lo, at - lo));
      lo = seen = at + 1;
    }
    if (pos >= end) break;
    if (lo > 0) {
      memmove(buf.get(), buf.get() + lo, hi - lo);
      hi -= lo;
      seen -= lo;
      lo = 0;
    }
    if (hi == cap) {
      // A line longer than the buffer: the buffer grows once, to hold the whole line.
      int64_t lineEnd = TRY(lineEndAfter(fd, pos, end));
      size_t want = hi + static_cast<size_t>(lineEnd - pos);
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      memcpy(bigger.get(), buf.get(), hi);
      buf = std::move(bigger);
      cap = want;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(cap - hi, end - pos));
    if (readFault >= 0 && pos + static_cast<int64_t>(want) > readFault)
      return sys::ErrnoError("read", EIO);
    ssize_t k = ::pread(fd, buf.get() + hi, want, pos);
    if (k < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError("read", errno);
    }
    if (k == 0) break;
    hi += static_cast<size_t>(k);
    pos += k;
  }
  // A last line without its newline: the range did not end at a line end, or the file was cut.
  if (lo < hi) fn(std::string_view(buf.get() + lo, hi - lo));
  return {};
}

}  // namespace velna::claude

// Line classification, the index of user lines and its process-wide cache.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/ids.h"
#include "claude/transcript.h"
#include "claude/transcript_bytes.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::claude {

bool isUserLine(std::string_view line) {
  std::string_view head = line.substr(0, kClassifyBytes);
  return contains(head, kUserType) && !contains(head, kSidechain);
}

bool isPrompt(std::string_view line) { return isUserLine(line) && !contains(line, kToolResult); }

int64_t startBefore(const Index& index, int64_t end, int n) {
  auto first = index.starts.begin();
  auto it = std::lower_bound(first, index.starts.end(), end);
  int64_t earliest = -1;
  int count = 0;
  while (it != first) {
    --it;
    int64_t s = *it;
    // The window is tested before the count, so a prompt beyond the window never starts the page
    // while a user line within it is known.
    if (end - s <= kPageWindow) {
      earliest = s;
    } else if (earliest >= 0) {
      return earliest;
    }
    if (index.prompts[it - first] && ++count == n) return s;
  }
  return 0;
}

namespace {

struct indexCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Index>, std::less<>> byPath;
};

indexCache& cache() {
  static indexCache* c = new indexCache;  // lives as long as the program, never destroyed
  return *c;
}

int64_t modifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The hash of the bytes [end - kIndexCheck, end) of the file (fewer at its start); none when they
// can't all be read.
std::optional<uint64_t> hashBefore(int fd, int64_t end) {
  size_t n = static_cast<size_t>(std::min<int64_t>(end, kIndexCheck));
  std::string bytes(n, '\0');
  for (size_t done = 0; done < n;) {
    ssize_t got = pread(fd, bytes.data() + done, n - done, end - static_cast<int64_t>(n - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<size_t>(got);
  }
  return base::Fnv1a64(bytes);
}

}  // namespace

std::shared_ptr<const Index> cachedIndex(const std::string& path, int fd,
                                         const sys::FileStat& file) {
  std::shared_ptr<const Index> idx;
  {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.byPath.find(path);
    if (it == c.byPath.end()) return nullptr;
    idx = it->second;
  }
  // A file put in place of the scanned one, though larger, is not what the index describes.
  if (idx->file != file.ID) return nullptr;
  if (file.Size < idx->size || file.Size > idx->size + kPageWindow) return nullptr;
  // Nor is one rewritten in place: while it has not grown its time tells, and the bytes before
  // the index's end must be those it was built from.
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (file.Size == idx->size && modifiedNs(st) != idx->modified) return nullptr;
  if (hashBefore(fd, idx->size) != idx->tailHash) return nullptr;
  return idx;
}

bool Indexed(const std::string& path) {
  auto f = sys::OpenRead(path);
  if (!f) return false;
  auto st = sys::StatFile(f->get(), path);
  return st && cachedIndex(path, f->get(), *st) != nullptr;
}

base::Result<std::shared_ptr<const Index>> BuildIndex(const std::string& path) {
  sys::Fd f = TRY(sys::OpenRead(path));
  auto idx = std::make_shared<Index>();
  auto st = TRY(sys::StatFile(f.get(), path));
  idx->file = st.ID;
  idx->size = st.Size;
  struct stat full;
  if (fstat(f.get(), &full) != 0) return std::unexpected(sys::ErrnoError("stat " + path, errno));
  idx->modified = modifiedNs(full);

  auto buf = std::make_unique_for_overwrite<char[]>(kIndexBuffer);
  char* const b = buf.get();
  size_t lo = 0, hi = 0;  // unconsumed bytes in b[lo, hi)
  int64_t base = 0;       // file offset of b[0]
  int64_t lineStart = 0;  // start of the line being read, for an unfinished last line

  // A line that does not fit what is left of the buffer arrives in pieces: its class is settled
  // by its first piece (which holds its head), "tool_result" is looked for in every piece and
  // across each seam. Only short unfinished lines move to the buffer's front.
  constexpr size_t kSeam = kToolResult.size() - 1;
  constexpr size_t kSlide = 64 << 10;
  static_assert(kSlide >= kClassifyBytes);
  bool inLong = false, longUser = false, longTool = false;
  int64_t longStart = 0;
  std::string seam;  // the last bytes of the pieces so far
  // The last bytes of the lines taken (kept), and of the pieces of a long line not yet ended
  // (pending), for the hash of the bytes before the index's end.
  std::string kept, pending;
  auto keepLast = [](std::string& into, std::string_view more) {
    if (more.size() >= kIndexCheck) {
      into.assign(more.substr(more.size() - kIndexCheck));
      return;
    }
    into.append(more);
    if (into.size() > kIndexCheck) into.erase(0, into.size() - kIndexCheck);
  };
  auto acrossSeam = [&](std::string_view next) {
    std::string joined = seam;
    joined.append(next.substr(0, kSeam));
    return contains(joined, kToolResult);
  };
  auto piece = [&](std::string_view p, int64_t at) {
    if (!inLong) {
      inLong = true;
      longStart = at;
      longUser = isUserLine(p);
      longTool = longUser && contains(p, kToolResult);
      seam.clear();
    } else if (longUser && !longTool) {
      longTool = contains(p, kToolResult) || acrossSeam(p);
    }
    seam.append(p.substr(p.size() - std::min(p.size(), kSeam)));
    if (seam.size() > kSeam) seam.erase(0, seam.size() - kSeam);
  };

  for (;;) {
    while (lo < hi) {
      const char* p = b + lo;
      const char* nl = static_cast<const char*>(memchr(p, '\n', hi - lo));
      if (!nl) break;
      std::string_view line(p, nl - p);
      if (inLong) {
        if (longUser) {
          idx->starts.push_back(longStart);
          idx->prompts.push_back(!(longTool || contains(line, kToolResult) || acrossSeam(line)));
        }
        inLong = false;
        keepLast(kept, pending);
        pending.clear();
      } else if (isUserLine(line)) {
        idx->starts.push_back(base + static_cast<int64_t>(lo));
        idx->prompts.push_back(!contains(line, kToolResult));
      }
      lo = static_cast<size_t>(nl - b) + 1;
      lineStart = base + static_cast<int64_t>(lo);
    }
    if (hi > lo && (inLong || hi - lo >= kSlide)) {
      keepLast(kept, std::string_view(b, lo));
      keepLast(pending, std::string_view(b + lo, hi - lo));
      piece(std::string_view(b + lo, hi - lo), base + static_cast<int64_t>(lo));
      base += static_cast<int64_t>(hi);
      lo = hi = 0;
    } else if (lo > 0) {
      keepLast(kept, std::string_view(b, lo));
      memmove(b, b + lo, hi - lo);
      hi -= lo;
      base += static_cast<int64_t>(lo);
      lo = 0;
    }
    // Only what the file held when the scan began: lines written since are not indexed.
    int64_t left = st.Size - (base + static_cast<int64_t>(hi));
    if (left <= 0) break;
    auto n = sys::Read(f.get(), b + hi, std::min<size_t>(kIndexBuffer - hi, left));
    if (!n) return std::unexpected(base::Wrapf(n.error(), "read {}: {}", path, n.error()));
    if (*n == 0) break;
    hi += *n;
  }
  // An unfinished last line is left out; the index covers the file up to its start.
  if (inLong || hi > lo) idx->size = lineStart;
  keepLast(kept, std::string_view(b, lo));
  idx->tailHash = base::Fnv1a64(kept);

  std::shared_ptr<const Index> done = std::move(idx);
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.byPath.insert_or_assign(path, done);
  return done;
}

}  // namespace velna::claude

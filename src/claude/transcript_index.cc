// Line classification, the index of user lines and its process-wide cache.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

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

}  // namespace

std::shared_ptr<const Index> cachedIndex(const std::string& path, const sys::FileStat& file) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.byPath.find(path);
  if (it == c.byPath.end()) return nullptr;
  const auto& idx = it->second;
  // A file put in place of the scanned one, though larger, is not what the index describes.
  if (idx->file != file.ID) return nullptr;
  if (idx->size <= file.Size && file.Size <= idx->size + kPageWindow) return idx;
  return nullptr;
}

bool Indexed(const std::string& path) {
  auto st = sys::StatPath(path);
  return st && cachedIndex(path, *st) != nullptr;
}

base::Result<std::shared_ptr<const Index>> BuildIndex(const std::string& path) {
  sys::Fd f = TRY(sys::OpenRead(path));
  auto idx = std::make_shared<Index>();
  auto st = TRY(sys::StatFile(f.get(), path));
  idx->file = st.ID;
  idx->size = st.Size;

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
      } else if (isUserLine(line)) {
        idx->starts.push_back(base + static_cast<int64_t>(lo));
        idx->prompts.push_back(!contains(line, kToolResult));
      }
      lo = static_cast<size_t>(nl - b) + 1;
      lineStart = base + static_cast<int64_t>(lo);
    }
    if (hi > lo && (inLong || hi - lo >= kSlide)) {
      piece(std::string_view(b + lo, hi - lo), base + static_cast<int64_t>(lo));
      base += static_cast<int64_t>(hi);
      lo = hi = 0;
    } else if (lo > 0) {
      memmove(b, b + lo, hi - lo);
      hi -= lo;
      base += static_cast<int64_t>(lo);
      lo = 0;
    }
    auto n = sys::Read(f.get(), b + hi, kIndexBuffer - hi);
    if (!n) return std::unexpected(base::Wrapf(n.error(), "read {}: {}", path, n.error()));
    if (*n == 0) break;
    hi += *n;
  }
  // An unfinished last line is left out; the index covers the file up to its start.
  if (inLong || hi > lo) idx->size = lineStart;

  std::shared_ptr<const Index> done = std::move(idx);
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.byPath.insert_or_assign(path, done);
  return done;
}

}  // namespace velna::claude

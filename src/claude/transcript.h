// Paging a Claude Code transcript (one JSON object per line, growing for the session's life): a
// page is a number of prompts back from a byte offset, bounded by a window; a process-wide index
// of user lines lets very large files be paged without reading them backwards; a tailer follows
// the file from the end of the last page. Lines are classified by raw byte searches; only the
// lines inside a page are decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "model/event.h"
#include "sys/files.h"

namespace velna::claude {

struct parser;

inline constexpr int kPagePrompts = 20;             // prompts per page by default
inline constexpr int64_t kPageWindow = 4 << 20;     // how far back a page reaches by itself
inline constexpr size_t kClassifyBytes = 4096;      // the head of a line the type test reads
inline constexpr int64_t kScanPiece = 256 << 10;    // backward reads of the page scan
inline constexpr int64_t kLineEndPiece = 64 << 10;  // backward reads finding a line end
inline constexpr size_t kParseBuffer = 64 << 10;    // buffered reads of the lines of a page
inline constexpr size_t kIndexBuffer = 1 << 20;     // buffered reads of the index scan
inline constexpr size_t kIndexCheck = 64 << 10;     // the bytes before an index's end it hashes

// A page: its events (Events), its byte range [Start, End), and the failure, if any. A read
// error while parsing comes with the events parsed before it.
struct TranscriptPage : agent::Page {
  int64_t End = 0;
  base::Error Err;
};

// The events of the page of n prompts (20 when n <= 0) that ends at or before byte offset
// before (the file's size when before is negative or beyond it). folder is the working folder
// of the page's parser.
TranscriptPage ReadPage(const std::string& path, const std::string& folder, int64_t before, int n);

// ReadPage, and the page's parser (none when the page failed) and the file it was read from.
struct ParsedPage {
  TranscriptPage Page;
  std::shared_ptr<parser> Parser;
  sys::FileID File;
};
ParsedPage readPage(const std::string& path, const std::string& folder, int64_t before, int n);

// Follows a transcript from a line end with the parser of the page before it, so the tail keeps
// that page's turns and block counts. Used by one caller at a time.
class Tailer {
 public:
  // file: the file the page was read from; another one at the path is a replacement.
  Tailer(std::string path, int64_t off, sys::FileID file, std::shared_ptr<parser> p)
      : path(std::move(path)), off(off), file(file), p(std::move(p)) {}

  struct Tail {
    std::vector<model::Event> Events;
    bool Ok = false;  // false: the file was cut or replaced, or can't be examined; reload
    base::Error Err;
  };
  // The events of the complete lines added since the last call; an unfinished last line waits.
  Tail Next();

  int64_t Offset() const { return off; }

 private:
  std::string path;
  int64_t off;
  sys::FileID file;
  std::shared_ptr<parser> p;
};

// The last page and a tailer from its end; no tailer when the page failed.
struct LastPage {
  TranscriptPage Page;
  std::optional<Tailer> Tail;
};
LastPage ReadLast(const std::string& path, const std::string& folder, int n);

// The user lines of a transcript up to size. Never changed once cached. What proves that the
// file still holds the bytes it describes: the file itself, its modification time while it has
// not grown, and a hash of the bytes before size (a file rewritten in place changes them).
struct Index {
  sys::FileID file;             // the file scanned: another one at the path is not indexed
  int64_t size = 0;             // the size when the scan began, or the start of an unfinished line
  std::vector<int64_t> starts;  // the start of every complete user line, ascending
  std::vector<bool> prompts;    // whether that user line is a prompt
  int64_t modified = 0;         // the modification time when the scan began, in nanoseconds
  uint64_t tailHash = 0;        // FNV-1a of the up to kIndexCheck bytes before size
};

// Scans the transcript once, caches the index under the path (replacing an older one) and
// gives it. A read error fails the build and caches nothing, so no index claims lines it missed.
base::Result<std::shared_ptr<const Index>> BuildIndex(const std::string& path);
// Whether the cache holds an index usable for the file now at the path.
bool Indexed(const std::string& path);
// The cached index of the path when it was built from the open file fd, whose size (file.Size)
// lies between its size and 4 MiB beyond, and the file still holds the bytes it was built from;
// else null.
std::shared_ptr<const Index> cachedIndex(const std::string& path, int fd,
                                         const sys::FileStat& file);

// The pieces, exposed for tests and the benchmark.

// A user line: its first 4096 bytes hold "type":"user" and not "isSidechain":true.
bool isUserLine(std::string_view line);
// A prompt: a user line with "tool_result" nowhere in it.
bool isPrompt(std::string_view line);

// The line end at or before offset: offset itself after a newline, else just after the last
// newline before it, 0 when there is none.
base::Result<int64_t> lineEnd(int fd, int64_t offset);
// The start of the page of n prompts that ends at end, found by reading backwards.
base::Result<int64_t> scanBack(int fd, int64_t end, int n);
// The same, from an index.
int64_t startBefore(const Index& index, int64_t end, int n);
// Calls fn with each non-empty line (without its newline) of [start, end), read through a 64 KiB
// buffer; a line of any length comes whole, the buffer grown once to hold it. The view is valid
// during the call. The end of the file ends it without error.
base::Error readLines(int fd, int64_t start, int64_t end,
                      const std::function<void(std::string_view)>& fn);
// Makes readLines fail with EIO for bytes at or beyond the offset (-1: never), as a failing disk
// would; only for tests.
void SetReadFaultForTest(int64_t offset);
// Decodes the lines of [start, end) and feeds them to the parser, appending its events.
base::Error parseRange(int fd, int64_t start, int64_t end, parser& p,
                       std::vector<model::Event>& events);

}  // namespace velna::claude

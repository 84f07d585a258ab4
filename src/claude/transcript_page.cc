// Pages of a transcript, parsed with a fresh transcript parser, and the tailer that follows the
// file from the end of the last page.
#include <errno.h>

#include "claude/parser.h"
#include "claude/transcript.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::claude {

namespace {

base::Error inFile(const std::string& path, base::Error err) {
  return base::Wrapf(err, "{}: {}", path, err);
}

// The session folder beside a transcript: its path less a final ".jsonl".
std::string sessionDirOf(std::string_view path) {
  constexpr std::string_view kExt = ".jsonl";
  if (path.ends_with(kExt)) path.remove_suffix(kExt.size());
  return std::string(path);
}

}  // namespace

base::Error parseRange(int fd, int64_t start, int64_t end, parser& p,
                       std::vector<model::Event>& events) {
  p.subagentLeft.reset();  // each read of a range has the whole allowance for sub-agents
  return readLines(fd, start, end, [&](std::string_view text) {
    auto l = decodeLine(text);
    if (!l) return;
    auto evs = p.feed(*l);
    events.insert(events.end(), std::make_move_iterator(evs.begin()),
                  std::make_move_iterator(evs.end()));
  });
}

ParsedPage readPage(const std::string& path, const std::string& folder, int64_t before, int n) {
  ParsedPage out;
  auto& page = out.Page;
  auto f = sys::OpenRead(path);
  if (!f) {
    page.Err = f.error();
    return out;
  }
  auto st = sys::StatFile(f->get(), path);
  if (!st) {
    page.Err = st.error();
    return out;
  }
  int64_t size = st->Size;
  if (before < 0 || before > size) before = size;
  if (n <= 0) n = kPagePrompts;

  auto end = lineEnd(f->get(), before);
  if (!end) {
    page.Err = inFile(path, end.error());
    return out;
  }
  int64_t start;
  if (auto idx = cachedIndex(path, f->get(), *st)) {
    start = startBefore(*idx, *end, n);
  } else {
    auto s = scanBack(f->get(), *end, n);
    if (!s) {
      page.Err = inFile(path, s.error());
      return out;
    }
    start = *s;
  }

  auto p = std::make_shared<parser>(newParser(folder));
  p->sessionDir = sessionDirOf(path);
  page.Start = start;
  page.End = *end;
  if (auto err = parseRange(f->get(), start, *end, *p, page.Events)) {
    page.Err = inFile(path, err);
    return out;
  }
  out.Parser = std::move(p);
  out.File = st->ID;
  return out;
}

TranscriptPage ReadPage(const std::string& path, const std::string& folder, int64_t before, int n) {
  return std::move(readPage(path, folder, before, n).Page);
}

LastPage ReadLast(const std::string& path, const std::string& folder, int n) {
  auto r = readPage(path, folder, -1, n);
  LastPage out{.Page = std::move(r.Page)};
  if (r.Parser) out.Tail.emplace(path, out.Page.End, r.File, std::move(r.Parser));
  return out;
}

Tailer::Tail Tailer::Next() {
  Tail t;
  auto f = sys::OpenRead(path);
  if (!f) {
    t.Err = f.error();
    return t;
  }
  auto st = sys::StatFile(f->get(), path);
  if (!st) {
    t.Err = st.error();
    return t;
  }
  // A file smaller than where we stand was cut; another file at the path replaced ours. Either
  // way the caller reloads.
  if (st->Size < off || st->ID != file) return t;
  t.Ok = true;
  auto end = lineEnd(f->get(), st->Size);
  if (!end) {
    t.Err = inFile(path, end.error());
    return t;
  }
  if (off < *end) {
    if (auto err = parseRange(f->get(), off, *end, *p, t.Events)) t.Err = inFile(path, err);
    off = *end;
  }
  return t;
}

}  // namespace velna::claude

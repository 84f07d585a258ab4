#include "claude/transcript.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "sys/fd.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::claude {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Transcript lines, each with its newline. The byte layout is what Claude Code writes: no blanks
// between keys and values.
std::string Prompt(std::string_view id, std::string_view text = "hello") {
  return fmt::format(R"({{"type":"user","uuid":"{}","message":{{"role":"user","content":"{}"}}}})"
                     "\n",
                     id, text);
}
std::string ToolResult(std::string_view id) {
  return fmt::format(
      R"({{"type":"user","uuid":"{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t-{}","content":"ok"}}]}}}})"
      "\n",
      id, id);
}
std::string Sidechain(std::string_view id) {
  return fmt::format(
      R"({{"isSidechain":true,"type":"user","uuid":"{}","message":{{"role":"user","content":"side"}}}})"
      "\n",
      id);
}
// An assistant line of exactly size bytes (at least 100), newline included.
std::string Assistant(std::string_view id, size_t size) {
  std::string head = fmt::format(
      R"({{"type":"assistant","uuid":"{}","message":{{"id":"m-{}","role":"assistant","content":[{{"type":"text","text":")",
      id, id);
  std::string tail = "\"}]}}\n";
  size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 1;
  return head + std::string(pad, 'x') + tail;
}

// Appends assistant lines until s is exactly target bytes long.
void FillTo(std::string& s, int64_t target) {
  constexpr int64_t kLine = 8 << 10;
  int k = 0;
  while (static_cast<int64_t>(s.size()) < target) {
    int64_t left = target - static_cast<int64_t>(s.size());
    int64_t size = left >= kLine + 200 ? kLine : left;
    ASSERT_GE(size, 100) << "no room for a filler line";
    s += Assistant(fmt::format("f{}-{}", s.size(), k++), static_cast<size_t>(size));
  }
  ASSERT_EQ(static_cast<int64_t>(s.size()), target);
}

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CACHE_HOME", sys::Join({dir_, "cache"}).c_str(), 1); }

  std::string Write(std::string_view name, std::string_view data) {
    std::string path = sys::Join({dir_, name});
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }
  void Append(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
  }
  static sys::Fd Open(const std::string& path) {
    auto f = sys::OpenRead(path);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : sys::Fd();
  }

  velna::testing::TempHome home_{"velna-transcript"};
  std::string dir_ = home_.Path();
};

// The user entries' ids of a page's events, in order.
std::vector<std::string> UserIDs(const std::vector<model::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) {
    if (e.Kind == model::kind::User && e.Entry) ids.push_back(e.Entry->ID);
  }
  return ids;
}

// What the classes mean, spelled out once over the whole line; the scans must agree with it
// however they cut the file into pieces.
struct refLine {
  int64_t s, e;  // [s, e) without the newline
  bool user, prompt;
};
std::vector<refLine> RefLines(std::string_view data) {
  std::vector<refLine> out;
  size_t s = 0;
  for (size_t nl; (nl = data.find('\n', s)) != std::string_view::npos; s = nl + 1) {
    std::string_view l = data.substr(s, nl - s);
    bool user = l.substr(0, 4096).find(R"("type":"user")") != std::string_view::npos &&
                l.substr(0, 4096).find(R"("isSidechain":true)") == std::string_view::npos;
    out.push_back({static_cast<int64_t>(s), static_cast<int64_t>(nl), user,
                   user && l.find(R"("tool_result")") == std::string_view::npos});
  }
  return out;
}
// The backward scan: a line is settled with the 256 KiB piece that holds its first byte, and
// after each piece that begins more than 4 MiB back, a known user line in the window wins.
int64_t RefScan(const std::vector<refLine>& lines, int64_t end, int n) {
  if (end == 0) return 0;
  int64_t earliest = -1;
  int count = 0;
  int64_t piece = 0, last = (end - 1) / kScanPiece;
  auto piecesBefore = [&](int64_t in) -> std::optional<int64_t> {
    for (; piece < in; ++piece) {
      int64_t ps = std::max<int64_t>(0, end - (piece + 1) * kScanPiece);
      if (end - ps > kPageWindow && earliest >= 0) return earliest;
    }
    return std::nullopt;
  };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->e >= end) continue;
    int64_t s = it->s;
    if (auto start = piecesBefore((end - s - 1) / kScanPiece)) return *start;
    if (!it->user) continue;
    bool within = end - s <= kPageWindow;
    if (within) earliest = s;
    if (it->prompt && ++count == n) return s;
    if (!within && earliest >= 0) return earliest;
  }
  return piecesBefore(last + 1).value_or(0);
}

TEST(Classify, UserLinesAndPrompts) {
  std::string far(5000, 'x');
  struct {
    std::string name, line;
    bool user, prompt;
  } cases[] = {
      {"prompt", Prompt("a"), true, true},
      {"tool result", ToolResult("a"), true, false},
      {"sidechain", Sidechain("a"), false, false},
      {"assistant", Assistant("a", 300), false, false},
      {"sidechain mark beyond the head",
       R"({"type":"user","pad":")" + far + R"(","isSidechain":true})", true, true},
      {"type beyond the head", R"({"pad":")" + far + R"(","type":"user"})", false, false},
      {"tool result beyond the head", R"({"type":"user","pad":")" + far + R"(","x":"tool_result"})",
       true, false},
      {"spaced keys are not the raw pattern", R"({"type": "user"})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUserLine(c.line), c.user) << c.name;
    EXPECT_EQ(isPrompt(c.line), c.prompt) << c.name;
  }
}

TEST_F(TranscriptTest, LineEnd) {
  std::string longLine(200 << 10, 'y');  // spans several backward reads
  std::string data = "a\nbb\n" + longLine + "\nccc";
  auto path = Write("t.jsonl", data);
  auto f = Open(path);
  int64_t longStart = 5, longEnd = 5 + static_cast<int64_t>(longLine.size()) + 1;
  struct {
    int64_t offset, want;
  } cases[] = {{0, 0},
               {1, 0},
               {2, 2},
               {3, 2},
               {5, 5},
               {longStart + 1, 5},
               {longEnd - 1, 5},
               {longEnd, longEnd},
               {longEnd + 2, longEnd},
               {static_cast<int64_t>(data.size()), longEnd}};
  for (const auto& c : cases) {
    auto got = lineEnd(f.get(), c.offset);
    ASSERT_TRUE(got.has_value()) << c.offset;
    EXPECT_EQ(*got, c.want) << "offset " << c.offset;
  }
  auto none = Write("none.jsonl", std::string(100 << 10, 'z'));
  auto g = Open(none);
  EXPECT_EQ(lineEnd(g.get(), 100 << 10).value_or(-1), 0);
}

TEST_F(TranscriptTest, ReadLinesGivesWholeLinesAndSkipsEmptyOnes) {
  std::string big(300 << 10, 'b');  // longer than the buffer
  std::string data = "one\n\n" + big + "\ntwo\nthree";
  auto path = Write("t.jsonl", data);
  auto f = Open(path);
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) { got.emplace_back(l); };
  EXPECT_FALSE(readLines(f.get(), 0, static_cast<int64_t>(data.size()) - 5, collect));
  EXPECT_THAT(got, ::testing::ElementsAre("one", big, "two"));
  got.clear();
  // A range past the end of the file ends without error; a last piece without newline counts.
  EXPECT_FALSE(readLines(f.get(), 4, 1 << 30, collect));
  EXPECT_THAT(got, ::testing::ElementsAre(big, "two", "three"));
  got.clear();
  // Long lines one after another, each longer than the last; the last one unfinished.
  std::string longer(500 << 10, 'l'), last(700 << 10, 'z');
  data = big + "\n" + longer + "\n" + last;
  auto g = Open(Write("long.jsonl", data));
  EXPECT_FALSE(readLines(g.get(), 0, static_cast<int64_t>(data.size()), collect));
  EXPECT_THAT(got, ::testing::ElementsAre(big, longer, last));
  got.clear();
  // A range far past the end: the unfinished long line is read as far as the file goes.
  EXPECT_FALSE(readLines(g.get(), static_cast<int64_t>(big.size() + 1), int64_t{1} << 40, collect));
  EXPECT_THAT(got, ::testing::ElementsAre(longer, last));
}

TEST_F(TranscriptTest, FewerPromptsThanAskedStartAtZero) {
  std::string data = Assistant("a0", 200) + Prompt("p1") + Assistant("a1", 300) + Prompt("p2") +
                     Assistant("a2", 300);
  auto path = Write("t.jsonl", data);
  auto f = Open(path);
  int64_t end = static_cast<int64_t>(data.size());
  EXPECT_EQ(scanBack(f.get(), end, 20).value_or(-1), 0);
  auto idx = BuildIndex(path);
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(startBefore(**idx, end, 20), 0);
  // Two prompts back is the first prompt's line.
  int64_t p1 = 200;
  EXPECT_EQ(scanBack(f.get(), end, 2).value_or(-1), p1);
  EXPECT_EQ(startBefore(**idx, end, 2), p1);
}

TEST_F(TranscriptTest, IndexRecordsCompleteUserLines) {
  std::string far(5000, 'x');
  std::string sideLate = R"({"type":"user","pad":")" + far +
                         R"(","isSidechain":true})"
                         "\n";
  std::string data = Prompt("p1") + ToolResult("r1") + Sidechain("s1") + sideLate +
                     Assistant("a1", 500) + Prompt("p2");
  std::string path = Write("t.jsonl", data + R"({"type":"user","uuid":"half)");
  auto idx = BuildIndex(path);
  ASSERT_TRUE(idx.has_value());
  int64_t p1 = 0, r1 = static_cast<int64_t>(Prompt("p1").size());
  int64_t late = r1 + static_cast<int64_t>(ToolResult("r1").size() + Sidechain("s1").size());
  int64_t p2 = static_cast<int64_t>(data.size() - Prompt("p2").size());
  EXPECT_THAT((*idx)->starts, ::testing::ElementsAre(p1, r1, late, p2));
  EXPECT_THAT((*idx)->prompts, ::testing::ElementsAre(true, false, true, true));
  // The unfinished last line is left for a later build.
  EXPECT_EQ((*idx)->size, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(BuildIndex(sys::Join({dir_, "missing.jsonl"})).has_value());
}

// Random files with long lines cut across every kind of piece boundary: the backward scan and
// the index classify exactly as the whole-line definition does, at every end and count.
TEST_F(TranscriptTest, ScansAgreeWithTheLineDefinition) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string data;
  int id = 0;
  while (data.size() < static_cast<size_t>(12 * kMiB)) {
    int r = pick(0, 99);
    std::string name = fmt::format("l{}", id++);
    if (r < 2) {
      // A long user line whose tool_result, if any, lies far from its head and may straddle a
      // 256 KiB or 1 MiB seam.
      size_t len = static_cast<size_t>(pick(300 << 10, 1600 << 10));
      std::string l = R"({"type":"user","uuid":")" + name + R"(","pad":")";
      l += std::string(len, 'q');
      if (pick(0, 1)) l += R"(","k":"tool_result)";
      data += l + "\"}\n";
    } else if (r < 5) {
      data += Prompt(name);
    } else if (r < 7) {
      data += ToolResult(name);
    } else if (r < 8) {
      data += Sidechain(name);
    } else if (r < 9) {
      data += R"({"pad":")" + std::string(static_cast<size_t>(pick(4000, 4200)), 'p') +
              R"(","type":"user"})"
              "\n";
    } else {
      data += Assistant(name, static_cast<size_t>(pick(100, r < 12 ? 400 << 10 : 20 << 10)));
    }
  }
  auto path = Write("t.jsonl", data);
  auto lines = RefLines(data);

  auto idx = BuildIndex(path);
  ASSERT_TRUE(idx.has_value());
  std::vector<int64_t> starts;
  std::vector<bool> prompts;
  for (const auto& l : lines) {
    if (l.user) starts.push_back(l.s), prompts.push_back(l.prompt);
  }
  EXPECT_EQ((*idx)->starts, starts);
  EXPECT_EQ((*idx)->prompts, prompts);

  auto f = Open(path);
  for (int i = 0; i < 24; i++) {
    int64_t end =
        i == 0 ? static_cast<int64_t>(data.size()) : lines[pick(0, lines.size() - 1)].e + 1;
    for (int n : {1, 3, 20}) {
      auto got = scanBack(f.get(), end, n);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, RefScan(lines, end, n)) << "end " << end << " n " << n;
    }
  }
}

// A "tool_result" cut in two by the seams of both scans (the index's 1 MiB reads from the file's
// start, the backward scan's 256 KiB reads from the end) still makes its line no prompt.
TEST_F(TranscriptTest, ToolResultAcrossPieceSeams) {
  std::string p0 = Prompt("p0");
  // The long line's length, and where in it a seam of both scans lies.
  const size_t total = (1536 << 10) - p0.size(), cut = (1 << 20) - p0.size();
  std::string line = R"({"type":"user","uuid":"big","pad":")";
  std::string needle = R"(","k":"tool_result")";
  line += std::string(cut - 5 - (needle.size() - 13) - line.size(), 'q') + needle + R"(,"z":")";
  line += std::string(total - line.size() - 3, 'q') + "\"}\n";
  ASSERT_EQ(line.size(), total);
  ASSERT_EQ(line.find(R"("tool_result")"), cut - 5);
  auto path = Write("t.jsonl", p0 + line);
  int64_t end = static_cast<int64_t>(p0.size() + total);
  ASSERT_EQ((end - static_cast<int64_t>(p0.size() + cut)) % kScanPiece, 0);

  auto idx = BuildIndex(path);
  ASSERT_TRUE(idx.has_value());
  EXPECT_THAT((*idx)->prompts, ::testing::ElementsAre(true, false));
  auto f = Open(path);
  EXPECT_EQ(scanBack(f.get(), end, 1).value_or(-1), 0);
}

// Bytes this process has read so far, whatever read them.
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return -1;
}

// Ten MiB files, built around the 4 MiB window.
TEST_F(TranscriptTest, WindowWithAndWithoutIndex) {
  const int64_t size = 10 * kMiB, windowStart = size - kPageWindow;

  // The last 4 MiB hold user lines but fewer than n - 1 prompts: the page starts at the earliest
  // of them, and the scan stops one piece past the window.
  {
    std::string d;
    for (int i = 0; i < 30; i++) d += Prompt(fmt::format("old{}", i));
    FillTo(d, windowStart + 100 * 1024);
    int64_t earliest = static_cast<int64_t>(d.size());
    d += ToolResult("r1");
    FillTo(d, size - 2 * kMiB);
    d += Prompt("n1");
    FillTo(d, size - kMiB);
    d += Prompt("n2");
    FillTo(d, size);
    auto path = Write("a.jsonl", d);
    auto f = Open(path);
    int64_t before = BytesRead();
    EXPECT_EQ(scanBack(f.get(), size, 20).value_or(-1), earliest);
    EXPECT_LE(BytesRead() - before, kPageWindow + 2 * kScanPiece);
    auto idx = BuildIndex(path);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(startBefore(**idx, size, 20), earliest);
  }

  // The last 4 MiB hold no user line: back to the n-th prompt, or to 0.
  for (int prompts : {30, 5}) {
    std::string d;
    std::vector<int64_t> at;
    for (int i = 0; i < prompts; i++) {
      at.push_back(static_cast<int64_t>(d.size()));
      d += Prompt(fmt::format("old{}", i));
      FillTo(d, static_cast<int64_t>(d.size()) + 1000);
    }
    FillTo(d, size);
    auto path = Write(fmt::format("b{}.jsonl", prompts), d);
    int64_t want = prompts >= 20 ? at[prompts - 20] : 0;
    auto f = Open(path);
    EXPECT_EQ(scanBack(f.get(), size, 20).value_or(-1), want) << prompts;
    auto idx = BuildIndex(path);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(startBefore(**idx, size, 20), want) << prompts;
  }

  // The one difference: the 20th prompt back is the first user line beyond the window. The scan
  // counts it before testing the window, also when it begins right at a piece's start; the index
  // tests the window first.
  for (int64_t twentieth : {windowStart - 1000, size - 17 * kScanPiece}) {
    std::string d;
    for (int i = 0; i < 5; i++) d += Prompt(fmt::format("old{}", i));
    FillTo(d, twentieth);
    d += Prompt("p20");
    for (int k = 0; k < 19; k++) {
      FillTo(d, windowStart + k * 200 * 1024);
      d += Prompt(fmt::format("p{}", 19 - k));
    }
    FillTo(d, size);
    auto path = Write("c.jsonl", d);
    auto f = Open(path);
    EXPECT_EQ(scanBack(f.get(), size, 20).value_or(-1), twentieth);
    auto idx = BuildIndex(path);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(startBefore(**idx, size, 20), windowStart);
  }

  // Just over the window, the scan's last piece reaches the file's start: after the first line
  // (no user line) is taken, the window still decides.
  {
    const int64_t small = kPageWindow + 100 * 1024;
    std::string d = Assistant("a0", 150 * 1024);
    int64_t earliest = static_cast<int64_t>(d.size());
    d += Prompt("p1");
    FillTo(d, small);
    auto f = Open(Write("d.jsonl", d));
    EXPECT_EQ(scanBack(f.get(), small, 20).value_or(-1), earliest);
  }
}

TEST_F(TranscriptTest, IndexServesGrowthUpToTheWindow) {
  std::string d = Prompt("p1") + Assistant("a1", 1000) + Prompt("p2") + Assistant("a2", 1000);
  auto path = Write("t.jsonl", d);
  auto idx = BuildIndex(path);
  ASSERT_TRUE(idx.has_value());
  const int64_t built = static_cast<int64_t>(d.size());
  const sys::FileID file = sys::StatPath(path).value().ID;
  auto sized = [&](int64_t size) { return sys::FileStat{.Size = size, .ID = file}; };
  auto f = Open(path);
  EXPECT_TRUE(Indexed(path));
  EXPECT_EQ(cachedIndex(path, f.get(), sized(built)), *idx);
  EXPECT_EQ(cachedIndex(path, f.get(), sized(built + kPageWindow)), *idx);
  EXPECT_EQ(cachedIndex(path, f.get(), sized(built + kPageWindow + 1)), nullptr);
  EXPECT_EQ(cachedIndex(path, f.get(), sized(built - 1)), nullptr);
  EXPECT_EQ(cachedIndex(sys::Join({dir_, "other.jsonl"}), f.get(), sized(built)), nullptr);

  std::string grown = d;
  FillTo(grown, built + kPageWindow);
  Write("t.jsonl", grown);
  EXPECT_TRUE(Indexed(path));
  Append(path, "\n");
  EXPECT_FALSE(Indexed(path));
  Write("t.jsonl", d.substr(0, d.size() - 1));
  EXPECT_FALSE(Indexed(path));
  // A new build replaces the old one whole.
  ASSERT_TRUE(BuildIndex(path).has_value());
  EXPECT_TRUE(Indexed(path));
  EXPECT_NE(cachedIndex(path, Open(path).get(), sized(built - 1)), *idx);
}

// A file rewritten in place (the same file, a little larger) is not paged from its old index:
// the bytes before the index's end are not the ones it was built from.
TEST_F(TranscriptTest, FilesRewrittenInPlaceAreNotServedFromTheOldIndex) {
  std::string old, rewritten;
  for (int i = 0; i < 30; i++) old += Prompt(fmt::format("a{}", i));
  for (int i = 0; i < 60; i++) rewritten += Prompt(fmt::format("b{}", i));
  ASSERT_GT(rewritten.size(), old.size());
  auto path = Write("t.jsonl", old);
  ASSERT_TRUE(BuildIndex(path).has_value());
  EXPECT_TRUE(Indexed(path));
  const sys::FileID file = sys::StatPath(path).value().ID;
  Write("t.jsonl", rewritten);
  ASSERT_EQ(sys::StatPath(path).value().ID, file);
  EXPECT_FALSE(Indexed(path));
  auto page = ReadPage(path, dir_, -1, 20);
  ASSERT_FALSE(page.Err);
  std::vector<std::string> want;
  for (int i = 40; i < 60; i++) want.push_back(fmt::format("b{}", i));
  EXPECT_EQ(UserIDs(page.Events), want);

  // Grown by appending, it is served again; written anew at the same size, with other bytes
  // before the index's end, it is not.
  ASSERT_TRUE(BuildIndex(path).has_value());
  Append(path, Prompt("c"));
  EXPECT_TRUE(Indexed(path));
  std::string same = rewritten + Prompt("c");
  same[rewritten.size() - 20] ^= 1;
  Write("t.jsonl", same);
  EXPECT_FALSE(Indexed(path));
}

// Moves a new file with the data into place, as a copy or an editor does: the path then names
// another file.
void Replace(const std::string& path, std::string_view data) {
  std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << data;
  ASSERT_FALSE(sys::Rename(tmp, path));
}

TEST_F(TranscriptTest, ReplacedFilesAreNotServedFromTheOldIndexOrTail) {
  std::string old, bigger;
  for (int i = 0; i < 30; i++) {
    old += Prompt(fmt::format("a{}", i));
    bigger += Prompt(fmt::format("b{}", i), std::string(40, 'x'));
  }
  auto path = Write("t.jsonl", old);
  ASSERT_TRUE(BuildIndex(path).has_value());
  auto last = ReadLast(path, dir_, 0);
  ASSERT_TRUE(last.Tail.has_value());

  Replace(path, bigger);
  EXPECT_FALSE(Indexed(path));
  auto page = ReadPage(path, dir_, -1, 20);
  ASSERT_FALSE(page.Err);
  std::vector<std::string> want;
  for (int i = 10; i < 30; i++) want.push_back(fmt::format("b{}", i));
  EXPECT_EQ(UserIDs(page.Events), want);

  auto t = last.Tail->Next();
  EXPECT_FALSE(t.Ok) << "a replaced file is reloaded, not read on from the old offset";
  EXPECT_FALSE(t.Err);
  EXPECT_TRUE(t.Events.empty());
}

// The kinds and entry ids of a page's events, as "kind:id".
std::vector<std::string> Shown(const std::vector<model::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Kind + ":" + (e.Entry ? e.Entry->ID : e.ID));
  return out;
}

TEST_F(TranscriptTest, PageBounds) {
  std::string p1 = Prompt("p1"), a1 = Assistant("a1", 300), p2 = Prompt("p2"),
              a2 = Assistant("a2", 300);
  std::string whole = p1 + a1 + p2 + a2;
  auto path = Write("t.jsonl", whole + R"({"type":"user","uuid":"half)");
  const int64_t last = static_cast<int64_t>(whole.size());
  const int64_t p2At = static_cast<int64_t>((p1 + a1).size());
  struct {
    std::string name;
    int64_t before;
    int n;
    int64_t start, end;
    std::vector<std::string> shown;
  } cases[] = {
      {"last page", -1, 0, 0, last, {"user:p1", "block:m-a1:0", "user:p2", "block:m-a2:0"}},
      {"beyond the size",
       last + 1000,
       20,
       0,
       last,
       {"user:p1", "block:m-a1:0", "user:p2", "block:m-a2:0"}},
      {"one prompt", -1, 1, p2At, last, {"user:p2", "block:m-a2:0"}},
      {"inside a line", p2At + 5, 0, 0, p2At, {"user:p1", "block:m-a1:0"}},
      {"at a line end", p2At, 0, 0, p2At, {"user:p1", "block:m-a1:0"}},
      {"inside the first line", 3, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto page = ReadPage(path, dir_, c.before, c.n);
    ASSERT_FALSE(page.Err) << c.name << ": " << page.Err.Text();
    EXPECT_EQ(page.Start, c.start) << c.name;
    EXPECT_EQ(page.End, c.end) << c.name;
    EXPECT_EQ(Shown(page.Events), c.shown) << c.name;
  }

  auto none = Write("none.jsonl", R"({"type":"user","uuid":"x","message":{"content":"hi"}})");
  auto page = ReadPage(none, dir_, -1, 0);
  EXPECT_FALSE(page.Err);
  EXPECT_EQ(page.Start, 0);
  EXPECT_EQ(page.End, 0);
  EXPECT_TRUE(page.Events.empty());

  // A read that fails while parsing leaves no parser to go on with, and no tail.
  SetReadFaultForTest(p2At);
  auto failed = readPage(path, dir_, -1, 0);
  auto failedLast = ReadLast(path, dir_, 0);
  SetReadFaultForTest(-1);
  EXPECT_TRUE(failed.Page.Err.Text().starts_with(path + ": read: ")) << failed.Page.Err.Text();
  EXPECT_EQ(failed.Parser, nullptr);
  EXPECT_FALSE(failedLast.Tail.has_value());

  auto missing = ReadLast(sys::Join({dir_, "missing.jsonl"}), dir_, 0);
  EXPECT_TRUE(base::Is(missing.Page.Err, base::ErrNotExist)) << missing.Page.Err.Text();
  EXPECT_FALSE(missing.Tail.has_value());
}

TEST_F(TranscriptTest, ToolResultsAndSidechainsInPages) {
  std::string far(5000, 'x');
  // A main-conversation prompt whose sidechain mark lies beyond the classification head: it
  // counts as a prompt, though the parser then passes over the line for its mark.
  std::string late = R"({"type":"user","uuid":"late","message":{"content":"hi"},"pad":")" + far +
                     R"(","isSidechain":true})"
                     "\n";
  std::string head = Prompt("p1") + Assistant("a1", 200) + ToolResult("r1") + Assistant("a2", 200) +
                     Sidechain("s1");
  std::string data = head + late + Assistant("a3", 200) + "not json\n";
  auto path = Write("t.jsonl", data);
  const int64_t lateAt = static_cast<int64_t>(head.size());

  auto one = ReadPage(path, dir_, -1, 1);
  ASSERT_FALSE(one.Err) << one.Err.Text();
  EXPECT_EQ(one.Start, lateAt);
  EXPECT_EQ(Shown(one.Events), (std::vector<std::string>{"block:m-a3:0"}));

  auto two = ReadPage(path, dir_, -1, 2);
  ASSERT_FALSE(two.Err) << two.Err.Text();
  EXPECT_EQ(two.Start, 0);
  EXPECT_EQ(UserIDs(two.Events), (std::vector<std::string>{"p1"}));
}

// Prompts written after the index was built are not counted: the page holds the new lines and
// n indexed prompts. The same file without an index counts them.
TEST_F(TranscriptTest, IndexedPageAfterGrowth) {
  std::string d;
  std::vector<int64_t> at;
  for (int i = 1; i <= 5; i++) {
    at.push_back(static_cast<int64_t>(d.size()));
    d += Prompt(fmt::format("p{}", i)) + Assistant(fmt::format("a{}", i), 500);
  }
  auto path = Write("t.jsonl", d);
  ASSERT_TRUE(BuildIndex(path).has_value());
  std::string more = Prompt("p6") + Assistant("a6", 500) + Prompt("p7") + Assistant("a7", 500);
  Append(path, more);
  auto plain = Write("plain.jsonl", d + more);
  ASSERT_TRUE(Indexed(path));
  ASSERT_FALSE(Indexed(plain));

  auto indexed = ReadPage(path, dir_, -1, 2);
  ASSERT_FALSE(indexed.Err);
  EXPECT_EQ(indexed.Start, at[3]);
  EXPECT_EQ(UserIDs(indexed.Events), (std::vector<std::string>{"p4", "p5", "p6", "p7"}));
  auto scanned = ReadPage(plain, dir_, -1, 2);
  ASSERT_FALSE(scanned.Err);
  EXPECT_EQ(UserIDs(scanned.Events), (std::vector<std::string>{"p6", "p7"}));
}

TEST_F(TranscriptTest, TailerFollowsCompleteLines) {
  std::string page = Prompt("p1") + Assistant("a1", 300);
  auto path = Write("t.jsonl", page);
  auto last = ReadLast(path, dir_, 0);
  ASSERT_FALSE(last.Page.Err);
  ASSERT_TRUE(last.Tail.has_value());
  auto& tail = *last.Tail;
  EXPECT_EQ(tail.Offset(), static_cast<int64_t>(page.size()));

  auto t = tail.Next();
  EXPECT_TRUE(t.Ok);
  EXPECT_FALSE(t.Err);
  EXPECT_TRUE(t.Events.empty());

  // Half a line gives nothing until it is complete; the tail keeps the page's turn.
  std::string a2 = Assistant("a2", 300);
  Append(path, a2.substr(0, 100));
  t = tail.Next();
  EXPECT_TRUE(t.Ok);
  EXPECT_TRUE(t.Events.empty());
  EXPECT_EQ(tail.Offset(), static_cast<int64_t>(page.size()));
  Append(path, a2.substr(100));
  t = tail.Next();
  EXPECT_TRUE(t.Ok);
  EXPECT_FALSE(t.Err);
  ASSERT_EQ(Shown(t.Events), (std::vector<std::string>{"block:m-a2:0"}));
  EXPECT_EQ(t.Events[0].Entry->Turn, "p1");
  EXPECT_EQ(tail.Offset(), static_cast<int64_t>((page + a2).size()));

  // A file cut below the offset asks for a reload, without an error.
  Write("t.jsonl", page);
  t = tail.Next();
  EXPECT_FALSE(t.Ok);
  EXPECT_FALSE(t.Err);
  EXPECT_TRUE(t.Events.empty());

  std::filesystem::remove(path);
  t = tail.Next();
  EXPECT_FALSE(t.Ok);
  EXPECT_TRUE(base::Is(t.Err, base::ErrNotExist));
}

}  // namespace
}  // namespace velna::claude

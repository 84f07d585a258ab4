#include "model/trimmed_log.h"

#include <gtest/gtest.h>

#include <string>

namespace velna::model {
namespace {

struct entry {
  int64_t n;
  std::string k;
  std::string_view kind() const { return k; }
  int64_t seq() const { return n; }
};

std::vector<int64_t> seqs(const std::vector<entry>& es) {
  std::vector<int64_t> out;
  for (const auto& e : es) out.push_back(e.n);
  return out;
}

TEST(TrimmedLog, TheOlderHalfsDeltasGoFirstThenTheOldest) {
  TrimmedLog<entry> log(10);
  const char* kinds[] = {"delta", "note", "delta", "note", "delta", "note",
                         "note",  "note", "note",  "note", "note"};
  int64_t seq = 0;
  for (const char* kind : kinds) log.push({++seq, kind});
  // The eleventh entry passes the limit: the deltas of the older half go.
  EXPECT_EQ(seqs(log.copy()), (std::vector<int64_t>{2, 4, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(seqs(log.from(5)), (std::vector<int64_t>{6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(seqs(log.from(1)), seqs(log.copy()));
  EXPECT_TRUE(log.from(12).empty());
  for (int i = 0; i < 5; ++i) log.push({++seq, "note"});
  EXPECT_EQ(log.size(), 10u);
  EXPECT_EQ(log.copy().front().n, 7);
  // Deltas in the newer half stay; a lookup finds them among the rest.
  log.push({++seq, "delta"});
  EXPECT_EQ(seqs(log.from(17)), (std::vector<int64_t>{17}));
  log.clear();
  EXPECT_EQ(log.size(), 0u);
}

TEST(TrimmedLog, AnAssignedLogIsTrimmedOnceWhole) {
  // Fifteen entries, every other one a delta, trimmed as one: the deltas among the first seven
  // go, then the oldest left.
  std::vector<entry> all;
  for (int64_t i = 1; i <= 15; ++i) all.push_back({i, i % 2 ? "delta" : "note"});
  TrimmedLog<entry> log(10);
  log.push({0, "note"});
  log.assign(all);
  EXPECT_EQ(seqs(log.copy()), (std::vector<int64_t>{4, 6, 8, 9, 10, 11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace velna::model

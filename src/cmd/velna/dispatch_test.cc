#include <gtest/gtest.h>

#include "cmd/velna/usage.h"
#include "sys/files.h"

namespace velna::cmd {
namespace {

TEST(Usage, MatchesTheGoldenText) {
  auto golden = sys::ReadFile(VELNA_TESTDATA "/usage.txt");
  ASSERT_TRUE(golden) << golden.error().Text();
  std::string want = *golden;
  want.replace(want.find("{update-url}"), 12, VELNA_UPDATE_BASE_URL);
  EXPECT_EQ(usageText(), want);
}

}  // namespace
}  // namespace velna::cmd

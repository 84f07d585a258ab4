#include <gtest/gtest.h>

#include "cmd/velna/tabwriter.h"
#include "cmd/velna/usage.h"
#include "json/indent.h"
#include "selfupdate/update.h"
#include "sys/files.h"

namespace velna::cmd {
namespace {

TEST(Usage, MatchesTheGoldenText) {
  auto golden = sys::ReadFile(VELNA_TESTDATA "/usage.txt");
  ASSERT_TRUE(golden) << golden.error().Text();
  std::string want = *golden;
  want.replace(want.find("{update-url}"), 12, selfupdate::defaultUpdateURL());
  EXPECT_EQ(usageText(), want);
}

TEST(Usage, AppSectionEndsTheText) {
  const std::string& app = appHelpText();
  ASSERT_TRUE(app.starts_with("\nHanding work to the Velna app"));
  EXPECT_TRUE(usageText().ends_with(app));
}

TEST(TabWriter, AlignsEachTableByItself) {
  TabWriter tw;
  tw.Write("\nTHREAD\tSTATE\tAGENT\tDIR\n");
  tw.Write("a1\tidle\tclaude\t/x\n");
  tw.Write("long-id\tworking (waiting for you: ok?)\tfake\t/y\n");
  tw.Write("\nTERMINAL\tCOMMAND\tDIR\n");
  tw.Write("t1\tbash -l\t/\n");
  tw.Write("é\tx\t/z\n");
  EXPECT_EQ(tw.Flush(),
            "\n"
            "THREAD   STATE                           AGENT   DIR\n"
            "a1       idle                            claude  /x\n"
            "long-id  working (waiting for you: ok?)  fake    /y\n"
            "\n"
            "TERMINAL  COMMAND  DIR\n"
            "t1        bash -l  /\n"
            "é         x        /z\n");
  EXPECT_EQ(tw.Flush(), "");

  // Lines with fewer cells end the columns they lack.
  tw.Write("a\tb\tc\nlonger\td\nx\ty\tz\n");
  EXPECT_EQ(tw.Flush(), "a       b  c\nlonger  d\nx       y  z\n");
}

TEST(Indent, AsGoIndents) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"null", "null"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {R"({"a":[1,{"b":"x,y:{"}],"c":{}})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{\"\n    }\n  ],\n  \"c\": {}\n}"},
      {R"(["q\"]"])", "[\n  \"q\\\"]\"\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Indent(c.in, "  "), c.want) << c.in;
}

}  // namespace
}  // namespace velna::cmd

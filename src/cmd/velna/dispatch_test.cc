/*
 * Checks the help surfaces against each other and against fixed text: the usage text against a
 * golden file with the update feed filled in, the manual page against every command and flag the
 * usage names, the tab writer's per-table alignment, and JSON indenting. The manual check reads
 * commands and flags from the usage lines, adds the self-update's own flags from its help output,
 * and then looks up each one in the manual's text with roff markup removed.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "cmd/velna/tabwriter.h"
#include "cmd/velna/usage.h"
#include "json/indent.h"
#include "selfupdate/command.h"
#include "selfupdate/update.h"
#include "sys/files.h"

namespace velna::cmd {
namespace {

TEST(Usage, MatchesTheGoldenText) {
  auto golden = sys::ReadFile(VELNA_TESTDATA "/usage.txt");
  ASSERT_TRUE(golden) << golden.error().Text();
  std::string want = *golden;
  // The placeholder "{update-url}" is 12 characters long, so only the placeholder is replaced by
  // the default feed address.
  want.replace(want.find("{update-url}"), 12, selfupdate::defaultUpdateURL());
  EXPECT_EQ(usageText(), want);
}

TEST(Usage, AppSectionEndsTheText) {
  const std::string& app = appHelpText();
  ASSERT_TRUE(app.starts_with("\nHanding work to the Velna app"));
  EXPECT_TRUE(usageText().ends_with(app));
}

// The manual page as its reader sees the words: roff's escaped dashes and font changes taken out.
std::string manualText() {
  // A manual that can't be read becomes empty text, which the assertion in the manual test then
  // reports.
  std::string page = sys::ReadFile(VELNA_MANUAL).value_or("");
  std::string out;
  for (size_t i = 0; i < page.size(); ++i) {
    // A backslash with nothing after it is copied as is.
    if (page[i] == '\\' && i + 1 < page.size()) {
      if (page[i + 1] == '-') {
        out += '-';
        ++i;
        continue;
      }
      // A font change such as "\fB" is three characters; stepping two here and one in the loop
      // drops all three, so "\fBnode\fR" reads "node".
      if (page[i + 1] == 'f' && i + 2 < page.size()) {
        i += 2;
        continue;
      }
    }
    out += page[i];
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Manual, HasEveryCommandAndFlagOfTheUsage) {
  std::string man = manualText();
  ASSERT_FALSE(man.empty()) << VELNA_MANUAL;
  for (const char* section :
       {".SH SYNOPSIS", ".SH ENVIRONMENT", ".SH FILES", ".SH EXIT STATUS", ".SH EXAMPLES"})
    EXPECT_NE(man.find(section), std::string::npos) << section;

  std::set<std::string> commands, flags;
  for (const auto& line : base::Split(usageText(), "\n")) {
    // The command stands before the two blanks that set its description apart.
    auto words = fields(line.substr(0, line.find("  ", 2)));
    if (!words.empty() && words[0] == "velna") {
      // The command is the words before its first argument or option.
      std::string command;
      // Command words start with a letter, so "velna node start <dir> --json" gives "node start"
      // and stops at "<dir>".
      for (size_t i = 1; i < words.size() && std::isalpha(static_cast<unsigned char>(words[i][0]));
           ++i)
        command += (command.empty() ? "" : " ") + words[i];
      commands.insert(command);
    }
    for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      // A flag ends at its first character that is neither a lowercase letter nor a dash, so
      // "--prompt-file=PATH" gives "--prompt-file".
      size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
      flags.insert(line.substr(at, end - at));
    }
  }
  // The update's own flags, as its help lists them.
  std::string updateHelp;
  // The help is collected through the Stderr callback; the program path points nowhere.
  selfupdate::run({"-h"}, {.Stderr = [&](std::string_view s) { updateHelp += s; },
                           .Program = "/nonexistent/velna"});
  for (const auto& line : base::Split(updateHelp, "\n"))
    if (line.starts_with("  -")) flags.insert("-" + fields(line)[0]);

  // The set removes duplicates, so usage lines that share a command count once.
  EXPECT_EQ(commands.size(), 19u);
  EXPECT_TRUE(flags.count("--no-restart") && flags.count("--prompt-file") && flags.count("--json"));
  for (const auto& c : commands) EXPECT_NE(man.find(c), std::string::npos) << c;
  for (const auto& f : flags) EXPECT_NE(man.find(f), std::string::npos) << f;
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
  // A flush leaves nothing behind, so a second flush gives empty text.
  EXPECT_EQ(tw.Flush(), "");

  // Lines with fewer cells end the columns they lack.
  tw.Write("a\tb\tc\nlonger\td\nx\ty\tz\n");
  // The two-cell line sets only the first column's width: "longer" is 6 wide plus two blanks, so
  // "a" is padded to 8.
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
  // Commas, colons and brackets inside strings, even after an escaped quote, must not break the
  // line.
  for (const auto& c : cases) EXPECT_EQ(json::Indent(c.in, "  "), c.want) << c.in;
}

}  // namespace
}  // namespace velna::cmd

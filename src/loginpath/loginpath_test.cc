/*
 * Tests finding and running programs by name on the process's own PATH. The first test writes a
 * probe script into a fresh temporary directory, puts that directory first on PATH, and checks
 * lookup, a missing name and argument passing. The second test moves into a prepared directory
 * tree and sets PATH per case to check which lookups are refused and with what error text. The
 * third test checks that a context's deadline ends a shell whose own child holds the output open.
 * These tests change PATH and the working directory of the whole process.
 */
#include "loginpath/loginpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sys/env.h"
#include "sys/files.h"

namespace velna::loginpath {
namespace {

using namespace std::chrono_literals;

TEST(LoginPath, FindsProgramsOnTheProcessPath) {
  std::string tmpl = sys::Join({sys::TempDir(), "loginpath-XXXXXX"});
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl becomes the new directory's path.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string prog = sys::Join({tmpl, "velna-probe"});
  ASSERT_FALSE(sys::WriteFile(prog, "#!/bin/sh\necho probe \"$@\"\n", 0755));
  // Prepended so the probe's directory is searched before any other entry.
  setenv("PATH", (tmpl + ":" + sys::Getenv("PATH")).c_str(), 1);

  auto found = LookPath("velna-probe");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, prog);
  auto missing = LookPath("velna-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  sys::Cmd cmd = Command("velna-probe", {"a", "b c"});
  // The name itself becomes the first argument, ahead of the given ones.
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{"velna-probe", "a", "b c"}));
  auto out = sys::Run(base::Context(), cmd);
  EXPECT_FALSE(out.runErr) << out.runErr.Text();
  EXPECT_EQ(out.out, "probe a b c\n");

  std::filesystem::remove_all(tmpl);
}

TEST(LoginPath, RefusesWhatGoRefuses) {
  std::string dir = sys::Join({sys::TempDir(), "loginpath-XXXXXX"});
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // A probe at the top and in bin, velna-two without the run bit in d1 and with it in d2, and a
  // plain file with no run bit.
  for (const char* sub : {"bin", "d1", "d2"}) ASSERT_FALSE(sys::MkdirAll(dir + "/" + sub, 0755));
  const std::string script = "#!/bin/sh\n";
  ASSERT_FALSE(sys::WriteFile(dir + "/velna-probe", script, 0755));
  ASSERT_FALSE(sys::WriteFile(dir + "/bin/velna-probe", script, 0755));
  ASSERT_FALSE(sys::WriteFile(dir + "/d1/velna-two", script, 0644));
  ASSERT_FALSE(sys::WriteFile(dir + "/d2/velna-two", script, 0755));
  ASSERT_FALSE(sys::WriteFile(dir + "/plain", script, 0644));
  std::string oldPath = sys::Getenv("PATH");
  char oldDir[4096];
  ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
  // The working directory is the prepared tree, so the empty entry and the relative entry "bin"
  // reach real files and yield the relative-directory refusal.
  ASSERT_EQ(chdir(dir.c_str()), 0);

  struct {
    std::string path, name, want;
  } cases[] = {
      // A program reached through an empty or relative entry is refused, not run.
      {":/nonexistent", "velna-probe",
       R"(exec: "velna-probe": cannot run executable found relative to current directory)"},
      {"bin", "velna-probe",
       R"(exec: "velna-probe": cannot run executable found relative to current directory)"},
      // A file without the run bit is passed over on PATH, and refused by its path.
      {dir + "/d1:" + dir + "/d2", "velna-two", dir + "/d2/velna-two"},
      {"", dir + "/plain", "exec: \"" + dir + "/plain\": permission denied"},
      {"", dir + "/none",
       "exec: \"" + dir + "/none\": stat " + dir + "/none: no such file or directory"},
      {"", dir, "exec: \"" + dir + "\": is a directory"},
      {"", "velna-probe", R"(exec: "velna-probe": executable file not found in $PATH)"},
  };
  // Each case sets PATH itself and compares either the found path or the error's text.
  for (auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    auto got = LookPath(c.name);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.path << " " << c.name;
  }
  setenv("PATH", "bin", 1);
  // The relative-directory refusal is also matched as sys::ErrDot, not only by its text.
  EXPECT_TRUE(base::Is(LookPath("velna-probe").error(), sys::ErrDot));
  EXPECT_TRUE(base::Is(LookPath(dir + "/none").error(), base::ErrNotExist));

  // PATH and the working directory go back to what they were before the test.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(chdir(oldDir), 0);
  std::filesystem::remove_all(dir);
}

TEST(LoginPath, CommandContextIsKilledWhenTheContextEnds) {
  // The deadline of 50ms is far shorter than the shell's sleep of 30 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  // The shell's own child holds the output open too, so the whole group must go.
  auto cmd = CommandContext(ctx, "sh", {"-c", "sleep 30; true"});
  auto start = std::chrono::steady_clock::now();
  auto out = cmd.Run();
  // Ending well before the 30-second sleep shows the deadline ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(base::Is(out.runErr, base::ErrDeadline)) << out.runErr.Text();
  EXPECT_FALSE(out.status.ok());

  auto ok = CommandContext(base::Context(), "sh", {"-c", "echo out; echo err >&2"}).Run();
  EXPECT_FALSE(ok.runErr);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");
}

}  // namespace
}  // namespace velna::loginpath

#include "loginpath/loginpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string prog = sys::Join({tmpl, "velna-probe"});
  ASSERT_FALSE(sys::WriteFile(prog, "#!/bin/sh\necho probe \"$@\"\n", 0755));
  setenv("PATH", (tmpl + ":" + sys::Getenv("PATH")).c_str(), 1);

  auto found = LookPath("velna-probe");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, prog);
  auto missing = LookPath("velna-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  sys::Cmd cmd = Command("velna-probe", {"a", "b c"});
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{"velna-probe", "a", "b c"}));
  auto out = sys::Run(base::Context(), cmd);
  EXPECT_FALSE(out.runErr) << out.runErr.Text();
  EXPECT_EQ(out.out, "probe a b c\n");

  std::filesystem::remove_all(tmpl);
}

TEST(LoginPath, CommandContextIsKilledWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  // The shell's own child holds the output open too, so the whole group must go.
  auto cmd = CommandContext(ctx, "sh", {"-c", "sleep 30; true"});
  auto start = std::chrono::steady_clock::now();
  auto out = cmd.Run();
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

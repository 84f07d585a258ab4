/*
 * Tests Path and Save against a config folder placed inside a temporary home, whose location SetUp
 * puts in XDG_CONFIG_HOME before each test runs. current and former build the two paths Path is
 * expected to use, and put writes a fixture file, ending the test at once if it cannot. The cases
 * cover a file already present, no file at all, a former file copied in, a path stat cannot
 * examine, and Save replacing a file or failing.
 */
#include "model/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::model {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = sys::Join({root_, "config"});
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }

  std::string current() { return sys::Join({config_, "app.velna.desktop", "workspace.json"}); }
  std::string former() { return sys::Join({config_, "app.velna.Velna", "workspace.json"}); }
  void put(const std::string& path, std::string_view data) {
    ASSERT_FALSE(sys::MkdirAll(sys::DirName(path), 0755));
    ASSERT_FALSE(sys::WriteFile(path, data, 0644));
  }

  // home_ is declared before root_, so root_ is set from a path that already exists.
  velna::testing::TempHome home_{"velna-ws"};
  std::string root_ = home_.Path(), config_;
};

TEST_F(WorkspaceTest, PresentFileIsLeftAlone) {
  put(current(), "{\"now\":1}");
  put(former(), "{\"old\":1}");
  EXPECT_EQ(Path(), current());
  EXPECT_EQ(sys::ReadFile(current()).value_or(""), "{\"now\":1}");
}

TEST_F(WorkspaceTest, NoFileAnywhereCreatesNothing) {
  EXPECT_EQ(Path(), current());
  // With nothing to copy, Path makes no folder at all.
  EXPECT_FALSE(sys::Exists(config_));
}

TEST_F(WorkspaceTest, FormerFileIsCopiedOnce) {
  std::string data = "{\"threads\":[]}\n\xff raw bytes";
  put(former(), data);
  EXPECT_EQ(Path(), current());
  EXPECT_EQ(sys::ReadFile(current()).value_or(""), data);
  EXPECT_FALSE(sys::Exists(current() + ".tmp"));

  // Later calls find the copy; the app's own changes are kept.
  put(current(), "changed");
  EXPECT_EQ(Path(), current());
  EXPECT_EQ(sys::ReadFile(current()).value_or(""), "changed");
}

TEST_F(WorkspaceTest, PathThatCannotBeExaminedIsLeftAlone) {
  put(former(), "{\"old\":1}");
  ASSERT_FALSE(sys::MkdirAll(sys::DirName(current()), 0755));
  std::filesystem::create_symlink("workspace.json", current());  // a loop: stat fails, not ENOENT
  EXPECT_EQ(Path(), current());
  // It is still the link, so no copy was written over it.
  EXPECT_TRUE(std::filesystem::is_symlink(current()));
}

TEST_F(WorkspaceTest, SaveReplacesAndReportsErrors) {
  std::string path = sys::Join({root_, "a", "b", "workspace.json"});
  // Save makes the missing folders a and b itself.
  EXPECT_FALSE(Save(path, "one"));
  EXPECT_FALSE(Save(path, "two"));
  EXPECT_EQ(sys::ReadFile(path).value_or(""), "two");
  // The folder holds only the file, so no temporary file was left beside it.
  EXPECT_EQ(sys::ReadDir(sys::DirName(path)).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"workspace.json"});

  put(sys::Join({root_, "file"}), "");
  // A plain file stands where a folder is needed, so MkdirAll fails and Save returns a set error.
  EXPECT_TRUE(Save(sys::Join({root_, "file", "workspace.json"}), "x"));
}

}  // namespace
}  // namespace velna::model

// Test helpers: a temporary home with a PATH, temporary folder and Tandril home of its own, all
// restored when it ends, and the stand-in agent linked into that PATH as "tandril".
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sys/env.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::tandril {

inline const std::string kStandin = std::string(VELNA_STANDIN_DIR) + "/standin_tandril";

class TestEnv {
 public:
  TestEnv() : home_("tandril") {
    bin = home_.Path() + "/bin";
    tmp = home_.Path() + "/tmp";
    sys::MkdirAll(bin, 0755);
    sys::MkdirAll(tmp, 0700);
    setenv("PATH", bin.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TANDRIL_HOME");
    unsetenv("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS");
    unsetenv("TANDRIL_ALLOW_ALL");
  }
  const std::string& Path() const { return home_.Path(); }
  // Puts the stand-in agent on the PATH as "tandril"; gives its path there.
  std::string Install() const {
    std::string link = bin + "/tandril";
    (void)symlink(kStandin.c_str(), link.c_str());
    return link;
  }

  std::string bin, tmp;

 private:
  testing::SavedEnv saved_{"PATH",
                           "TMPDIR",
                           "XDG_RUNTIME_DIR",
                           "TANDRIL_HOME",
                           "TANDRIL_CUSTOM_INSTRUCTIONS_DIRS",
                           "TANDRIL_ALLOW_ALL",
                           "STANDIN_TANDRIL_SCRIPT",
                           "STANDIN_TANDRIL_LOG"};
  testing::TempHome home_;
};

}  // namespace velna::tandril

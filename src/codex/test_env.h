// Test helpers: a temporary home with a PATH and Codex home of its own, restored when it ends,
// and stand-in codex programs written into that PATH.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sys/env.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::codex {

class TestEnv {
 public:
  TestEnv() : home_("codex") {
    bin = home_.Path() + "/bin";
    (void)sys::MkdirAll(bin, 0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("CODEX_HOME");
    unsetenv("CODEX_THREAD_ID");
  }
  const std::string& Path() const { return home_.Path(); }
  // Writes a shell script into the PATH as "codex"; gives its path.
  std::string Script(const std::string& body) const {
    std::string path = bin + "/codex";
    (void)sys::WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  std::string bin;

 private:
  testing::SavedEnv saved_{"PATH", "CODEX_HOME", "CODEX_THREAD_ID", "VELNA_MCP_TOKEN"};
  testing::TempHome home_;
};

}  // namespace velna::codex

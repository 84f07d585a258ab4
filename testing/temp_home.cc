#include "testing/temp_home.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "sys/files.h"

namespace velna::testing {

TempHome::TempHome(std::string_view prefix) {
  std::string tmpl = sys::Join({sys::TempDir(), std::string(prefix) + "-XXXXXX"});
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", sys::Join({path_, ".config"}).c_str(), 1);
  setenv("XDG_CACHE_HOME", sys::Join({path_, ".cache"}).c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velna::testing

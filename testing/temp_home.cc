/*
 * Creates a unique folder under the system temp folder and points HOME and the XDG config and
 * cache variables into it; the destructor deletes the folder but leaves those variables set, which
 * SavedEnv can restore.
 */
#include "testing/temp_home.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "sys/env.h"
#include "sys/files.h"

namespace velna::testing {

TempHome::TempHome(std::string_view prefix) {
  std::string tmpl = sys::Join({sys::TempDir(), std::string(prefix) + "-XXXXXX"});
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl becomes the real path.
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

SavedEnv::SavedEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) saved_.emplace_back(name, sys::LookupEnv(name));
}

SavedEnv::~SavedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

}  // namespace velna::testing

// A temporary folder standing in for the user's home: HOME and the XDG configuration and cache
// folders point into it while it lives, and it is removed with all it holds.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velna::testing {

class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "velna");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The named environment variables as they were, put back (or unset again) when it ends.
class SavedEnv {
 public:
  explicit SavedEnv(std::initializer_list<const char*> names);
  ~SavedEnv();
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velna::testing

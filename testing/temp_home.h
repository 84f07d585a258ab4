// A temporary folder standing in for the user's home: HOME and the XDG configuration and cache
// folders point into it while it lives, and it is removed with all it holds.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace velna::testing

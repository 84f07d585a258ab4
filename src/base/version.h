// The program's version: the version line, the node's description and start-up line, and the
// update's current version and User-Agent all read this one value.
#pragma once

#include <string_view>

namespace velna::base {

inline constexpr std::string_view ProgramVersion = "0.6.1";

}  // namespace velna::base

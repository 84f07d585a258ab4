// The raw byte patterns that classify transcript lines, and the search they use. Internal to the
// transcript files.
#pragma once

#include <string.h>

#include <string_view>

namespace velna::claude {

inline constexpr std::string_view kUserType = R"("type":"user")";
inline constexpr std::string_view kSidechain = R"("isSidechain":true)";
inline constexpr std::string_view kToolResult = R"("tool_result")";

inline bool contains(std::string_view hay, std::string_view needle) {
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace velna::claude

// The order of published versions: dotted cores, numeric where both parts are integers, then
// pre-releases (after a "-"), which come before their release.
#pragma once

#include <string_view>

namespace velna::selfupdate {

// -1 when a is older than b, 0 when they are the same version, 1 when a is newer.
int Compare(std::string_view a, std::string_view b);
// The part order under Compare: dot-separated parts, a missing part counting as empty.
int compareDotted(std::string_view a, std::string_view b);

}  // namespace velna::selfupdate

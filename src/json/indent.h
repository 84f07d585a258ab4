// Indenting a JSON text as Go's json.Indent does: each element on a line of its own, nested
// levels indented, ": " after keys, empty objects and arrays kept as {} and [].
#pragma once

#include <string>
#include <string_view>

namespace velna::json {

// The text must be valid JSON; white space outside strings is dropped.
std::string Indent(std::string_view text, std::string_view indent);

}  // namespace velna::json

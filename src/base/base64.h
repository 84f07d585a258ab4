// Standard padded base64, strict on reading as Go's base64.StdEncoding (line breaks skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velna::base {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace velna::base

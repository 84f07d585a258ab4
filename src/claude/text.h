// Small text functions of the Claude parser and codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velna::claude {

// The text trimmed and cut at its first newline; more than n characters (code points) give the
// first n followed by "…".
std::string firstLine(std::string_view text, size_t n);

// A path for display: relative to the folder when inside it, else "~" for the home folder, else
// unchanged. Only "/" counts as the separator after the folder.
std::string shortPath(std::string_view path, std::string_view folder);

// The trimmed text between the first <name> and the next </name> after it; empty when either is
// missing.
std::string tag(std::string_view name, std::string_view text);

// Pasted content: the text without its pasted_content tags, trimmed; none when the text does not
// begin with "<pasted_content".
std::optional<std::string> unwrapPasted(std::string_view text);

std::string itoa(int64_t n);

}  // namespace velna::claude

// Text helpers with Go's semantics, so callers never improvise them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velna::base {

// One UTF-8 code point at s[i]: the rune and its length; an invalid byte gives U+FFFD and 1.
struct Rune {
  char32_t r;
  int size;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
// The first n code points of s (all of s when it has no more).
std::string_view FirstRunes(std::string_view s, size_t n);
bool IsSpace(char32_t r);  // Unicode white space, as Go's unicode.IsSpace

// Go's strings.TrimSpace: Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Go's strconv.Quote, which %q prints.
std::string Quote(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Go's strings.EqualFold: equal under Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view sub);

// Empties a buffer that is used again and again; one that grew past keep bytes for a burst or a
// long line lets its memory go rather than holding it until the next such burst.
inline void ClearKeeping(std::string& s, size_t keep) {
  if (s.capacity() > keep)
    std::string().swap(s);
  else
    s.clear();
}

}  // namespace velna::base

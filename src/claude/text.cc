/*
 * Pure text helpers that shorten, relativize and unwrap transcript strings for display. Only the
 * path helper reads anything beyond its arguments, and that is the home folder.
 */
#include "claude/text.h"

#include "base/strings.h"
#include "sys/files.h"

namespace velna::claude {

std::string firstLine(std::string_view text, size_t n) {
  text = base::TrimSpace(text);
  // The cut at the newline happens before counting, so "  abc\ndef" with n=3 gives "abc" without
  // "…".
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (base::RuneCount(text) <= n) return std::string(text);
  std::string out(base::FirstRunes(text, n));
  out += "…";
  return out;
}

std::string shortPath(std::string_view path, std::string_view folder) {
  if (path.empty()) return {};
  // A base matches only when a '/' follows it, so "/w2/a" is not under "/w". A path equal to the
  // base is not under it either, and an empty base never matches.
  auto under = [&](std::string_view base) {
    return !base.empty() && path.size() > base.size() && path.starts_with(base) &&
           path[base.size()] == '/';
  };
  if (under(folder)) return std::string(path.substr(folder.size() + 1));
  if (auto home = sys::HomeDir(); home && under(*home))
    return sys::Join({"~", path.substr(home->size() + 1)});
  return std::string(path);
}

std::string tag(std::string_view name, std::string_view text) {
  std::string open = std::string(1, '<').append(name).append(">");
  std::string close = std::string("</").append(name).append(">");
  size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(base::TrimSpace(text.substr(start, end - start)));
}

std::optional<std::string> unwrapPasted(std::string_view text) {
  constexpr std::string_view name = "pasted_content";
  if (!text.starts_with("<pasted_content")) return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      size_t j = i + 1;
      if (j < text.size() && text[j] == '/') ++j;
      // Opening and closing markers both match, with any attributes, up to the next '>'. A marker
      // with no later '>' is copied as plain text, so an unclosed "<pasted_content" survives.
      if (text.substr(j).starts_with(name)) {
        size_t end = text.find('>', j + name.size());
        if (end != std::string_view::npos) {
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return std::string(base::TrimSpace(out));
}

std::string itoa(int64_t n) { return std::to_string(n); }

}  // namespace velna::claude

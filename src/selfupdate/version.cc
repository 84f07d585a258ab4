/*
 * Orders version strings. Compare strips one leading 'v' from each and cuts each at its first '-'
 * into a core and a pre-release. It compares the cores and then the pre-releases with
 * compareDotted, which splits on '.' and compares part by part.
 */
#include "selfupdate/version.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace velna::selfupdate {

namespace {

// Always yields at least one part: "" gives {""} and "1..2" gives {"1", "", "2"}.
std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// A decimal integer with an optional sign, within the signed 64-bit range.
std::optional<int64_t> integer(std::string_view s) {
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  // from_chars accepts a leading '-' but not '+', so '+' is stripped here, and "+-5" is refused.
  if (plus && s.starts_with('-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int sign(auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int compareDotted(std::string_view a, std::string_view b) {
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = i < pa.size() ? pa[i] : "", y = i < pb.size() ? pb[i] : "";
    auto nx = integer(x), ny = integer(y);
    // Two integer parts compare numerically, so "10" is after "9"; anything else compares as text.
    // A missing part is "", which is no integer, so "1.0" is after "1".
    int c = nx && ny ? sign(*nx, *ny) : sign(x.compare(y), 0);
    if (c != 0) return c;
  }
  return 0;
}

int Compare(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  auto cut = [](std::string_view s) {
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) return std::pair{s, std::string_view()};
    return std::pair{s.substr(0, dash), s.substr(dash + 1)};
  };
  auto [coreA, preA] = cut(a);
  auto [coreB, preB] = cut(b);
  if (int c = compareDotted(coreA, coreB)) return c;
  // This includes both being empty, that is, two releases with equal cores.
  if (preA == preB) return 0;
  if (preA.empty()) return 1;  // a release is newer than its pre-releases
  if (preB.empty()) return -1;
  return compareDotted(preA, preB);
}

}  // namespace velna::selfupdate

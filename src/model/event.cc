/*
 * Renders an Ask as one display line, cutting a long detail at kMax runes.
 */
#include "model/event.h"

#include "base/strings.h"

namespace velna::model {

std::string Ask::Line() const {
  std::string_view detail = base::TrimSpace(Detail);
  if (detail.empty() || Title.find(detail) != std::string::npos) return Title;
  constexpr size_t kMax = 160;
  std::string text(base::FirstRunes(detail, kMax));
  // A shorter byte size means runes were cut, so the ellipsis marks the cut.
  if (text.size() < detail.size()) text += "\u2026";
  return Title + ": " + text;
}

}  // namespace velna::model

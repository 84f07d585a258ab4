/*
 * Decodes and encodes UTF-8 and builds Go-style string helpers on it. DecodeRune is the one
 * decoder: ValidUTF8, RuneCount, FirstRunes, TrimSpace, Quote, EqualFold and Split with an empty
 * separator all step through text with it, so they agree that an invalid byte is one U+FFFD of
 * length 1. The ASCII helpers change only A to Z, and EqualFold folds case through a C.UTF-8
 * locale made once.
 */
#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

namespace velna::base {

Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return i + k < s.size() && (b(i + k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are excluded because they could only encode code points below 0x80 in two
  // bytes.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(1))
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Overlong forms below U+0800 and surrogates fail here: ED A0 80 decodes to 0xD800 and falls
    // through to U+FFFD with length 1.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(1) && cont(2) && cont(3)) {
    char32_t r =
        (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    // F4 90 80 80 decodes to 0x110000, past the last code point, and is rejected.
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // Only the lead byte is consumed, so the next call starts on the following byte.
  return {0xFFFD, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Code points past U+10FFFF and surrogates are written as U+FFFD, so the bytes appended are
  // always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A genuine U+FFFD in the text decodes with length 3, so only length 1 marks a bad byte.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // An n of zero gives an empty view; each invalid byte counts as one rune.
  for (; i < s.size() && n > 0; --n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // start stays at s.size() until a non-space rune appears and end is the byte after the last one,
  // so empty or all-space input gives start >= end and an empty view.
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (!IsSpace(r)) {
      if (start == s.size()) start = i;
      end = i + n;
    }
    i += n;
  }
  return start >= end ? std::string_view() : s.substr(start, end - start);
}

namespace {
// Approximates Go's unicode.IsPrint for the code points a quote meets in practice.
bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // An invalid byte is written as \x and its own two hex digits: a lone 0xFF gives \xff.
    if (r == 0xFFFD && n == 1) {
      unsigned char c = s[i];
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Other controls below space, and DEL, take two hex digits: 0x01 gives \x01.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else {
            int digits = r > 0xFFFF ? 8 : 4;
            out += digits == 8 ? "\\U" : "\\u";
            for (int k = digits - 1; k >= 0; --k) out += hex[(r >> (4 * k)) & 15];
          }
      }
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // One string per rune, an invalid byte alone; an empty s gives an empty vector.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      int n = DecodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  // k separators give k+1 parts: an empty s gives one empty string, and "a,,b" split on "," gives
  // a, an empty string and b.
  for (;;) {
    size_t k = s.find(sep);
    if (k == std::string_view::npos) break;
    out.emplace_back(s.substr(0, k));
    s.remove_prefix(k + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

namespace {
// The C library's Unicode case tables, whatever the process's own locale.
locale_t unicodeLocale() {
  // Made on first use; if the locale cannot be made it stays null and EqualFold then counts only
  // identical runes as equal.
  static locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  locale_t l = unicodeLocale();
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    i += static_cast<size_t>(ra.size);
    j += static_cast<size_t>(rb.size);
    if (ra.r == rb.r) continue;
    if (!l) return false;
    auto wa = static_cast<wint_t>(ra.r), wb = static_cast<wint_t>(rb.r);
    // Runes of one folding orbit share a lower or an upper case (K, k and the Kelvin sign).
    if (towlower_l(wa, l) != towlower_l(wb, l) && towupper_l(wa, l) != towupper_l(wb, l))
      return false;
  }
  // Both strings must run out together: "a" and "ab" differ even though their shared rune matches.
  return i == a.size() && j == b.size();
}

}  // namespace velna::base

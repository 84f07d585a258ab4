// The byte scans behind writing and reading JSON strings, and Go's quoting and unquoting of a
// string's text. Internal to the json package; what a hot path calls is inline here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velna::json {

inline constexpr char kHex[] = "0123456789abcdef";

// Which bytes a scan stops at: always '"', '\\' and control bytes; optionally bytes with the
// high bit (UTF-8 to check) and the HTML bytes <, > and & (to escape).
enum Stop { kQuoteOnly = 0, kHigh = 1, kHtml = 2 };

template <int kStop>
inline bool special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || ((kStop & kHigh) && c >= 0x80) ||
         ((kStop & kHtml) && (c == '<' || c == '>' || c == '&'));
}

// The first special byte in [p, end), sixteen bytes at a time.
template <int kStop>
inline const char* scan(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
    if constexpr ((kStop & kHtml) != 0) {
      m = _mm_or_si128(m,
                       _mm_or_si128(_mm_cmpeq_epi8(x, lt),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    }
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if constexpr ((kStop & kHigh) != 0) bits |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (bits) return p + __builtin_ctz(bits);
    p += 16;
  }
#endif
  while (p < end && !special<kStop>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The length of the valid UTF-8 sequence at p (a byte >= 0x80), or 0, as Go's utf8.DecodeRune.
inline int utf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  size_t left = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return left >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

inline int hexValue(char h) {
  return h >= '0' && h <= '9'   ? h - '0'
         : h >= 'a' && h <= 'f' ? h - 'a' + 10
         : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                : -1;
}

// The four hex digits of a \u escape at [p, end), or -1.
inline int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t r = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hexValue(p[k]);
    if (h < 0) return -1;
    r = r << 4 | h;
  }
  return r;
}

// The rune of the \u escape r, whose text goes on at p: a high surrogate joins the escaped low
// half that follows (p passes it); a lone half is U+FFFD, as Go decodes it.
inline char32_t escapedRune(int32_t r, const char*& p, const char* end) {
  if (r < 0xD800 || r >= 0xE000) return static_cast<char32_t>(r);
  int32_t lo = r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end) : -1;
  if (lo < 0xDC00 || lo >= 0xE000) return 0xFFFD;
  p += 6;
  return static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
}

// Go's encodeState.string with HTML escaping, quotes included.
void appendQuoted(std::string& out, std::string_view s);
// The closing quote of a string whose text starts at p (or end), escapes passed over.
const char* findClose(const char* p, const char* end);
// Decodes the text between the quotes at [begin, q) with escapes; false when the slow path
// must do it.
bool decodePlain(const char* begin, const char* q, const char* inputEnd, std::string& v);

}  // namespace velna::json

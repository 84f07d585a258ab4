#include "json/strings.h"

#include <array>
#include <cstring>

namespace velna::json {

namespace {
// The first byte at or after p with the high bit set, sixteen bytes at a time.
const char* scanHigh(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (bits) return p + __builtin_ctz(bits);
    p += 16;
  }
#endif
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

// Whether [p, end) is valid UTF-8, sixteen ASCII bytes at a time.
bool validUTF8(const char* p, const char* end) {
  for (;;) {
    p = scanHigh(p, end);
    if (p >= end) return true;
    int n = utf8Len(reinterpret_cast<const unsigned char*>(p),
                    reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return false;
    p += n;
  }
}

// The escape of each ASCII byte that needs one, as Go writes it.
struct Escape {
  char len;
  char text[6];
};
constexpr auto kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}};
  t['"'] = {2, {'\\', '"'}};
  t['\\'] = {2, {'\\', '\\'}};
  t['\n'] = {2, {'\\', 'n'}};
  t['\r'] = {2, {'\\', 'r'}};
  t['\t'] = {2, {'\\', 't'}};
  t['\b'] = {2, {'\\', 'b'}};
  t['\f'] = {2, {'\\', 'f'}};
  for (int c : {'<', '>', '&'}) t[c] = {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}};
  return t;
}();

// The general case of appendQuoted: every byte above 0x7F looked at.
void appendQuotedChecked(std::string& out, std::string_view s) {
  constexpr size_t kPiece = 4096;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  bool first = true;
  do {
    const unsigned char* stop = static_cast<size_t>(end - p) > kPiece ? p + kPiece : end;
    size_t old = out.size();
    // Each byte becomes at most six; a rune that crosses the stop adds at most three bytes.
    out.resize_and_overwrite(
        old + 6 * (static_cast<size_t>(stop - p) + 3) + 2, [&](char* buf, size_t) {
          char* o = buf + old;
          if (first) *o++ = '"';
          while (p < stop) {
            auto* q = reinterpret_cast<const unsigned char*>(scan<kHigh | kHtml>(
                reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(stop)));
            std::memcpy(o, p, static_cast<size_t>(q - p));
            o += q - p;
            p = q;
            if (p >= stop) break;
            unsigned char c = *p;
            if (c < 0x80) {
              const Escape& e = kEscapes[c];
              std::memcpy(o, e.text, 6);
              o += e.len;
              ++p;
              continue;
            }
            int n = utf8Len(p, end);
            if (n == 0) {
              std::memcpy(o, "\\ufffd", 6);
              o += 6;
              ++p;
              continue;
            }
            if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
              std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
              o += 6;
            } else {
              std::memcpy(o, p, static_cast<size_t>(n));
              o += n;
            }
            p += n;
          }
          if (p >= end) *o++ = '"';
          return static_cast<size_t>(o - buf);
        });
    first = false;
  } while (p < end);
}

// Whether the text is valid UTF-8 without U+2028 or U+2029, so that only ASCII needs escapes.
bool plainUTF8(const char* p, const char* end) {
  for (;;) {
    p = scanHigh(p, end);
    if (p >= end) return true;
    auto* u = reinterpret_cast<const unsigned char*>(p);
    int n = utf8Len(u, reinterpret_cast<const unsigned char*>(end));
    if (n == 0 || (u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9))) return false;
    p += n;
  }
}
}  // namespace

// The closing quote of a string whose text starts at p (or end), escapes passed over.
const char* findClose(const char* p, const char* end) {
  bool escaped = false;  // the byte at p is the second of an escape
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)));
    unsigned m = quotes | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, slash)));
    if (escaped) m &= ~1u;
    escaped = false;
    while (m) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(m));
      if (quotes >> i & 1) return p + i;
      if (i == 15) {
        escaped = true;
        break;
      }
      m &= ~(3u << i);  // the backslash and the byte it escapes
    }
    p += 16;
  }
#endif
  if (escaped) ++p;
  while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
  return p < end ? p : end;
}

// Go's encodeState.string with HTML escaping, quotes included. Written in pieces of bounded
// size straight into the buffer, sixteen bytes at a time, so a long text neither reallocates
// per escape nor reserves six times its size.
void appendQuoted(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  if (scan<kHigh | kHtml>(p, end) == end) {  // most texts: nothing to escape
    size_t old = out.size();
    out.resize_and_overwrite(old + s.size() + 2, [&](char* buf, size_t) {
      buf[old] = '"';
      std::memcpy(buf + old + 1, p, s.size());
      buf[old + 1 + s.size()] = '"';
      return old + s.size() + 2;
    });
    return;
  }
  if (!plainUTF8(p, end)) return appendQuotedChecked(out, s);
  constexpr size_t kPiece = 4096;
  bool first = true;
  do {
    const char* stop = static_cast<size_t>(end - p) > kPiece ? p + kPiece : end;
    size_t old = out.size();
    // Each byte becomes at most six; more for the stores of whole blocks.
    out.resize_and_overwrite(
        old + 6 * static_cast<size_t>(stop - p) + 2 + 32, [&](char* buf, size_t) {
          char* o = buf + old;
          if (first) *o++ = '"';
          for (;;) {
#if defined(__SSE2__)
            const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'),
                          ctl = _mm_set1_epi8(0x1F), lt = _mm_set1_epi8('<'),
                          gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
            while (stop - p >= 16) {
              __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
              __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash));
              m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
              m = _mm_or_si128(
                  m, _mm_or_si128(_mm_cmpeq_epi8(x, lt),
                                  _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
              unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
              if (!bits) {
                p += 16;
                o += 16;
                continue;
              }
              if (end - p < 32) {  // the copies below read sixteen bytes past any escape
                unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
                p += k;
                o += k;
                const Escape& e = kEscapes[static_cast<unsigned char>(*p++)];
                std::memcpy(o, e.text, 6);
                o += e.len;
                continue;
              }
              // Every escape of the block in turn, the plain bytes between copied whole.
              unsigned from = 0;
              do {
                unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
                bits &= bits - 1;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
                o += k - from;
                const Escape& e = kEscapes[static_cast<unsigned char>(p[k])];
                std::memcpy(o, e.text, 6);
                o += e.len;
                from = k + 1;
              } while (bits);
              _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
              o += 16 - from;
              p += 16;
            }
#endif
            while (p < stop && !special<kHtml>(static_cast<unsigned char>(*p))) *o++ = *p++;
            if (p >= stop) break;
            const Escape& e = kEscapes[static_cast<unsigned char>(*p++)];
            std::memcpy(o, e.text, 6);
            o += e.len;
          }
          if (p >= end) *o++ = '"';
          return static_cast<size_t>(o - buf);
        });
    first = false;
  } while (p < end);
}

// Decodes the text between the quotes at [begin, q) with escapes, copying sixteen bytes at a
// time and stopping only at escapes. False when the slow path must do it: a control byte, a bad
// escape, or invalid UTF-8 (checked once on the result, as escapes only ever add valid UTF-8).
bool decodePlain(const char* begin, const char* q, const char* inputEnd, std::string& v) {
  bool ok = true;
  v.resize_and_overwrite(static_cast<size_t>(q - begin) + 16, [&](char* buf, size_t) -> size_t {
    char* o = buf;
    const char* p = begin;
    while (p < q) {
#if defined(__SSE2__)
      if (inputEnd - p >= 16) {
        const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'),
                      ctl = _mm_set1_epi8(0x1F);
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
        if (!bits) {
          p += 16;
          o += 16;
          continue;
        }
        unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
        p += k;
        o += k;
      } else
#endif
      {
        while (p < q && !special<kQuoteOnly>(static_cast<unsigned char>(*p))) *o++ = *p++;
      }
      if (p >= q) break;
      if (*p != '\\' || p + 1 >= q) return ok = false, 0;
      char e = p[1];
      p += 2;
      switch (e) {
        case '"': *o++ = '"'; continue;
        case '\\': *o++ = '\\'; continue;
        case '/': *o++ = '/'; continue;
        case 'b': *o++ = '\b'; continue;
        case 'f': *o++ = '\f'; continue;
        case 'n': *o++ = '\n'; continue;
        case 'r': *o++ = '\r'; continue;
        case 't': *o++ = '\t'; continue;
        case 'u': break;
        default: return ok = false, 0;
      }
      int32_t r = hex4(p, q);
      if (r < 0) return ok = false, 0;
      p += 4;
      uint32_t u = escapedRune(r, p, q);
      if (u < 0x80) {
        *o++ = static_cast<char>(u);
      } else if (u < 0x800) {
        *o++ = static_cast<char>(0xC0 | u >> 6);
        *o++ = static_cast<char>(0x80 | (u & 0x3F));
      } else if (u < 0x10000) {
        *o++ = static_cast<char>(0xE0 | u >> 12);
        *o++ = static_cast<char>(0x80 | (u >> 6 & 0x3F));
        *o++ = static_cast<char>(0x80 | (u & 0x3F));
      } else {
        *o++ = static_cast<char>(0xF0 | u >> 18);
        *o++ = static_cast<char>(0x80 | (u >> 12 & 0x3F));
        *o++ = static_cast<char>(0x80 | (u >> 6 & 0x3F));
        *o++ = static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    return static_cast<size_t>(o - buf);
  });
  return ok && validUTF8(v.data(), v.data() + v.size());
}

}  // namespace velna::json

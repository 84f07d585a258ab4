// The one walk over a JSON value that skipping, compacting and building values share.
// Internal to the json package.
#pragma once

#include <string>
#include <string_view>

#include "json/reader.h"

namespace velna::json {

// Checks the rest of a literal after its first byte, as Go's scanner does.
inline Error literal(Reader& r, std::string_view s, size_t& pos, std::string_view word,
                     std::string_view name) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos + k >= s.size()) return Error("unexpected end of JSON input");
    if (s[pos + k] != word[k]) {
      pos += k;
      return r.SyntaxError(fmt::format("in literal {} (expecting '{}')", name, word[k]));
    }
  }
  pos += word.size();
  return {};
}

// One iterative walk over a value (no recursion, so nesting is bounded by kMaxDepth and not
// by the stack), telling a handler what it finds: skipping, compacting and building values
// share it.
struct Walker {
  template <class H>
  static Error walk(Reader& r, H& h) {
    std::string closers;  // '}' or ']' per open level
    auto& s = r.s_;
    size_t& pos = r.pos_;
  value:
    switch (char c = r.Peek()) {
      case '{':
      case '[': {
        if (r.depth_ + static_cast<int>(closers.size()) >= Reader::kMaxDepth)
          return r.SyntaxError("exceeded max depth");
        ++pos;
        h.open(c);
        char close = c == '{' ? '}' : ']';
        closers += close;
        if (r.Eat(close)) {
          closers.pop_back();
          h.close(close);
          goto after;
        }
        if (c == '{') goto key;
        goto value;
      }
      case '"': {
        size_t start = pos;
        if (auto e = r.scanString(nullptr)) return e;
        if (auto e = h.str(r, s.substr(start, pos - start))) return e;
        goto after;
      }
      case 't':
      case 'f': {
        bool b;
        size_t start = pos;
        if (auto e = r.ReadBool(b)) return e;
        h.lit(s.substr(start, pos - start));
        goto after;
      }
      case 'n': {
        size_t start = pos;
        if (auto e = literal(r, s, pos, "null", "null")) return e;
        h.lit(s.substr(start, pos - start));
        goto after;
      }
      default: {
        std::string_view lit;
        if (auto e = r.ReadNumber(lit)) return e;
        if (auto e = h.num(r, lit)) return e;
        goto after;
      }
    }
    return {};
  key:
    if (r.Peek() != '"') return r.SyntaxError("looking for beginning of object key string");
    {
      size_t start = pos;
      if (auto e = r.scanString(nullptr)) return e;
      if (auto e = h.key(r, s.substr(start, pos - start))) return e;
    }
    if (!r.Eat(':')) return r.SyntaxError("after object key");
    goto value;
  after:
    if (closers.empty()) return {};
    if (r.Eat(',')) {
      h.comma();
      if (closers.back() == '}') goto key;
      goto value;
    }
    if (r.Eat(closers.back())) {
      h.close(closers.back());
      closers.pop_back();
      goto after;
    }
    return r.afterValue(closers.back());
  }
};

}  // namespace velna::json

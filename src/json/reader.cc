/*
 * Reads JSON values with the error messages Go's decoder gives. Strings take up to three tries: a
 * fast scan that copies text with nothing to decode, a decode bounded by the closing quote, and a
 * byte-by-byte scanString that also finds exact error positions. Type errors are kept once in
 * saved_ and reading goes on, while Fail's hard errors go to hard_, which Kept returns first. Skip
 * walks any value with a handler that does nothing, to check it and give back its text. Valid
 * builds on Skip and also requires the input to end there.
 */
#include "json/reader.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "json/strings.h"
#include "json/walker.h"

namespace velna::json {

namespace {
// Go's quoteChar: a byte as a syntax error shows it.
std::string quoteChar(unsigned char c) {
  // Go writes the two quote characters specially; any other byte becomes a one-rune string, is
  // quoted, and has its outer double quotes replaced with single ones, so x shows as 'x'.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  base::AppendRune(rune, c);
  std::string q = base::Quote(rune);
  q.front() = q.back() = '\'';
  return q;
}

// Every callback is empty, so Walker only checks syntax and moves pos_ past the value.
struct SkipHandler {
  void open(char) {}
  void close(char) {}
  void comma() {}
  Error key(Reader&, std::string_view) { return {}; }
  Error str(Reader&, std::string_view) { return {}; }
  void lit(std::string_view) {}
  Error num(Reader&, std::string_view) { return {}; }
};
}  // namespace

std::optional<std::string_view> Reader::PlainString() {
  if (Peek() != '"') return std::nullopt;
  const char* begin = s_.data() + pos_ + 1;
  const char* end = s_.data() + s_.size();
  const char* p = scan<kHigh>(begin, end);
  // The scan stopped at an escape, a high byte or the end, so pos_ is left at the opening quote.
  if (p >= end || *p != '"') return std::nullopt;
  pos_ = static_cast<size_t>(p + 1 - s_.data());
  return std::string_view(begin, static_cast<size_t>(p - begin));
}

Error Reader::SyntaxError(std::string_view context) {
  // Go reports running out of input this way rather than naming a byte.
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  return Error(fmt::format("invalid character {} {}", quoteChar(s_[pos_]), context));
}

Error Reader::afterValue(char close) {
  // Peek skips spaces so the error names the byte that is actually wrong; in [1 2 that is '2',
  // "after array element".
  Peek();
  return SyntaxError(close == '}' ? "after object key:value pair" : "after array element");
}

const char* detail::KindOf(char c) {
  return c == '"'               ? "string"
         : c == '{'             ? "object"
         : c == '['             ? "array"
         : c == 't' || c == 'f' ? "bool"
         : c == 'n'             ? "null"
                                : "number";
}

Error Reader::Mismatch(std::string_view kind, std::string (*type)(), bool consumed) {
  // Only the first mismatch is kept, and type() is called only then, so later mismatches build no
  // text.
  if (!saved_) {
    std::string text = fmt::format("json: cannot unmarshal {} into Go ", kind);
    if (path_) {
      std::vector<std::string_view> keys;
      // Keys are collected innermost first and joined in reverse, so keys usage then In under
      // record Usage give Usage.usage.In.
      for (const Path* p = path_; p; p = p->up) keys.push_back(p->key);
      std::string joined;
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (!joined.empty()) joined += '.';
        joined += *it;
      }
      text += fmt::format("struct field {}.{} of type {}", path_->record(), joined, type());
    } else {
      text += fmt::format("value of type {}", type());
    }
    saved_ = Error(std::move(text));
  }
  // A value the caller has already consumed must not be skipped again; otherwise it is skipped,
  // and a syntax error inside it is returned.
  if (consumed) return {};
  return base::ErrOf(Skip());
}

void Reader::Fail(Error e, bool hard) {
  if (hard) {
    if (!hard_) hard_ = std::move(e);
  } else if (!saved_) {
    saved_ = std::move(e);
  }
}

Error Reader::ReadBool(bool& v) {
  char c = Peek();
  if (c == 't') {
    if (auto e = literal(*this, s_, pos_, "true", "true")) return e;
    v = true;
    return {};
  }
  if (c == 'f') {
    if (auto e = literal(*this, s_, pos_, "false", "false")) return e;
    v = false;
    return {};
  }
  // null is consumed and leaves v as it was.
  if (c == 'n') return literal(*this, s_, pos_, "null", "null");
  if (c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9'))
    return Mismatch(detail::KindOf(c), [] { return std::string("bool"); });
  return SyntaxError("looking for beginning of value");
}

Error Reader::ReadNumber(std::string_view& literal) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) {
    literal = {};  // a value of another kind: kept as a type error and passed over
    // The size check is needed because Peek also returns 0 at the end of input.
    if (pos_ < s_.size() && (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n'))
      return Mismatch(detail::KindOf(c), [] { return std::string("float64"); });
    return SyntaxError("looking for beginning of value");
  }
  size_t start = pos_;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  auto digits = [&] {
    while (digit()) ++pos_;
  };
  // Indexing is in range here, since c was a '-' or a digit at pos_.
  if (s_[pos_] == '-') {
    ++pos_;
    if (!digit()) return SyntaxError("in numeric literal");
  }
  // A leading zero ends the integer part, so in 01 only 0 is read and the 1 is left for the caller
  // to reject.
  if (s_[pos_] == '0')
    ++pos_;
  else
    digits();
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digit()) return SyntaxError("after decimal point in numeric literal");
    digits();
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return SyntaxError("in exponent of numeric literal");
    digits();
  }
  // The literal is returned unconverted, so the caller can parse it and quote it in type errors,
  // such as number 1e3.
  literal = s_.substr(start, pos_ - start);
  return {};
}

Error Reader::ReadString(std::string& v) {
  char c = Peek();
  if (c != '"') {
    // null leaves v unchanged, as Go does for a string.
    if (c == 'n' && TryNull()) return {};
    if (pos_ < s_.size() && (c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
                             (c >= '0' && c <= '9')))
      return Mismatch(detail::KindOf(c), [] { return std::string("string"); });
    return SyntaxError("looking for beginning of value");
  }
  // Most texts have nothing to decode: one scan finds the closing quote and they are copied.
  const char* begin = s_.data() + pos_ + 1;
  const char* end = s_.data() + s_.size();
  const char* p = scan<kHigh>(begin, end);
  if (p < end && *p == '"') {
    v.assign(begin, p);
    pos_ = static_cast<size_t>(p + 1 - s_.data());
    return {};
  }
  // The closing quote, found by a scan for quotes and escapes only, bounds the decoded text.
  const char* q = findClose(p, end);
  if (q < end && decodePlain(begin, q, end, v)) {
    pos_ = static_cast<size_t>(q + 1 - s_.data());
    return {};
  }
  // Bad UTF-8 (replaced by U+FFFD) or an error: byte by byte.
  v.clear();
  v.reserve(static_cast<size_t>(std::min(q, end) - begin));
  // pos_ is still at the opening quote, so scanString reads the whole string again from its start.
  return scanString(&v);
}

Error Reader::readKey(std::string_view& key) {
  if (Peek() != '"') return SyntaxError("looking for beginning of object key string");
  const char* begin = s_.data() + pos_ + 1;
  const char* end = s_.data() + s_.size();
  const char* p = scan<kHigh>(begin, end);
  if (p < end && *p == '"') {
    key = std::string_view(begin, static_cast<size_t>(p - begin));
    pos_ = static_cast<size_t>(p + 1 - s_.data());
  } else {
    // An escaped key is decoded into key_, which the next such key overwrites; that is why the key
    // view only lasts until the value is read.
    key_.clear();
    if (auto e = scanString(&key_)) return e;
    key = key_;
  }
  if (!Eat(':')) return SyntaxError("after object key");
  return {};
}

Error Reader::scanString(std::string* dest) {
  if (Peek() != '"') return SyntaxError("looking for beginning of value");
  ++pos_;
  const char* base = s_.data();
  const char* end = base + s_.size();
  const char* p = base + pos_;
  const char* run = p;
  auto flush = [&] {
    if (dest) dest->append(run, p);
  };
  for (;;) {
    // With no destination, only quotes need finding, so the cheaper scan is used.
    p = dest ? scan<kHigh>(p, end) : scan<kQuoteOnly>(p, end);
    if (p >= end) {
      pos_ = s_.size();
      return Error("unexpected end of JSON input");
    }
    unsigned char c = *p;
    if (c == '"') {
      flush();
      pos_ = static_cast<size_t>(p + 1 - base);
      return {};
    }
    // Raw control bytes are not allowed in a JSON string; the error points at that byte.
    if (c < 0x20) {
      pos_ = static_cast<size_t>(p - base);
      return SyntaxError("in string literal");
    }
    if (c == '\\') {
      flush();
      if (p + 1 >= end) {
        pos_ = s_.size();
        return Error("unexpected end of JSON input");
      }
      char e = p[1];
      p += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int32_t r = hex4(p, end);
          if (r < 0) {
            // Where the escape goes wrong: the end of the input or a byte that is not hex.
            const char* at = p;
            while (at < end && hexValue(*at) >= 0) ++at;
            if (at >= end) {
              pos_ = s_.size();
              return Error("unexpected end of JSON input");
            }
            pos_ = static_cast<size_t>(at - base);
            return SyntaxError("in \\u hexadecimal character escape");
          }
          p += 4;
          if (dest) base::AppendRune(*dest, escapedRune(r, p, end));
          break;
        }
        default:
          // pos_ is moved back onto the escape letter, so \x reports 'x'.
          pos_ = static_cast<size_t>(p - 1 - base);
          return SyntaxError("in string escape code");
      }
      if (plain && dest) *dest += plain;
      run = p;
      continue;
    }
    // A byte of UTF-8 (only stopped at when decoding).
    int n = utf8Len(reinterpret_cast<const unsigned char*>(p),
                    reinterpret_cast<const unsigned char*>(end));
    // An invalid UTF-8 byte is replaced alone by U+FFFD and reading goes on at the next byte, so
    // a\xffz decodes to a, U+FFFD, z.
    if (n == 0) {
      flush();
      *dest += "\xEF\xBF\xBD";
      run = ++p;
      continue;
    }
    p += n;
  }
}

Result<std::string_view> Reader::Skip() {
  // Peek runs before start is taken, so the returned text leaves out leading spaces.
  Peek();
  size_t start = pos_;
  SkipHandler h;
  if (auto e = Walker::walk(*this, h)) return std::unexpected(e);
  return s_.substr(start, pos_ - start);
}

bool Valid(std::string_view text) {
  Reader r(text);
  // Text after the value, as in {} x, makes the input invalid.
  return r.Skip().has_value() && r.AtEnd();
}

}  // namespace velna::json

#include "json/json.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace velna::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Go's encodeState.string with HTML escaping: the text between quotes.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s, i);
    if ((r == 0xFFFD && n == 1) || r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      start = i + n;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}
}  // namespace

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// Go's float64 form: shortest text that reads back the same, plain from 1e-6 up to 1e21,
// exponent form outside, with a one-digit exponent kept short ("1e-7", "1e+21").
void Writer::Float(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Error(fmt::format("json: unsupported value: {}", v)));
    Null();
    return;
  }
  Sep();
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, r.ptr - buf);
  if (!exp) {
    // The shortest digits written out plainly, as Go does; to_chars's fixed form would print
    // every digit of a large value's binary form (12345678901234567168, not ...7000).
    size_t e = t.find('e');
    int e10 = 0;
    std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), e10);
    bool neg = t[0] == '-';
    std::string digits;
    for (char c : t.substr(neg, e - neg))
      if (c != '.') digits += c;
    int point = e10 + 1;  // digits before the decimal point
    if (neg) out_ += '-';
    if (point <= 0) {
      out_ += "0.";
      out_.append(static_cast<size_t>(-point), '0');
      out_ += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out_ += digits;
      out_.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out_.append(digits, 0, static_cast<size_t>(point));
      out_ += '.';
      out_.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  {
    size_t e = t.find('e');
    // to_chars writes at least two exponent digits; Go drops a leading zero.
    if (e != std::string_view::npos && t.size() - e == 4 && t[e + 2] == '0') {
      out_.append(t.substr(0, e + 2));
      out_ += t.back();
      return;
    }
  }
  out_.append(t);
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
}

void Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::RawText(std::string_view text) {
  if (!Valid(text)) {
    Fail(Error("json: error calling MarshalJSON for type json.RawMessage: invalid character"));
    Null();
    return;
  }
  Sep();
  out_ += Compact(text);
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // A string: copy it, escaping what Go's compact escapes (<, >, &, U+2028, U+2029).
    out += '"';
    ++i;
    while (i < text.size()) {
      unsigned char d = text[i];
      if (d == '\\') {
        out.append(text, i, 2);
        i += 2;
        continue;
      }
      if (d == '"') {
        out += '"';
        ++i;
        break;
      }
      if (d == '<' || d == '>' || d == '&') {
        out += "\\u00";
        out += kHex[d >> 4];
        out += kHex[d & 15];
        ++i;
        continue;
      }
      if (d == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
          ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
        out += (unsigned char)text[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
      out += static_cast<char>(d);
      ++i;
    }
  }
  return out;
}

// Reading.

char Reader::Peek() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return 0;
}

bool Reader::Eat(char c) {
  if (Peek() != c) return false;
  ++pos_;
  return true;
}

Error Reader::SyntaxError() {
  if (Peek() == 0) return Error("unexpected end of JSON input");
  return Error(
      fmt::format("invalid character {} at offset {}", base::Quote(s_.substr(pos_, 1)), pos_));
}

Error Reader::TypeError(std::string_view what) {
  // The value is skipped so the text is still checked as a whole.
  char c = Peek();
  const char* kind = c == '"'               ? "string"
                     : c == '{'             ? "object"
                     : c == '['             ? "array"
                     : c == 't' || c == 'f' ? "bool"
                     : c == 'n'             ? "null"
                                            : "number";
  if (auto skipped = Skip(); !skipped) return skipped.error();
  return Error(fmt::format("json: cannot unmarshal {} ({})", kind, what));
}

bool Reader::TryNull() {
  if (Peek() == 'n' && s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

Error Reader::ReadBool(bool& v) {
  char c = Peek();
  if (c == 't' && s_.substr(pos_, 4) == "true") return pos_ += 4, v = true, Error();
  if (c == 'f' && s_.substr(pos_, 5) == "false") return pos_ += 5, v = false, Error();
  if (c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9'))
    return TypeError("value into bool");
  return SyntaxError();
}

Error Reader::ReadNumber(std::string_view& literal) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) {
    if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f')
      return TypeError("value into number");
    return SyntaxError();
  }
  size_t start = pos_;
  auto digits = [&] {
    size_t k = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - k;
  };
  if (s_[pos_] == '-') ++pos_;
  if (pos_ < s_.size() && s_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return SyntaxError();
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return SyntaxError();
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (digits() == 0) return SyntaxError();
  }
  literal = s_.substr(start, pos_ - start);
  return {};
}

namespace {
// Where a scanned string goes: nowhere when the value is only skipped.
struct Sink {
  std::string* s;
  void append(std::string_view from, size_t pos, size_t n) {
    if (s) s->append(from, pos, n);
  }
  Sink& operator+=(char c) {
    if (s) *s += c;
    return *this;
  }
  Sink& operator+=(const char* t) {
    if (s) *s += t;
    return *this;
  }
};
}  // namespace

Error Reader::ReadString(std::string& v) {
  std::string out;
  if (auto e = scanString(&out)) return e;
  v = std::move(out);
  return {};
}

Error Reader::scanString(std::string* dest) {
  char c = Peek();
  if (c != '"') {
    if (c == 0 || !(c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
                    (c >= '0' && c <= '9')))
      return SyntaxError();
    return TypeError("value into string");
  }
  ++pos_;
  Sink out{dest};
  size_t start = pos_;
  for (;;) {
    // Plain ASCII eight bytes at a time: no quote, backslash, control byte or high bit.
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto anyZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    while (pos_ + 8 <= s_.size()) {
      uint64_t x;
      std::memcpy(&x, s_.data() + pos_, 8);
      if (((x - ones * 0x20) & ~x & highs) | anyZero(x ^ (ones * '"')) |
          anyZero(x ^ (ones * '\\')) | (x & highs))
        break;
      pos_ += 8;
    }
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    unsigned char d = s_[pos_];
    if (d == '"') {
      out.append(s_, start, pos_ - start);
      ++pos_;
      break;
    }
    if (d < 0x20) return SyntaxError();
    if (d == '\\') {
      out.append(s_, start, pos_ - start);
      if (pos_ + 1 >= s_.size()) return Error("unexpected end of JSON input");
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](size_t at, char32_t& r) {
            if (at + 4 > s_.size()) return false;
            r = 0;
            for (size_t k = at; k < at + 4; ++k) {
              char h = s_[k];
              int v = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
              if (v < 0) return false;
              r = r << 4 | v;
            }
            return true;
          };
          char32_t r;
          if (!hex4(pos_, r)) return SyntaxError();
          pos_ += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            char32_t lo;
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                hex4(pos_ + 2, lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          if (dest) base::AppendRune(*dest, r);
          break;
        }
        default: pos_ -= 1; return SyntaxError();
      }
      start = pos_;
      continue;
    }
    if (d >= 0x80) {
      auto [r, n] = base::DecodeRune(s_, pos_);
      if (r == 0xFFFD && n == 1) {
        out.append(s_, start, pos_ - start);
        out += "\xEF\xBF\xBD";
        start = pos_ + 1;
      }
      pos_ += n;
      continue;
    }
    ++pos_;
  }
  return {};
}

Result<std::string_view> Reader::Skip() {
  char c = Peek();
  size_t start = pos_;
  Error err;
  if (c == '{') {
    err = Object([&](std::string) { return base::ErrOf(Skip()); });
  } else if (c == '[') {
    err = Array([&] { return base::ErrOf(Skip()); });
  } else if (c == '"') {
    err = scanString(nullptr);
  } else if (c == 't' || c == 'f') {
    bool ignored;
    err = ReadBool(ignored);
  } else if (c == 'n') {
    if (!TryNull()) err = SyntaxError();
  } else {
    std::string_view lit;
    err = ReadNumber(lit);
  }
  if (err) return std::unexpected(err);
  return s_.substr(start, pos_ - start);
}

bool Valid(std::string_view text) {
  Reader r(text);
  return r.Skip().has_value() && r.AtEnd();
}

Error ReadRaw(Reader& r, Raw& v) {
  auto span = r.Skip();
  if (!span) return span.error();
  v.text.assign(*span);
  return {};
}

Result<Value> ParseValue(std::string_view text) {
  Value v;
  if (auto e = Unmarshal(text, v)) return std::unexpected(e);
  return v;
}

Error ReadValue(Reader& r, Value& v) {
  auto span = r.Skip();
  if (!span) return span.error();
  // Built through our own reader so strings decode exactly as everywhere else.
  Reader again(*span);
  std::function<Error(Value&)> build = [&](Value& out) -> Error {
    char c = again.Peek();
    if (c == '{') {
      out = Value::object();
      return again.Object([&](std::string key) { return build(out[key]); });
    }
    if (c == '[') {
      out = Value::array();
      return again.Array([&] {
        out.push_back(nullptr);
        return build(out.back());
      });
    }
    if (c == '"') {
      std::string s;
      auto e = again.ReadString(s);
      out = s;
      return e;
    }
    if (c == 't' || c == 'f') {
      bool b;
      auto e = again.ReadBool(b);
      out = b;
      return e;
    }
    if (again.TryNull()) return out = nullptr, Error();
    std::string_view lit;
    if (auto e = again.ReadNumber(lit)) return e;
    out = Value::parse(lit);
    return {};
  };
  return build(v);
}

void WriteValue(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: w.Null(); break;
    case Value::value_t::boolean: w.Bool(v.get<bool>()); break;
    case Value::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case Value::value_t::number_float: w.Float(v.get<double>()); break;
    case Value::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case Value::value_t::binary:
      detail::WriteBase64(w, std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                              v.get_binary().size()));
      break;
    case Value::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteValue(w, e);
      w.EndArray();
      break;
    case Value::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        WriteValue(w, e);
      }
      w.EndObject();
      break;
  }
}

namespace detail {

bool IsEmptyValue(const Value& v) { return v.is_null(); }

void WriteBase64(Writer& w, std::string_view data) { w.String(base::Base64Encode(data)); }

bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

Error ReadFloat(Reader& r, double& v) {
  std::string_view lit;
  if (auto e = r.ReadNumber(lit)) return e;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc()) return Error(fmt::format("json: cannot unmarshal number {}", lit));
  return {};
}

Error ReadBase64(Reader& r, std::string& v) {
  std::string text;
  if (auto e = r.ReadString(text)) return e;
  auto d = base::Base64Decode(text);
  if (!d) return Error("illegal base64 data");
  v = std::move(*d);
  return {};
}

Error ReadTime(Reader& r, base::Time& v) {
  std::string text;
  if (auto e = r.ReadString(text)) return e;
  auto t = base::ParseRFC3339(text);
  if (!t) return Error(fmt::format("parsing time {} as RFC 3339", base::Quote(text)));
  v = *t;
  return {};
}

}  // namespace detail
}  // namespace velna::json

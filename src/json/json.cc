#include "json/json.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "json/strings.h"
#include "json/walker.h"

namespace velna::json {

namespace {
// Go's quoteChar: a byte as a syntax error shows it.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  base::AppendRune(rune, c);
  std::string q = base::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}
}  // namespace

namespace {
struct SkipHandler {
  void open(char) {}
  void close(char) {}
  void comma() {}
  Error key(Reader&, std::string_view) { return {}; }
  Error str(Reader&, std::string_view) { return {}; }
  void lit(std::string_view) {}
  Error num(Reader&, std::string_view) { return {}; }
};

// A number as Go's any holds it: a float64; integers it holds exactly stay integers here.
Error numberValue(Reader& r, std::string_view lit, Value& out) {
  if (lit.find_first_of(".eE") == std::string_view::npos && lit != "-0") {
    int64_t n;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    if (ec == std::errc() && n <= (int64_t(1) << 53) && n >= -(int64_t(1) << 53)) {
      out = n;
      return {};
    }
  }
  double d = 0;
  Reader again(lit);
  again.SetAt(r.At());
  if (auto e = detail::ReadFloat(again, d, &detail::TypeName<double>)) return e;
  if (auto e = again.Kept())
    return r.Mismatch(std::string("number ").append(lit), &detail::TypeName<double>, true);
  out = d;
  return {};
}

struct ValueHandler {
  Value& root;
  std::vector<Value*> stack;
  std::string name;  // the key of the member that comes next

  Value& slot() {
    if (stack.empty()) return root;
    Value& top = *stack.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return top.back();
    }
    return top[name];
  }
  void open(char c) {
    Value& v = slot();
    v = c == '{' ? Value::object() : Value::array();
    stack.push_back(&v);
  }
  void close(char) { stack.pop_back(); }
  void comma() {}
  Error key(Reader& r, std::string_view s) {
    Reader one(s);
    (void)r;
    return one.ReadString(name);
  }
  Error str(Reader&, std::string_view s) {
    std::string text;
    Reader one(s);
    auto e = one.ReadString(text);
    slot() = std::move(text);
    return e;
  }
  void lit(std::string_view s) { slot() = s == "null" ? Value(nullptr) : Value(s == "true"); }
  Error num(Reader& r, std::string_view s) {
    Value n;
    auto e = numberValue(r, s, n);
    slot() = std::move(n);
    return e;
  }
};
}  // namespace

// Reading.

std::optional<std::string_view> Reader::PlainString() {
  if (Peek() != '"') return std::nullopt;
  const char* begin = s_.data() + pos_ + 1;
  const char* end = s_.data() + s_.size();
  const char* p = scan<kHigh>(begin, end);
  if (p >= end || *p != '"') return std::nullopt;
  pos_ = static_cast<size_t>(p + 1 - s_.data());
  return std::string_view(begin, static_cast<size_t>(p - begin));
}

Error Reader::SyntaxError(std::string_view context) {
  if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
  return Error(fmt::format("invalid character {} {}", quoteChar(s_[pos_]), context));
}

Error Reader::afterValue(char close) {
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
  if (!saved_) {
    std::string text = fmt::format("json: cannot unmarshal {} into Go ", kind);
    if (path_) {
      std::vector<std::string_view> keys;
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
  if (c == 'n') return literal(*this, s_, pos_, "null", "null");
  if (c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9'))
    return Mismatch(detail::KindOf(c), [] { return std::string("bool"); });
  return SyntaxError("looking for beginning of value");
}

Error Reader::ReadNumber(std::string_view& literal) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) {
    literal = {};  // a value of another kind: kept as a type error and passed over
    if (pos_ < s_.size() && (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n'))
      return Mismatch(detail::KindOf(c), [] { return std::string("float64"); });
    return SyntaxError("looking for beginning of value");
  }
  size_t start = pos_;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  auto digits = [&] {
    while (digit()) ++pos_;
  };
  if (s_[pos_] == '-') {
    ++pos_;
    if (!digit()) return SyntaxError("in numeric literal");
  }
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
  literal = s_.substr(start, pos_ - start);
  return {};
}

Error Reader::ReadString(std::string& v) {
  char c = Peek();
  if (c != '"') {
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
          auto hex4 = [&](const char* at, char32_t& r) -> Error {
            r = 0;
            for (int k = 0; k < 4; ++k) {
              if (at + k >= end) {
                pos_ = s_.size();
                return Error("unexpected end of JSON input");
              }
              int h = hexValue(at[k]);
              if (h < 0) {
                pos_ = static_cast<size_t>(at + k - base);
                return SyntaxError("in \\u hexadecimal character escape");
              }
              r = r << 4 | static_cast<char32_t>(h);
            }
            return {};
          };
          char32_t r;
          if (auto err = hex4(p, r)) return err;
          p += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A pair only when a valid low half follows; else U+FFFD, as Go decodes it.
            char32_t lo = 0;
            if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && hexValue(p[2]) >= 0 &&
                hexValue(p[3]) >= 0 && hexValue(p[4]) >= 0 && hexValue(p[5]) >= 0) {
              (void)hex4(p + 2, lo);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          if (dest) base::AppendRune(*dest, r);
          break;
        }
        default:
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
  Peek();
  size_t start = pos_;
  SkipHandler h;
  if (auto e = Walker::walk(*this, h)) return std::unexpected(e);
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
  // Built in one pass; a value already there is replaced, as Go replaces an any.
  Value out;
  ValueHandler h{out, {}, {}};
  if (auto e = Walker::walk(r, h)) return e;
  v = std::move(out);
  return {};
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

// Go folds each rune to the smallest of its case orbit; the only runes outside ASCII whose
// orbit holds an ASCII letter are U+212A (Kelvin sign, with k) and U+017F (long s, with s).
bool EqualFold(std::string_view declared, std::string_view key) {
  size_t i = 0;
  for (char d : declared) {
    if (i >= key.size()) return false;
    unsigned char c = key[i];
    char up = d >= 'a' && d <= 'z' ? static_cast<char>(d - 32) : d;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z' ? c - 32 : c) != static_cast<unsigned char>(up)) return false;
      ++i;
    } else if (up == 'K' && key.substr(i, 3) == "\u212A") {
      i += 3;
    } else if (up == 'S' && key.substr(i, 2) == "\u017F") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

namespace detail {

bool IsEmptyValue(const Value& v) { return v.is_null(); }

void WriteBase64(Writer& w, std::string_view data) { w.String(base::Base64Encode(data)); }

std::string GoName(const char* mangled, bool qualified) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  for (std::string_view drop : {"velna::", "(anonymous namespace)::"})
    for (size_t k; (k = name.find(drop)) != std::string::npos;) name.erase(k, drop.size());
  if (!qualified) {
    if (auto k = name.rfind("::"); k != std::string::npos) name.erase(0, k + 2);
    return name;
  }
  std::string dotted;
  for (size_t k = 0; k < name.size(); ++k) {
    if (name.compare(k, 2, "::") == 0) ++k;
    dotted += name[k] == ':' ? '.' : name[k];
  }
  return dotted;
}

// Go's strconv.ParseFloat: a value too small for a float64 reads as zero, one too large is a
// type error.
Error ReadFloat(Reader& r, double& v, std::string (*type)()) {
  std::string_view lit;
  if (auto e = r.ReadNumber(lit)) return e;
  if (lit.empty()) return {};
  double d;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first significant digit tells underflow from overflow.
    std::string_view m = lit.substr(lit[0] == '-');
    size_t e = m.find_first_of("eE");
    int64_t exp10 = 0;
    if (e != std::string_view::npos) {
      std::string_view x = m.substr(e + 1);
      if (!x.empty() && x[0] == '+') x.remove_prefix(1);
      if (std::from_chars(x.data(), x.data() + x.size(), exp10).ec != std::errc())
        exp10 = x.starts_with('-') ? INT64_MIN / 2 : INT64_MAX / 2;
      m = m.substr(0, e);
    }
    size_t dot = m.find('.');
    std::string_view whole = m.substr(0, dot);
    int64_t lead = 0;  // position of the first nonzero digit relative to the point
    size_t nz = whole.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<int64_t>(whole.size() - nz);
    } else if (dot != std::string_view::npos) {
      std::string_view frac = m.substr(dot + 1);
      size_t f = frac.find_first_not_of('0');
      lead = f == std::string_view::npos ? 0 : -static_cast<int64_t>(f);
    }
    if (exp10 + lead < 0) {
      v = lit[0] == '-' ? -0.0 : 0.0;
      return {};
    }
    return r.Mismatch(std::string("number ").append(lit), type, true);
  }
  if (ec != std::errc()) return r.Mismatch(std::string("number ").append(lit), type, true);
  v = d;
  return {};
}

// As Go: the decoded bytes, not nil even when none; bad base64 leaves the value as it was.
Error ReadBase64(Reader& r, Bytes& v) {
  std::string text;
  std::optional<std::string_view> plain = r.PlainString();
  if (!plain) {
    if (auto e = r.ReadString(text)) return e;
    plain = text;
  }
  auto d = base::Base64Decode(*plain);
  if (!d) {
    r.Fail(Error("illegal base64 data"), false);
    return {};
  }
  v = Bytes(std::move(*d));
  return {};
}

void WriteTime(Writer& w, base::Time t) {
  auto text = base::FormatRFC3339(t);
  if (!text) {
    w.Fail(Error("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: " +
                 text.error().Text()));
    w.Null();
    return;
  }
  w.String(*text);
}

// As Go's Time.UnmarshalJSON: the text between the quotes as it stands (escapes are not
// decoded), strictly RFC 3339.
Error ReadTime(Reader& r, base::Time& v) {
  char c = r.Peek();
  auto span = r.Skip();
  if (!span) return span.error();
  if (c != '"') {
    r.Fail(Error("Time.UnmarshalJSON: input is not a JSON string"), true);
    return {};
  }
  std::string_view text = span->substr(1, span->size() - 2);
  auto t = base::ParseRFC3339(text);
  if (!t) {
    r.Fail(Error(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse {} "
                             "as RFC 3339",
                             base::Quote(text), base::Quote(text))),
           true);
    return {};
  }
  v = *t;
  return {};
}

}  // namespace detail
}  // namespace velna::json

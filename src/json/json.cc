#include "json/json.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace velna::json {

Error ReadRaw(Reader& r, Raw& v) {
  auto span = r.Skip();
  if (!span) return span.error();
  v.text.assign(*span);
  return {};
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

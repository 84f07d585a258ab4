#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/strings.h"
#include "json/walker.h"

namespace velna::json {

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
  size_t e = t.find('e');
  // to_chars writes at least two exponent digits; Go drops a leading zero.
  if (e != std::string_view::npos && t.size() - e == 4 && t[e + 2] == '0') {
    out_.append(t.substr(0, e + 2));
    out_ += t.back();
    return;
  }
  out_.append(t);
}

void Writer::String(std::string_view s) {
  Sep();
  appendQuoted(out_, s);
}

void Writer::Key(std::string_view k) {
  Sep();
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::PlainKey(std::string_view k) {
  Sep();
  size_t old = out_.size();
  out_.resize_and_overwrite(old + k.size() + 3, [&](char* buf, size_t) {
    buf[old] = '"';
    std::memcpy(buf + old + 1, k.data(), k.size());
    buf[old + 1 + k.size()] = '"';
    buf[old + 2 + k.size()] = ':';
    return old + k.size() + 3;
  });
  afterKey_ = true;
}

namespace {
// Go's compact: spaces dropped, <, >, &, U+2028 and U+2029 in strings escaped.
struct CompactHandler {
  std::string& out;
  void open(char c) { out += c; }
  void close(char c) { out += c; }
  void comma() { out += ','; }
  Error key(Reader& r, std::string_view s) {
    str(r, s);
    out += ':';
    return {};
  }
  Error str(Reader&, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while ((p = scan<kHigh | kHtml>(p, end)) < end) {
      unsigned char c = *p;
      if (c == '\\') {
        p += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        out.append(run, p);
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        run = ++p;
        continue;
      }
      if (c == 0xE2 && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
          (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
        out.append(run, p);
        out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
        run = p += 3;
        continue;
      }
      ++p;  // the quotes at both ends, other bytes of UTF-8
    }
    out.append(run, end);
    return {};
  }
  void lit(std::string_view s) { out += s; }
  Error num(Reader&, std::string_view s) {
    out += s;
    return {};
  }
};
}  // namespace

void Writer::RawText(std::string_view text) {
  // Checked and compacted in one pass; the output is taken back when the text is not valid.
  Sep();
  size_t size = out_.size();
  Reader r(text);
  CompactHandler h{out_};
  Error err = Walker::walk(r, h);
  if (!err && !r.AtEnd()) err = r.SyntaxError("after top-level value");
  if (err) {
    out_.resize(size);
    Fail(Error("json: error calling MarshalJSON for type json.RawMessage: " + err.Text()));
    out_ += "null";
  }
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Reader r(text);
  CompactHandler h{out};
  (void)Walker::walk(r, h);
  return out;
}

}  // namespace velna::json

/*
 * Builds and writes generic values. ReadValue drives the shared Walker with a ValueHandler, which
 * keeps pointers to the open containers and puts each value into the slot where it belongs.
 * Numbers go through numberValue, which keeps exact integers as integers and makes everything else
 * a double. WriteValue recurses over a Value with one Writer call per node, and ParseValue wraps
 * Unmarshal into a Result.
 */
#include "json/value.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/walker.h"

namespace velna::json {

namespace {
// A number as Go's any holds it: a float64; integers it holds exactly stay integers here.
Error numberValue(Reader& r, std::string_view lit, Value& out) {
  // For example, 9007199254740993 has no point or exponent but lies beyond 2^53, so it falls
  // through to the double path and reads back as 9007199254740992. "-0" is excluded so that it
  // stays a negative-zero double.
  if (lit.find_first_of(".eE") == std::string_view::npos && lit != "-0") {
    int64_t n;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    if (ec == std::errc() && n <= (int64_t(1) << 53) && n >= -(int64_t(1) << 53)) {
      out = n;
      return {};
    }
  }
  double d = 0;
  // A second reader over the literal alone, set to r's offset, so any error it gives points at the
  // right place.
  Reader again(lit);
  again.SetAt(r.At());
  if (auto e = detail::ReadFloat(again, d, &detail::TypeName<double>)) return e;
  // An error the float read keeps instead of returning, such as for 1e400, becomes a mismatch on r
  // that names the literal.
  if (auto e = again.Kept())
    return r.Mismatch(std::string("number ").append(lit), &detail::TypeName<double>, true);
  out = d;
  return {};
}

struct ValueHandler {
  Value& root;
  std::vector<Value*> stack;
  std::string name;  // the key of the member that comes next

  // Only the top container ever grows, and its earlier elements are already closed, so the
  // pointers lower in the stack stay valid.
  Value& slot() {
    if (stack.empty()) return root;
    Value& top = *stack.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return top.back();
    }
    // Assigning to top[name] replaces the earlier value when a key repeats.
    return top[name];
  }
  void open(char c) {
    Value& v = slot();
    v = c == '{' ? Value::object() : Value::array();
    stack.push_back(&v);
  }
  void close(char) { stack.pop_back(); }
  void comma() {}
  // The quoted key text is decoded into name, which the next slot() call uses.
  Error key(Reader& r, std::string_view s) {
    Reader one(s);
    (void)r;
    return one.ReadString(name);
  }
  // The decoded text is stored even when decoding fails; the error is still returned.
  Error str(Reader&, std::string_view s) {
    std::string text;
    Reader one(s);
    auto e = one.ReadString(text);
    slot() = std::move(text);
    return e;
  }
  // The walker passes only null, true or false here.
  void lit(std::string_view s) { slot() = s == "null" ? Value(nullptr) : Value(s == "true"); }
  Error num(Reader& r, std::string_view s) {
    Value n;
    auto e = numberValue(r, s, n);
    slot() = std::move(n);
    return e;
  }
};
}  // namespace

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

// Discarded values are written as null and binary values as base64. Object members come out in the
// Value's own key order.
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

}  // namespace velna::json

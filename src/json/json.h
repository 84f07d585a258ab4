// The system's one JSON option set, with Go's encoding/json behaviour, because peers and stored
// files expect it. Each record declares its fields once, in a static JsonFields(); that one
// declaration drives both writing and reading:
//
//   struct Hunk {
//     int OldStart = 0;
//     std::string Old;
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field("old_start", &Hunk::OldStart, json::OmitEmpty),
//                           json::Field("old", &Hunk::Old, json::OmitEmpty));
//     }
//   };
//
// Writing: declared order; map keys in byte order; no spaces; <, >, &, U+2028, U+2029 escaped;
// invalid UTF-8 as \ufffd; floats in Go's shortest form; bytes as base64; durations as whole
// nanoseconds; times as RFC 3339. Reading: exact key first, else ASCII case-insensitive; unknown
// keys ignored; null leaves a plain field as it was and clears an optional, pointer or list.
// Other types can take part by defining JsonWrite(Writer&) const, JsonRead(Reader&) and
// optionally JsonEmpty() const.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velna::json {

using base::Error;
using base::Result;

enum class Omit { Always, Empty, Zero };
inline constexpr Omit Always = Omit::Always;
inline constexpr Omit OmitEmpty = Omit::Empty;  // "", 0, false, none, empty list or map
inline constexpr Omit OmitZero = Omit::Zero;    // only the type's zero value (the zero time)

template <class C, class M>
struct FieldDef {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Omit omit;
  bool inlined;  // an embedded record whose keys sit at this record's level
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, Omit omit = Always) {
  return {key, member, omit, false};
}
template <class C, class M>
constexpr FieldDef<C, M> Inline(M C::*member) {
  return {{}, member, Always, true};
}
template <class... F>
constexpr auto Fields(F... f) {
  return std::tuple<F...>(f...);
}

// Raw JSON text: kept as received when read, written compacted.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Bytes: written as standard base64 text.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

// A JSON value of any shape (objects keep their keys sorted).
using Value = nlohmann::json;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { Sep(), out_ += "null"; }
  void Bool(bool b) { Sep(), out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void String(std::string_view s);
  void RawText(std::string_view text);  // a JSON text, compacted and escaped as Go does
  void BeginObject() { Sep(), out_ += '{', first_ = true; }
  void EndObject() { out_ += '}', first_ = false; }
  void BeginArray() { Sep(), out_ += '[', first_ = true; }
  void EndArray() { out_ += ']', first_ = false; }
  void Key(std::string_view k);  // the value follows with no separator
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& Err() const { return err_; }
  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
  Error err_;
};

// A pull reader over one JSON text.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  char Peek();  // the next non-space character, 0 at the end
  bool AtEnd() { return Peek() == 0; }
  bool TryNull();  // consumes a null literal when one comes next
  Error ReadBool(bool& v);
  Error ReadNumber(std::string_view& literal);
  Error ReadString(std::string& v);
  Result<std::string_view> Skip();  // any value, validated; gives its text
  // Calls onKey(key) for each member; onKey must read the member's value.
  template <class F>
  Error Object(F&& onKey);
  template <class F>
  Error Array(F&& onElem);
  Error TypeError(std::string_view what);
  Error SyntaxError();

  // Objects and arrays nest at most this deep, so that no input can exhaust the stack.
  static constexpr int kMaxDepth = 1000;

 private:
  bool Eat(char c);
  Error Enter();
  Error scanString(std::string* out);  // out null: validate only
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

Error ReadValue(Reader& r, Value& v);
void WriteValue(Writer& w, const Value& v);
Error ReadRaw(Reader& r, Raw& v);
Result<Value> ParseValue(std::string_view text);
std::string Compact(std::string_view text);  // assumes valid JSON

namespace detail {

bool IsEmptyValue(const Value& v);
void WriteBase64(Writer& w, std::string_view data);
bool EqualFold(std::string_view a, std::string_view b);
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Record = requires {
  T::JsonFields();
};
template <class T>
concept Custom = requires(const T& t, T& m, Writer& w, Reader& r) {
  t.JsonWrite(w);
  { m.JsonRead(r) } -> std::same_as<Error>;
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> ||
                     std::is_same_v<T, Bytes> || IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value || IsShared<T>::value)
    return !v;
  else if constexpr (std::is_same_v<T, base::Duration>)
    return v.count() == 0;
  else if constexpr (std::is_same_v<T, Value>)
    return IsEmptyValue(v);
  else if constexpr (requires { v.JsonEmpty(); })
    return v.JsonEmpty();
  else
    return false;  // records and times are never empty, as in Go
}
template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>)
    return base::IsZero(v);
  else
    return IsEmpty(v);
}

template <class T>
void WriteAny(Writer& w, const T& v);

template <class T>
void WriteFields(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) {
          const auto& m = v.*(f.member);
          if (f.inlined) {
            if constexpr (Record<std::decay_t<decltype(m)>>) WriteFields(w, m);
            return;
          }
          if (f.omit == Omit::Empty && IsEmpty(m)) return;
          if (f.omit == Omit::Zero && IsZero(m)) return;
          w.Key(f.key);
          WriteAny(w, m);
        };
        (one(f), ...);
      },
      T::JsonFields());
}

template <class T>
void WriteAny(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty())
      w.Null();
    else
      w.RawText(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    WriteBase64(w, v.data);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.String(base::FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (!v)
      w.Null();
    else
      WriteAny(w, *v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return w.Null();  // Go writes a missing list as null
    w.BeginArray();
    for (const auto& e : v) WriteAny(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return w.Null();
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteAny(w, e);
    }
    w.EndObject();
  } else if constexpr (Custom<T>) {
    v.JsonWrite(w);
  } else {
    static_assert(Record<T>, "type has no JSON form");
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  }
}
template <class T>
Error ReadAny(Reader& r, T& v);

// One pass over the declared fields (and those of inlined records): exact or case-folded.
template <class T>
bool ReadField(Reader& r, T& v, std::string_view key, bool fold, Error& err) {
  return std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) -> bool {
          auto& m = v.*(f.member);
          if (f.inlined) {
            if constexpr (Record<std::decay_t<decltype(m)>>) return ReadField(r, m, key, fold, err);
            return false;
          }
          if (fold ? !EqualFold(f.key, key) : f.key != key) return false;
          err = ReadAny(r, m);
          return true;
        };
        return (one(f) || ...);
      },
      T::JsonFields());
}
template <class T>
Error ReadInteger(Reader& r, T& v) {
  std::string_view lit;
  if (auto e = r.ReadNumber(lit)) return e;
  T out{};
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec != std::errc() || p != lit.data() + lit.size())
    return r.TypeError(std::string("number ") + std::string(lit));
  v = out;
  return {};
}
Error ReadFloat(Reader& r, double& v);
Error ReadBase64(Reader& r, std::string& v);
Error ReadTime(Reader& r, base::Time& v);

template <class T>
Error ReadAny(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, Raw>) {
    return ReadRaw(r, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return ReadValue(r, v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.TryNull()) return v.reset(), Error();
    if (!v) v.emplace();
    return ReadAny(r, *v);
  } else if constexpr (IsShared<T>::value) {
    if (r.TryNull()) return v.reset(), Error();
    auto p = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (auto e = ReadAny(r, *p)) return e;
    v = std::move(p);
    return {};
  } else if constexpr (Custom<T>) {
    return v.JsonRead(r);
  } else {
    if (r.TryNull()) {
      if constexpr (IsVector<T>::value) v.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      return r.ReadBool(v);
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> n{};
      if (auto e = ReadInteger(r, n)) return e;
      v = static_cast<T>(n);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(r, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d;
      if (auto e = ReadFloat(r, d)) return e;
      v = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      return r.ReadString(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return ReadBase64(r, v.data);
    } else if constexpr (std::is_same_v<T, base::Duration>) {
      int64_t n;
      if (auto e = ReadInteger(r, n)) return e;
      v = base::Duration(n);
      return {};
    } else if constexpr (std::is_same_v<T, base::Time>) {
      return ReadTime(r, v);
    } else if constexpr (IsVector<T>::value) {
      v.clear();
      return r.Array([&] { return ReadAny(r, v.emplace_back()); });
    } else if constexpr (IsMap<T>::value) {
      return r.Object([&](std::string key) { return ReadAny(r, v[std::move(key)]); });
    } else {
      static_assert(Record<T>, "type has no JSON form");
      return r.Object([&](std::string key) -> Error {
        Error err;
        if (ReadField(r, v, key, false, err) || ReadField(r, v, key, true, err)) return err;
        return base::ErrOf(r.Skip());
      });
    }
  }
}

}  // namespace detail

inline Error Reader::Enter() {
  if (depth_ >= kMaxDepth) return Error("exceeded max depth");
  ++depth_;
  return {};
}

template <class F>
Error Reader::Object(F&& onKey) {
  if (!Eat('{')) return Peek() == 0 ? SyntaxError() : TypeError("value into object");
  if (auto e = Enter()) return e;
  struct leave {
    int& depth;
    ~leave() { --depth; }
  } left{depth_};
  if (Eat('}')) return {};
  for (;;) {
    std::string key;
    if (Peek() != '"') return SyntaxError();
    if (auto e = ReadString(key)) return e;
    if (!Eat(':')) return SyntaxError();
    if (auto e = onKey(std::move(key))) return e;
    if (Eat(',')) continue;
    if (Eat('}')) return {};
    return SyntaxError();
  }
}

template <class F>
Error Reader::Array(F&& onElem) {
  if (!Eat('[')) return Peek() == 0 ? SyntaxError() : TypeError("value into array");
  if (auto e = Enter()) return e;
  struct leave {
    int& depth;
    ~leave() { --depth; }
  } left{depth_};
  if (Eat(']')) return {};
  for (;;) {
    if (auto e = onElem()) return e;
    if (Eat(',')) continue;
    if (Eat(']')) return {};
    return SyntaxError();
  }
}

template <class T>
void Write(Writer& w, const T& v) {
  detail::WriteAny(w, v);
}

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out);
  detail::WriteAny(w, v);
  if (w.Err()) return std::unexpected(w.Err());
  return out;
}

// Appends v's JSON to out; on failure out is left as it was.
template <class T>
Error AppendJSON(std::string& out, const T& v) {
  size_t size = out.size();
  Writer w(out);
  detail::WriteAny(w, v);
  if (w.Err()) out.resize(size);
  return w.Err();
}

template <class T>
Error Read(Reader& r, T& v) {
  return detail::ReadAny(r, v);
}

// Decodes one whole JSON text into v.
template <class T>
Error Unmarshal(std::string_view text, T& v) {
  Reader r(text);
  if (auto e = detail::ReadAny(r, v)) return e;
  if (!r.AtEnd()) return r.SyntaxError();
  return {};
}

// Whether the text is one valid JSON value.
bool Valid(std::string_view text);

}  // namespace velna::json

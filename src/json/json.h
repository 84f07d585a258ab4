// The system's one JSON option set, with Go's encoding/json behaviour, because peers and stored
// files expect it. Each record declares its fields once, in a static JsonFields(); that one
// declaration drives both writing and reading:
//
//   struct Hunk {
//     int64_t OldStart = 0;
//     std::string Old;
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field("old_start", &Hunk::OldStart, json::OmitEmpty),
//                           json::Field("old", &Hunk::Old, json::OmitEmpty));
//     }
//   };
//
// Writing: declared order; map keys in byte order; no spaces; <, >, &, U+2028, U+2029 escaped;
// invalid UTF-8 as \ufffd; floats in Go's shortest form; bytes as base64; durations as whole
// nanoseconds; times as RFC 3339 with their offset.
//
// Reading: exact key first, else Go's case folding (declared keys are ASCII); unknown keys
// ignored; null leaves a plain field as it was and clears an optional, pointer, list, map or
// bytes. As in Go, a record read again merges (also through a shared pointer, which gets a copy),
// list elements are read into the existing ones, a map element starts from zero. A value of the
// wrong type is Go's type error: the field keeps its value, reading goes on, and the first such
// error is returned at the end unless the text is not valid JSON (that error wins).
//
// Nil against empty: a std::vector or std::map is a list or map, written [] or {} when empty,
// never null: what an answer calls a list is [] when it holds nothing. A record field that keeps
// Go's nil apart from an empty list as read and written is a Nilable of it (nil, written null,
// until it holds something or is read from [] or {}), or a std::optional of it (none is null).
// Bytes keep the difference themselves: a default Bytes is nil (null), one made from data (even
// none) or read from "" is not.
//
// Other types can take part by defining JsonWrite(Writer&) const, JsonRead(Reader&) and
// optionally JsonEmpty() const.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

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

// Bytes: written as standard base64 text; nil (written null) until given data or read from a
// text, as Go's []byte.
struct Bytes {
  std::string data;
  bool made = false;  // not nil though empty
  Bytes() = default;
  Bytes(std::string d) : data(std::move(d)), made(true) {}  // NOLINT: data converts
  bool empty() const { return data.empty(); }
  bool nil() const { return data.empty() && !made; }
  bool operator==(const Bytes&) const = default;
};

// A list or map that keeps Go's nil apart from an empty one: nil until it holds something, is
// read from [] or {}, or is marked made.
template <class C>
struct Nilable : C {
  using Base = C;
  using C::C;
  Nilable() = default;
  Nilable(C c) : C(std::move(c)), made(true) {}  // NOLINT: a list converts
  bool made = false;
  bool nil() const { return this->empty() && !made; }
};

Error ReadRaw(Reader& r, Raw& v);
// Go's case folding of keys (bytes.EqualFold) between a declared ASCII key and any text.
bool EqualFold(std::string_view declared, std::string_view key);

namespace detail {

bool IsEmptyValue(const Value& v);
void WriteBase64(Writer& w, std::string_view data);
void WriteTime(Writer& w, base::Time t);
std::string GoName(const char* mangled, bool qualified);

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
struct IsNilable : std::false_type {};
template <class C>
struct IsNilable<Nilable<C>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
// A list, map or bytes: what Go holds as a slice or map, nil when empty.
template <class T>
inline constexpr bool IsSliceLike =
    IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, Bytes> || IsNilable<T>::value;

template <class T>
concept Record = requires {
  T::JsonFields();
};
template <class T>
concept Custom = requires(const T& t, T& m, Writer& w, Reader& r) {
  t.JsonWrite(w);
  { m.JsonRead(r) } -> std::same_as<Error>;
};

// The Go name of a type, as type errors print it.
template <class T>
std::string TypeName() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, std::string>)
    return "string";
  else if constexpr (std::is_same_v<U, Bytes>)
    return "[]uint8";
  else if constexpr (std::is_same_v<U, Raw>)
    return "json.RawMessage";
  else if constexpr (std::is_same_v<U, Value>)
    return "interface {}";
  else if constexpr (std::is_same_v<U, base::Duration>)
    return "time.Duration";
  else if constexpr (std::is_same_v<U, base::Time>)
    return "time.Time";
  else if constexpr (std::is_floating_point_v<U>)
    return sizeof(U) == 4 ? "float32" : "float64";
  else if constexpr (std::is_integral_v<U>) {
    std::string n = std::is_signed_v<U> ? "int" : "uint";
    return sizeof(U) == 8 ? n : n + std::to_string(sizeof(U) * 8);
  } else if constexpr (IsVector<U>::value)
    // append, not a literal + a temporary, on which g++ 12 warns falsely (-Wrestrict)
    return std::string("[]").append(TypeName<typename U::value_type>());
  else if constexpr (IsMap<U>::value)
    return std::string("map[string]").append(TypeName<typename U::mapped_type>());
  else if constexpr (IsOptional<U>::value) {
    if constexpr (IsSliceLike<typename U::value_type>)
      return TypeName<typename U::value_type>();
    else
      return std::string("*").append(TypeName<typename U::value_type>());
  } else if constexpr (IsShared<U>::value)
    return std::string("*").append(TypeName<typename U::element_type>());
  else
    return GoName(typeid(U).name(), true);
}
template <class T>
std::string RecordName() {
  return GoName(typeid(T).name(), false);
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> || IsSliceLike<T>)
    return v.empty();
  else if constexpr (IsOptional<T>::value) {
    if constexpr (IsSliceLike<typename T::value_type>)
      return !v || v->empty();  // Go's omitempty looks at the length
    else
      return !v;
  } else if constexpr (IsShared<T>::value)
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

// Declared keys are plain ASCII: written as they stand and folded as Go folds ASCII.
constexpr bool PlainKey(std::string_view k) {
  for (char c : k)
    if (static_cast<unsigned char>(c) >= 0x80 || c < 0x20 || c == '"' || c == '\\' || c == '<' ||
        c == '>' || c == '&')
      return false;
  return true;
}

template <class T>
void WriteAny(Writer& w, const T& v);

// A record's declared fields, made once.
template <class T>
inline constexpr auto kFields = T::JsonFields();

template <class T>
void WriteFields(Writer& w, const T& v);

template <class T, size_t I>
void WriteField(Writer& w, const T& v) {
  constexpr const auto& f = std::get<I>(kFields<T>);
  const auto& m = v.*(f.member);
  if constexpr (f.inlined) {
    if constexpr (Record<std::decay_t<decltype(m)>>) WriteFields(w, m);
  } else {
    if constexpr (f.omit == Omit::Empty) {
      if (IsEmpty(m)) return;
    } else if constexpr (f.omit == Omit::Zero) {
      if (IsZero(m)) return;
    }
    w.PlainKey(f.key);
    WriteAny(w, m);
  }
}
template <class T, size_t... I>
void WriteFieldsIn(Writer& w, const T& v, std::index_sequence<I...>) {
  (WriteField<T, I>(w, v), ...);
}
template <class T>
void WriteFields(Writer& w, const T& v) {
  WriteFieldsIn(w, v,
                std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(kFields<T>)>>>{});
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
    if (v.nil()) return w.Null();
    WriteBase64(w, v.data);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, base::Time>) {
    WriteTime(w, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return w.Null();
    if constexpr (IsVector<typename T::value_type>::value) {
      if (v->empty()) return w.BeginArray(), w.EndArray();
    } else if constexpr (IsMap<typename T::value_type>::value) {
      if (v->empty()) return w.BeginObject(), w.EndObject();
    } else if constexpr (std::is_same_v<typename T::value_type, Bytes>) {
      if (v->empty()) return w.String("");
    }
    WriteAny(w, *v);
  } else if constexpr (IsShared<T>::value) {
    if (!v)
      w.Null();
    else
      WriteAny(w, *v);
  } else if constexpr (IsNilable<T>::value) {
    if (v.nil()) return w.Null();
    WriteAny(w, static_cast<const typename T::Base&>(v));
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteAny(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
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
    static_assert(
        std::apply([](const auto&... f) { return (PlainKey(f.key) && ...); }, T::JsonFields()),
        "declared keys are plain ASCII");
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  }
}
template <class T>
Error ReadAny(Reader& r, T& v);

// A record's declared fields as a table: its keys, and one reader per field, so that a key is
// found without building anything. Keys mostly come in declared order (we write them so), so a
// search starts after the field found last.
template <class T>
struct Table {
  static constexpr const auto& fields = kFields<T>;
  static constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, fields);
  static constexpr auto inlined =
      std::apply([](const auto&... f) { return std::array<bool, N>{f.inlined...}; }, fields);
  static constexpr bool anyInlined =
      std::apply([](const auto&... f) { return (f.inlined || ...); }, fields);

  template <size_t I>
  static Error readOne(Reader& r, T& v) {
    const auto& f = std::get<I>(fields);
    Reader::Path here{r.At(), f.key, &RecordName<T>};
    r.SetAt(&here);
    Error e = ReadAny(r, v.*(f.member));
    r.SetAt(here.up);
    return e;
  }
  template <size_t... I>
  static constexpr auto makeReaders(std::index_sequence<I...>) {
    return std::array<Error (*)(Reader&, T&), N>{&readOne<I>...};
  }
  static constexpr auto readers = makeReaders(std::make_index_sequence<N>{});

  // Keys are short: a loop beats a call to memcmp.
  static bool same(std::string_view a, std::string_view b) {
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  static int find(std::string_view key, size_t& hint) {
    for (size_t k = 0; k < N; ++k) {
      size_t i = hint + k < N ? hint + k : hint + k - N;
      if (keys[i].size() == key.size() && !inlined[i] && same(keys[i], key)) {
        hint = i + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  static int findFold(std::string_view key) {
    for (size_t i = 0; i < N; ++i)
      if (!inlined[i] && EqualFold(keys[i], key)) return static_cast<int>(i);
    return -1;
  }
};

// Reads the member named key into its field (or that of an inlined record): exact or folded.
template <class T>
bool ReadField(Reader& r, T& v, std::string_view key, bool fold, Error& err, size_t& hint) {
  using Tab = Table<T>;
  int i = fold ? Tab::findFold(key) : Tab::find(key, hint);
  if (i >= 0) {
    err = Tab::readers[static_cast<size_t>(i)](r, v);
    return true;
  }
  if constexpr (Tab::anyInlined) {
    return std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& f) -> bool {
            auto& m = v.*(f.member);
            size_t h = 0;
            if constexpr (Record<std::decay_t<decltype(m)>>)
              return f.inlined && ReadField(r, m, key, fold, err, h);
            return false;
          };
          return (one(f) || ...);
        },
        Tab::fields);
  }
  return false;
}

template <class T>
Error ReadInteger(Reader& r, T& v) {
  std::string_view lit;
  if (auto e = r.ReadNumber(lit)) return e;
  if (lit.empty()) return {};
  T out{};
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    return r.Mismatch(std::string("number ").append(lit), &TypeName<T>, true);
  }
  v = out;
  return {};
}
Error ReadFloat(Reader& r, double& v, std::string (*type)());
Error ReadBase64(Reader& r, Bytes& v);
Error ReadTime(Reader& r, base::Time& v);

template <class T>
Error ReadAny(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, Raw>) {
    return ReadRaw(r, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return ReadValue(r, v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.TryNull()) return v.reset(), Error();
    if (!v) v.emplace();  // as Go allocates behind a nil pointer before reading
    return ReadAny(r, *v);
  } else if constexpr (IsShared<T>::value) {
    if (r.TryNull()) return v.reset(), Error();
    using E = std::remove_const_t<typename T::element_type>;
    // A shared record never changes: a repeated key merges into a copy.
    auto p = v ? std::make_shared<E>(*v) : std::make_shared<E>();
    if (auto e = ReadAny(r, *p)) return e;
    v = std::move(p);
    return {};
  } else if constexpr (Custom<T>) {
    return v.JsonRead(r);
  } else if constexpr (IsNilable<T>::value) {
    if (r.TryNull()) return v = T{}, Error();
    if (r.Peek() == (IsMap<typename T::Base>::value ? '{' : '[')) v.made = true;
    return ReadAny(r, static_cast<typename T::Base&>(v));
  } else {
    if (r.TryNull()) {
      if constexpr (IsSliceLike<T>) v = T{};
      return {};
    }
    char c = r.Peek();
    if constexpr (std::is_same_v<T, bool>) {
      if (c != 't' && c != 'f') return r.Mismatch(KindOf(c), &TypeName<T>);
      return r.ReadBool(v);
    } else if constexpr (std::is_enum_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(KindOf(c), &TypeName<T>);
      std::underlying_type_t<T> n = static_cast<std::underlying_type_t<T>>(v);
      if (auto e = ReadInteger(r, n)) return e;
      v = static_cast<T>(n);
      return {};
    } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, base::Duration>) {
      if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(KindOf(c), &TypeName<T>);
      if constexpr (std::is_same_v<T, base::Duration>) {
        int64_t n = v.count();
        if (auto e = ReadInteger(r, n)) return e;
        v = base::Duration(n);
        return {};
      } else {
        return ReadInteger(r, v);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(KindOf(c), &TypeName<T>);
      double d = v;
      if (auto e = ReadFloat(r, d, &TypeName<T>)) return e;
      v = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return r.Mismatch(KindOf(c), &TypeName<T>);
      return r.ReadString(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (c == '"') return ReadBase64(r, v);
      if (c != '[') return r.Mismatch(KindOf(c), &TypeName<T>);
      v.made = true;
      // A list of numbers, one byte each, as Go reads a []byte given as an array.
      size_t i = 0;
      auto e = r.Array([&] {
        if (i >= v.data.size()) v.data.push_back(0);
        uint8_t b = static_cast<uint8_t>(v.data[i++]);
        auto err = ReadAny(r, b);
        v.data[i - 1] = static_cast<char>(b);
        return err;
      });
      v.data.resize(i);
      return e;
    } else if constexpr (std::is_same_v<T, base::Time>) {
      return ReadTime(r, v);
    } else if constexpr (IsVector<T>::value) {
      if (c != '[') return r.Mismatch(KindOf(c), &TypeName<T>);
      size_t i = 0;
      auto e = r.Array([&] {
        if (i == v.size()) v.emplace_back();
        return ReadAny(r, v[i++]);
      });
      v.resize(i);
      return e;
    } else if constexpr (IsMap<T>::value) {
      if (c != '{') return r.Mismatch(KindOf(c), &TypeName<T>);
      return r.Object([&](std::string_view key) {
        std::string k(key);
        typename T::mapped_type elem{};  // each element starts from zero, as in Go
        auto e = ReadAny(r, elem);
        v.insert_or_assign(std::move(k), std::move(elem));
        return e;
      });
    } else {
      static_assert(Record<T>, "type has no JSON form");
      static_assert(
          std::apply([](const auto&... f) { return (PlainKey(f.key) && ...); }, T::JsonFields()),
          "declared keys are plain ASCII");
      if (c != '{') return r.Mismatch(KindOf(c), &TypeName<T>);
      size_t hint = 0;
      return r.Object([&](std::string_view key) -> Error {
        Error err;
        if (ReadField(r, v, key, false, err, hint) || ReadField(r, v, key, true, err, hint))
          return err;
        return base::ErrOf(r.Skip());
      });
    }
  }
}

}  // namespace detail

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

// Reads one value into v: a syntax error at once, else the first kept error (see Reader).
template <class T>
Error Read(Reader& r, T& v) {
  if (auto e = detail::ReadAny(r, v)) return e;
  return r.Kept();
}

// Decodes one whole JSON text into v.
template <class T>
Error Unmarshal(std::string_view text, T& v) {
  Reader r(text);
  if (auto e = detail::ReadAny(r, v)) return e;
  if (!r.AtEnd()) return r.SyntaxError("after top-level value");
  return r.Kept();
}

}  // namespace velna::json

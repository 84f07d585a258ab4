// Reading JSON with the errors Go's decoder gives; json.h reads records through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace velna::json {

using base::Error;
using base::Result;

// A pull reader over one JSON text. Syntax errors end reading; type errors are kept (Mismatch)
// and reading goes on, as Go's decoder does.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  // The next non-space byte; 0 at the end (and for a NUL byte, which is invalid).
  char Peek() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return 0;
  }
  bool AtEnd() { return Peek() == 0 && pos_ >= s_.size(); }
  // Consumes a null literal when one comes next.
  bool TryNull() {
    if (Peek() == 'n' && s_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
      return true;
    }
    return false;
  }
  // The text of a string that comes next when it has nothing to decode (no escapes, only
  // ASCII), consumed; else none and nothing consumed.
  std::optional<std::string_view> PlainString();
  Error ReadBool(bool& v);
  Error ReadNumber(std::string_view& literal);  // literal empty: another kind, kept as an error
  Error ReadString(std::string& v);
  Result<std::string_view> Skip();  // any value, validated; gives its text
  // Calls onKey(key) for each member; onKey must read the member's value. The key is a
  // std::string_view valid until the value is read (or a std::string, if onKey takes one).
  template <class F>
  Error Object(F&& onKey);
  template <class F>
  Error Array(F&& onElem);

  // Records a value of the wrong type (kind: "string", "number 1.5", ...) for a target of Go
  // type `type`, and skips it unless it was read already. Only the first is kept, as in Go.
  Error Mismatch(std::string_view kind, std::string (*type)(), bool consumed = false);
  // A failure that is not about JSON syntax (a bad time, bad base64): kept like a type error,
  // but the first one wins over type errors, as Go returns it at once.
  void Fail(Error e, bool hard);
  Error Kept() const { return hard_ ? hard_ : saved_; }
  Error SyntaxError(std::string_view context);  // "invalid character 'x' " + context

  // Objects and arrays nest at most this deep (Go's limit).
  static constexpr int kMaxDepth = 10000;

  // Where the value being read sits, for Go's "Go struct field T.a.b" in type errors.
  struct Path {
    const Path* up;
    std::string_view key;
    std::string (*record)();
  };
  const Path* At() const { return path_; }
  void SetAt(const Path* p) { path_ = p; }

 private:
  friend struct Walker;
  bool Eat(char c) {
    if (Peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  Error Enter() {
    if (depth_ >= kMaxDepth) return SyntaxError("exceeded max depth");
    ++depth_;
    return {};
  }
  Error readKey(std::string_view& key);
  Error scanString(std::string* out);  // out null: validate only
  Error afterValue(char close);        // the error for what follows a member or element
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  const Path* path_ = nullptr;
  Error saved_, hard_;
  std::string key_;  // a key that needed unescaping
};

namespace detail {

// The kind of the value that comes next, as Go's type errors name it.
const char* KindOf(char c);

}  // namespace detail

template <class F>
Error Reader::Object(F&& onKey) {
  if (!Eat('{')) return SyntaxError("looking for beginning of value");
  if (auto e = Enter()) return e;
  struct leave {
    int& depth;
    ~leave() { --depth; }
  } left{depth_};
  if (Eat('}')) return {};
  for (;;) {
    std::string_view key;
    if (auto e = readKey(key)) return e;
    if constexpr (std::is_invocable_v<F&, std::string_view>) {
      if (auto e = onKey(key)) return e;
    } else {
      if (auto e = onKey(std::string(key))) return e;
    }
    if (Eat(',')) continue;
    if (Eat('}')) return {};
    return afterValue('}');
  }
}

template <class F>
Error Reader::Array(F&& onElem) {
  if (!Eat('[')) return SyntaxError("looking for beginning of value");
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
    return afterValue(']');
  }
}

// Whether the text is one valid JSON value.
bool Valid(std::string_view text);

}  // namespace velna::json

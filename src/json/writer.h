// Writing JSON as Go's encoding/json writes it: numbers in Go's forms, strings with Go's
// escapes, commas between members and elements, raw JSON compacted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velna::json {

using base::Error;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { Sep(), out_.append("null", 4); }
  void Bool(bool b) { Sep(), b ? out_.append("true", 4) : out_.append("false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void String(std::string_view s);
  void RawText(std::string_view text);  // a JSON text, compacted and escaped as Go does
  void BeginObject() { Sep(), out_ += '{', first_ = true; }
  void EndObject() { out_ += '}', first_ = false; }
  void BeginArray() { Sep(), out_ += '[', first_ = true; }
  void EndArray() { out_ += ']', first_ = false; }
  void Key(std::string_view k);       // the value follows with no separator
  void PlainKey(std::string_view k);  // a key known to need no escapes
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

std::string Compact(std::string_view text);  // assumes valid JSON

}  // namespace velna::json

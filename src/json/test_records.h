// The records the json package's tests read and write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace velna::json {

// A one-field record keyed "n", used as the part that Embeds passes to Inline.
struct Inner {
  int N = 0;
  static constexpr auto JsonFields() { return Fields(Field("n", &Inner::N)); }
};

// In is handed to Inline without a key of its own, unlike Name.
struct Embeds {
  Inner In;
  std::string Name;
  static constexpr auto JsonFields() {
    return Fields(Inline(&Embeds::In), Field("name", &Embeds::Name));
  }
};

// Marshal's result is unwrapped with value(), so a test that marshals something unwritable throws
// instead of comparing text.
std::string M(const auto& v) { return Marshal(v).value(); }

// The keys keep the members' capitals, "In" and "Out".
struct Usage {
  int64_t In = 0, Out = 0;
  static constexpr auto JsonFields() {
    return Fields(Field("In", &Usage::In), Field("Out", &Usage::Out));
  }
};

struct Record {
  int64_t Images = 0;
  std::optional<int64_t> ExitCode;
  std::string Text;
  double Cost = 0;
  std::shared_ptr<const Usage> Use;
  std::vector<Usage> List;
  Bytes Args;
  std::map<std::string, Usage> Map;
  std::string State;
  std::string Kind;
  base::Time At;
  Value Any;
  static constexpr auto JsonFields() {
    using R = Record;
    // Only images has no omit option; at alone uses OmitZero, and every other field uses
    // OmitEmpty.
    return Fields(Field("images", &R::Images), Field("exit_code", &R::ExitCode, OmitEmpty),
                  Field("text", &R::Text, OmitEmpty), Field("cost", &R::Cost, OmitEmpty),
                  Field("usage", &R::Use, OmitEmpty), Field("list", &R::List, OmitEmpty),
                  Field("args", &R::Args, OmitEmpty), Field("map", &R::Map, OmitEmpty),
                  Field("state", &R::State, OmitEmpty), Field("kind", &R::Kind, OmitEmpty),
                  Field("at", &R::At, OmitZero), Field("any", &R::Any, OmitEmpty));
  }
};

}  // namespace velna::json

// Generic JSON values, as Go's any: built by the one walk over a value, written in Go's forms.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.h"

namespace velna::json {

using base::Error;
using base::Result;

class Reader;
class Writer;

// A JSON value of any shape, as Go's any: objects keep their keys sorted; a number is a float64
// unless it is an integer that a float64 holds exactly.
using Value = nlohmann::json;

Error ReadValue(Reader& r, Value& v);
void WriteValue(Writer& w, const Value& v);
Result<Value> ParseValue(std::string_view text);

}  // namespace velna::json

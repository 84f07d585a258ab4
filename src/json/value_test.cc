#include "json/value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/test_records.h"

namespace velna::json {
namespace {

// Generic values are Go's any: no exception leaves, a number out of range is Go's error.
TEST(JsonRead, Values) {
  EXPECT_EQ(ParseValue("1e400").error().Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(ParseValue(R"({"a":[1e400]})").error().Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(ParseValue("-").error().Text(), "unexpected end of JSON input");
  Record r;
  EXPECT_EQ(Unmarshal(R"({"any":{"x":-1e999}})", r).Text(),
            "json: cannot unmarshal number -1e999 into Go struct field Record.any of type float64");
  auto v = ParseValue(R"({"b":[1,2.50,-0,9007199254740993,1e2,"\u003c",true,null,{}],"a":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(M(*v), R"({"a":{},"b":[1,2.5,-0,9007199254740992,100,"\u003c",true,null,{}]})");
}

// Nesting is bounded, so deep input is an error and not a stack overflow.
TEST(JsonRead, Depth) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Go's limit: 10000 levels are fine, one more is not.
  EXPECT_TRUE(Valid(nested(10000)));
  EXPECT_FALSE(Valid(nested(10001)));
  EXPECT_FALSE(Valid(nested(1000000)));
  Value v;
  ASSERT_FALSE(Unmarshal(nested(10000), v));
  EXPECT_EQ(Unmarshal("{\"a\":" + nested(10000) + "}", v).Text(),
            "invalid character '[' exceeded max depth");
  Raw raw;
  EXPECT_FALSE(Unmarshal(nested(10000), raw));
  EXPECT_EQ(M(raw).size(), 20000u);
}

}  // namespace
}  // namespace velna::json

/*
 * Checks that values are written in the forms Go's encoding/json uses: float notation, string
 * escapes, NaN refusal, sorted keys, HTML escaping and embedded records.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/test_records.h"

namespace velna::json {
namespace {

TEST(JsonWrite, Values) {
  struct Case {
    double f;
    const char* want;
  } floats[] = {{1, "1"},
                {0.5, "0.5"},
                {1e21, "1e+21"},
                {1e20, "100000000000000000000"},
                {1e-7, "1e-7"},
                {1e-6, "0.000001"},
                {-2.5e-10, "-2.5e-10"},
                {123456789.125, "123456789.125"},
                {0.1 + 0.2, "0.30000000000000004"},
                {1.5e300, "1.5e+300"},
                {0, "0"},
                {12345678901234567890.0, "12345678901234567000"},
                {-0.00012, "-0.00012"}};
  // Plain notation runs from 1e-6 up to below 1e21, so 1e20 prints whole while 1e-7 and 1e21 take
  // exponents.
  for (auto& c : floats) EXPECT_EQ(M(c.f), c.want) << c.want;

  struct StrCase {
    std::string in;
    const char* want;
  } strs[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"é…", "\"é…\""},
      {"/", R"("/")"},
  };
  for (auto& c : strs) EXPECT_EQ(M(c.in), c.want);

  // NaN has no JSON form, so Marshal gives no value.
  EXPECT_FALSE(Marshal(std::nan("")).has_value());
  EXPECT_EQ(M(Value::parse(R"({"z":1,"a":[true,null,"<"],"m":1.5})")),
            R"({"a":[true,null,"\u003c"],"m":1.5,"z":1})");
  // The fields of the embedded record appear at the outer level.
  EXPECT_EQ(M(Embeds{{4}, "x"}), R"({"n":4,"name":"x"})");
}

}  // namespace
}  // namespace velna::json

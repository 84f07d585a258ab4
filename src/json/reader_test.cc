/*
 * Checks that failed reads give Go's syntax error text word for word, and that Valid rejects the
 * same inputs. It also checks that a NUL byte counts as an ordinary byte and never ends the text.
 * This holds when unmarshalling into a Record or a Raw, and when writing the text as raw JSON.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/test_records.h"

namespace velna::json {
namespace {

// Syntax errors read as Go's.
TEST(JsonRead, SyntaxErrors) {
  // Each case pairs an input with the exact error text that Unmarshal must return for it.
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":1 x)", "invalid character 'x' after object key:value pair"},
      {R"([1 2])", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"(tru)", "unexpected end of JSON input"},
      {R"(trUe)", "invalid character 'U' in literal true (expecting 'u')"},
      {R"(-x)", "invalid character 'x' in numeric literal"},
      {R"(1.x)", "invalid character 'x' after decimal point in numeric literal"},
      {R"(1ex)", "invalid character 'x' in exponent of numeric literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"1 2", "invalid character '2' after top-level value"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
  };
  for (auto& c : cases) {
    Value v;
    // The input is streamed into the failure message, so a failing case names itself.
    EXPECT_EQ(Unmarshal(c.in, v).Text(), c.err) << c.in;
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
}

// A NUL byte is a byte like any other: never the end of the text.
TEST(JsonRead, NulIsNotTheEnd) {
  // A complete object, then a NUL, then junk. The NUL is a byte after the top-level value, so the
  // whole text is invalid.
  std::string text = std::string(R"({"images":1})") + '\0' + "junk";
  EXPECT_FALSE(Valid(text));
  EXPECT_FALSE(Valid(std::string("\0", 1)));
  Record r;
  EXPECT_EQ(Unmarshal(text, r).Text(), "invalid character '\\x00' after top-level value");
  Raw raw;
  // An Error tests true when it holds a failure, so this expects the Raw read to fail as well.
  EXPECT_TRUE(Unmarshal(text, raw));
  EXPECT_TRUE(Unmarshal(std::string(R"({"images":)") + '\0' + "}", r));
  std::string out;
  Writer w(out);
  // RawText takes back what it wrote for the invalid text, records the failure in Err, and writes
  // null in its place.
  w.RawText(text);
  EXPECT_TRUE(w.Err());
  EXPECT_EQ(out, "null");
}

}  // namespace
}  // namespace velna::json

#include <gtest/gtest.h>

#include "json/json.h"

namespace velna::json {
namespace {

// Strings are scanned several bytes at a time; a special byte at any offset must still count.
TEST(JsonRead, SpecialBytesAtEveryOffset) {
  for (const std::string special : {"\"", "\\", "\n", "\x7f", "é", "\xff"}) {
    for (size_t k = 0; k < 20; ++k) {
      std::string s = std::string(k, 'a') + special + std::string(17, 'b');
      std::string back;
      ASSERT_FALSE(Unmarshal(Marshal(s).value(), back));
      EXPECT_EQ(back,
                special == "\xff" ? std::string(k, 'a') + "\uFFFD" + std::string(17, 'b') : s);
      EXPECT_TRUE(
          Unmarshal("\"" + std::string(k, 'a') + "\x01" + std::string(17, 'b') + "\"", back))
          << k;
      EXPECT_TRUE(Valid("\"" + std::string(k, 'a') + "\\u0041" + std::string(9, 'b') + "\""));
    }
  }
}

// Escapes are found sixteen bytes at a time; each must decode at any offset, also where the
// backslash ends a block and what it escapes begins the next.
TEST(JsonRead, EscapesAtEveryOffset) {
  struct {
    std::string escaped, plain;
  } cases[] = {{R"(\\)", "\\"},
               {R"(\")", "\""},
               {R"(\\\")", "\\\""},
               {R"(\u00e9)", "\u00e9"},
               {R"(\ud83d\ude00)", "\U0001F600"},
               {R"(\ud83dx)", "\uFFFDx"},
               {R"(\n\t\/)", "\n\t/"},
               {"\xc3\xa9\\n", "\u00e9\n"},
               {"\xff\\n", "\uFFFD\n"},
               {"\\n\xe2\x82", "\n\uFFFD\uFFFD"}};
  for (auto& c : cases) {
    for (size_t k = 0; k < 40; ++k) {
      for (size_t tail : {0, 1, 17}) {
        std::string text = "\"" + std::string(k, 'a') + c.escaped + std::string(tail, 'b') + "\"";
        std::string got;
        ASSERT_FALSE(Unmarshal(text, got)) << text;
        EXPECT_EQ(got, std::string(k, 'a') + c.plain + std::string(tail, 'b')) << text;
        EXPECT_TRUE(Valid(text));
        std::string_view unclosed(text.data(), text.size() - 1);
        EXPECT_TRUE(Unmarshal(unclosed, got)) << text;
        EXPECT_FALSE(Valid(unclosed));
      }
    }
  }
}

}  // namespace
}  // namespace velna::json

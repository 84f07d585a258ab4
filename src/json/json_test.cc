#include "json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velna::json {
namespace {

struct Inner {
  int N = 0;
  static constexpr auto JsonFields() { return Fields(Field("n", &Inner::N)); }
};

struct Sample {
  std::string Kind;
  std::string ID;
  bool Failed = false;
  double Cost = 0;
  std::optional<int> Exit;
  std::shared_ptr<const Inner> Ref;
  std::vector<std::string> List;
  std::vector<std::string> Always;
  std::map<std::string, std::string> Map;
  Bytes Args;
  base::Duration Took{};
  base::Time At{};
  Raw Params;
  Inner Plain;
  static constexpr auto JsonFields() {
    using S = Sample;
    return Fields(Field("kind", &S::Kind), Field("id", &S::ID, OmitEmpty),
                  Field("failed", &S::Failed, OmitEmpty), Field("cost", &S::Cost, OmitEmpty),
                  Field("exit", &S::Exit, OmitEmpty), Field("ref", &S::Ref, OmitEmpty),
                  Field("list", &S::List, OmitEmpty), Field("always", &S::Always),
                  Field("map", &S::Map, OmitEmpty), Field("args", &S::Args, OmitEmpty),
                  Field("took", &S::Took, OmitEmpty), Field("at", &S::At, OmitZero),
                  Field("params", &S::Params, OmitEmpty), Field("plain", &S::Plain, OmitEmpty));
  }
};

struct Embeds {
  Inner In;
  std::string Name;
  static constexpr auto JsonFields() {
    return Fields(Inline(&Embeds::In), Field("name", &Embeds::Name));
  }
};

std::string M(const auto& v) { return Marshal(v).value(); }

TEST(JsonWrite, Golden) {
  Sample s;
  s.Kind = "user";
  EXPECT_EQ(M(s), R"({"kind":"user","always":null,"plain":{"n":0}})");

  s.ID = "<a&b>";
  s.Failed = true;
  s.Cost = 0.5;
  s.Exit = 0;
  s.Ref = std::make_shared<Inner>(Inner{3});
  s.List = {"x"};
  s.Map = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
  s.Args.data = R"({"a":1})";
  s.Took = base::Duration(1500000000);
  s.At = base::Time{} + std::chrono::seconds(86400) + std::chrono::nanoseconds(120);
  s.Params.text = "{ \"x\" : [1, 2] , \"h\":\"<\" }";
  EXPECT_EQ(M(s), R"({"kind":"user","id":"\u003ca\u0026b\u003e","failed":true,"cost":0.5,"exit":0,)"
                  R"("ref":{"n":3},"list":["x"],"always":null,"map":{"B":"3","a":"1","b":"2"},)"
                  R"("args":"eyJhIjoxfQ==","took":1500000000,"at":"1970-01-02T00:00:00.00000012Z",)"
                  R"("params":{"x":[1,2],"h":"\u003c"},"plain":{"n":0}})");
}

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

  EXPECT_FALSE(Marshal(std::nan("")).has_value());
  EXPECT_EQ(M(Value::parse(R"({"z":1,"a":[true,null,"<"],"m":1.5})")),
            R"({"a":[true,null,"\u003c"],"m":1.5,"z":1})");
  EXPECT_EQ(M(Embeds{{4}, "x"}), R"({"n":4,"name":"x"})");
}

TEST(JsonRead, Records) {
  Sample s;
  s.ID = "kept";
  ASSERT_FALSE(
      Unmarshal(R"({"KIND":"user","Kind":"exact","kind":"k2","unknown":{"deep":[1,{}]},"id":null,)"
                R"("exit":7,"ref":{"N":9},"list":["a","b"],"map":{"x":"y"},"args":"eyJhIjoxfQ==",)"
                R"("took":42,"at":"2024-01-02T03:04:05.5+01:00","params": {"a" : 1}, "cost":1e-7})",
                s));
  EXPECT_EQ(s.Kind, "k2");  // the last key that matches wins
  EXPECT_EQ(s.ID, "kept");  // null leaves a plain field as it was
  EXPECT_EQ(s.Exit, 7);
  ASSERT_TRUE(s.Ref);
  EXPECT_EQ(s.Ref->N, 9);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Args.data, R"({"a":1})");
  EXPECT_EQ(s.Took.count(), 42);
  EXPECT_EQ(base::FormatRFC3339(s.At), "2024-01-02T02:04:05.5Z");
  EXPECT_EQ(s.Params.text, R"({"a" : 1})");  // raw values are kept as received
  EXPECT_DOUBLE_EQ(s.Cost, 1e-7);

  ASSERT_FALSE(Unmarshal(R"({"exit":null,"ref":null,"list":null,"params":null})", s));
  EXPECT_FALSE(s.Exit);
  EXPECT_FALSE(s.Ref);
  EXPECT_TRUE(s.List.empty());
  EXPECT_EQ(s.Params.text, "null");

  Embeds e;
  ASSERT_FALSE(Unmarshal(R"({"N":5,"name":"q"})", e));
  EXPECT_EQ(e.In.N, 5);
  EXPECT_EQ(e.Name, "q");
}

TEST(JsonRead, Errors) {
  Sample s;
  const char* bad[] = {
      R"({"kind":1})",
      R"({"exit":"7"})",
      R"({"exit":1.5})",
      R"({"kind":"a")",
      R"({"kind":"a"} x)",
      R"({"args":"!!"})",
      R"({"at":"yesterday"})",
      "",
      R"({"kind":"a\x"})",
      "{\"kind\":\"\x01\"}",
      R"([1,])",
      R"({"failed":"true"})",
  };
  for (const char* b : bad) EXPECT_TRUE(Unmarshal(b, s)) << b;

  std::string str;
  ASSERT_FALSE(Unmarshal(R"("\ud83d\ude00 \ud800 x\u00e9")", str));
  EXPECT_EQ(str, "\U0001F600 \uFFFD x\u00e9");
  ASSERT_FALSE(Unmarshal("\"a\xffz\"", str));
  EXPECT_EQ(str, "a\uFFFDz");

  Value v;
  ASSERT_FALSE(Unmarshal(R"({"a":[1,2.5,"x\u003c"],"b":null})", v));
  EXPECT_EQ(v["a"][2], "x<");
  EXPECT_TRUE(Valid(R"( {"a":[]} )"));
  EXPECT_FALSE(Valid("{"));
}

// Nesting is bounded, so deep input is an error and not a stack overflow.
TEST(JsonRead, Depth) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Valid(nested(Reader::kMaxDepth)));
  EXPECT_FALSE(Valid(nested(Reader::kMaxDepth + 1)));
  EXPECT_FALSE(Valid(nested(1000000)));
  Value v;
  EXPECT_EQ(Unmarshal("{\"a\":" + nested(100000) + "}", v).Text(), "exceeded max depth");
}

}  // namespace
}  // namespace velna::json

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

}  // namespace
}  // namespace velna::json

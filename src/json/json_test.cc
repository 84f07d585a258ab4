#include "json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/test_records.h"

namespace velna::json {
namespace {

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

TEST(JsonWrite, Golden) {
  Sample s;
  s.Kind = "user";
  EXPECT_EQ(M(s), R"({"kind":"user","always":[],"plain":{"n":0}})");

  s.ID = "<a&b>";
  s.Failed = true;
  s.Cost = 0.5;
  s.Exit = 0;
  s.Ref = std::make_shared<Inner>(Inner{3});
  s.List = {"x"};
  s.Map = {{"b", "2"}, {"a", "1"}, {"B", "3"}};
  s.Args.data = R"({"a":1})";
  s.Took = base::Duration(1500000000);
  s.At = base::Time::FromUnix(86400, 120);
  s.Params.text = "{ \"x\" : [1, 2] , \"h\":\"<\" }";
  EXPECT_EQ(M(s), R"({"kind":"user","id":"\u003ca\u0026b\u003e","failed":true,"cost":0.5,"exit":0,)"
                  R"("ref":{"n":3},"list":["x"],"always":[],"map":{"B":"3","a":"1","b":"2"},)"
                  R"("args":"eyJhIjoxfQ==","took":1500000000,"at":"1970-01-02T00:00:00.00000012Z",)"
                  R"("params":{"x":[1,2],"h":"\u003c"},"plain":{"n":0}})");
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
  EXPECT_EQ(base::FormatRFC3339(s.At).value(), "2024-01-02T03:04:05.5+01:00");  // offset kept
  EXPECT_EQ(s.Params.text, R"({"a" : 1})");  // raw values are kept as received
  EXPECT_DOUBLE_EQ(s.Cost, 1e-7);

  ASSERT_FALSE(Unmarshal(R"({"exit":null,"ref":null,"list":null,"params":null})", s));
  EXPECT_FALSE(s.Exit);
  EXPECT_FALSE(s.Ref);
  EXPECT_TRUE(s.List.empty());
  EXPECT_EQ(s.Params.text, "null");
  EXPECT_EQ(M(s.At), R"("2024-01-02T03:04:05.5+01:00")");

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

}  // namespace
}  // namespace velna::json

namespace velna::json {
namespace {

struct Outer {
  std::vector<Record> Items;
  static constexpr auto JsonFields() { return Fields(Field("items", &Outer::Items)); }
};

// Integers are 64-bit; a value of the wrong type is Go's type error, named by the field's path,
// and leaves the field as it was while the rest is read.
TEST(JsonRead, TypeErrors) {
  Record r;
  ASSERT_FALSE(Unmarshal(R"({"images":3000000000,"exit_code":-9000000000})", r));
  EXPECT_EQ(r.Images, 3000000000);
  EXPECT_EQ(r.ExitCode, -9000000000);

  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"exit_code":1.5,"text":"x"})",
       "json: cannot unmarshal number 1.5 into Go struct field Record.exit_code of type int"},
      {R"({"images":"7","text":"x"})",
       "json: cannot unmarshal string into Go struct field Record.images of type int"},
      {R"({"images":1e3,"text":"x"})",
       "json: cannot unmarshal number 1e3 into Go struct field Record.images of type int"},
      {R"({"images":99999999999999999999,"text":"x"})",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field Record.images "
       "of type int"},
      {R"({"usage":{"In":true},"text":"x"})",
       "json: cannot unmarshal bool into Go struct field Usage.usage.In of type int"},
      {R"({"list":{},"text":"x"})",
       "json: cannot unmarshal object into Go struct field Record.list of type []json.Usage"},
      {R"({"cost":1e400,"text":"x"})",
       "json: cannot unmarshal number 1e400 into Go struct field Record.cost of type float64"},
      {R"({"text":"x","state":[1,{"a":2}]})",
       "json: cannot unmarshal array into Go struct field Record.state of type string"},
  };
  for (auto& c : cases) {
    Record v;
    v.ExitCode = 7;
    v.Images = 4;
    v.Cost = 2;
    auto err = Unmarshal(c.in, v);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    EXPECT_EQ(v.Text, "x") << c.in;  // reading went on
    EXPECT_EQ(v.ExitCode, 7) << c.in;
    EXPECT_EQ(v.Images, 4) << c.in;
    EXPECT_EQ(v.Cost, 2) << c.in;
  }
  Outer o;
  EXPECT_EQ(Unmarshal(R"({"items":[{"text":5}]})", o).Text(),
            "json: cannot unmarshal number into Go struct field Record.items.text of type string");
  int64_t n = 0;
  EXPECT_EQ(Unmarshal(R"("x")", n).Text(),
            "json: cannot unmarshal string into Go value of type int");
  // The first type error is the one returned; a syntax error anywhere wins over it.
  EXPECT_EQ(Unmarshal(R"({"images":"a","text":5})", o.Items.emplace_back()).Text(),
            "json: cannot unmarshal string into Go struct field Record.images of type int");
  EXPECT_EQ(Unmarshal(R"({"images":"a","text":x})", r).Text(),
            "invalid character 'x' looking for beginning of value");
}

TEST(JsonRead, GoSemantics) {
  Record r;
  // A repeated key merges into the record already read, also behind a shared pointer.
  ASSERT_FALSE(Unmarshal(R"({"usage":{"In":1},"usage":{"Out":2}})", r));
  ASSERT_TRUE(r.Use);
  EXPECT_EQ(r.Use->In, 1);
  EXPECT_EQ(r.Use->Out, 2);
  auto shared = r.Use;
  ASSERT_FALSE(Unmarshal(R"({"usage":{"Out":3}})", r));
  EXPECT_EQ(shared->Out, 2);  // the shared record itself never changes
  EXPECT_EQ(r.Use->In, 1);

  // List elements are read into the ones there; map elements start from zero.
  r.List = {{1, 1}, {2, 2}};
  r.Map = {{"a", {1, 1}}, {"b", {2, 2}}};
  ASSERT_FALSE(Unmarshal(R"({"list":[{"Out":5}],"map":{"a":{"Out":5},"c":null}})", r));
  ASSERT_EQ(r.List.size(), 1u);
  EXPECT_EQ(r.List[0].In, 1);
  EXPECT_EQ(r.List[0].Out, 5);
  EXPECT_EQ(r.Map["a"].In, 0);
  EXPECT_EQ(r.Map["a"].Out, 5);
  EXPECT_EQ(r.Map["b"].In, 2);  // a map keeps the keys the text does not name
  ASSERT_TRUE(r.Map.count("c"));
  EXPECT_EQ(r.Map["c"].In, 0);

  // null clears bytes and maps as it clears lists.
  r.Args.data = "x";
  ASSERT_FALSE(Unmarshal(R"({"args":null,"map":null,"list":null,"usage":null})", r));
  EXPECT_TRUE(r.Args.empty());
  EXPECT_TRUE(r.Map.empty());
  EXPECT_TRUE(r.List.empty());
  EXPECT_FALSE(r.Use);

  // Bytes given as a list of numbers, as Go reads a []byte.
  ASSERT_FALSE(Unmarshal(R"({"args":[104,105]})", r));
  EXPECT_EQ(r.Args.data, "hi");
  EXPECT_EQ(Unmarshal(R"({"args":[104,256]})", r).Text(),
            "json: cannot unmarshal number 256 into Go struct field Record.args of type uint8");

  // Go's case folding: U+212A (Kelvin sign) is k, U+017F (long s) is s.
  ASSERT_FALSE(Unmarshal("{\"\u212Aind\":\"a\",\"\u017Ftate\":\"b\",\"TEXT\":\"c\"}", r));
  EXPECT_EQ(r.Kind, "a");
  EXPECT_EQ(r.State, "b");
  EXPECT_EQ(r.Text, "c");
  r.Kind.clear();
  ASSERT_FALSE(Unmarshal("{\"kin\u00e9\":\"a\",\"kind\\u0000\":\"b\",\"ki\":\"c\"}", r));
  EXPECT_EQ(r.Kind, "");
  ASSERT_FALSE(Unmarshal(R"({"\u006bind":"escaped"})", r));
  EXPECT_EQ(r.Kind, "escaped");

  // A number too small for a float64 reads as zero, as Go's ParseFloat gives it.
  r.Cost = 5;
  ASSERT_FALSE(Unmarshal(R"({"cost":1e-400})", r));
  EXPECT_EQ(r.Cost, 0);
  ASSERT_FALSE(Unmarshal(R"({"cost":-0.000000000001e-399})", r));
  EXPECT_EQ(r.Cost, 0);
  ASSERT_FALSE(Unmarshal(R"({"cost":4.9e-324})", r));
  EXPECT_GT(r.Cost, 0);
}

TEST(JsonRead, Times) {
  Record r;
  for (const char* at : {"2263-01-01T00:00:00Z", "0001-01-02T00:00:00Z", "9999-12-31T23:59:59Z",
                         "2024-06-01T12:00:00.25-05:30", "1970-01-01T00:00:00Z"}) {
    std::string text = std::string(R"({"images":0,"at":")") + at + "\"}";
    ASSERT_FALSE(Unmarshal(text, r)) << at;
    EXPECT_EQ(M(r), text);  // read and written back unchanged; 1970 is not the zero time
  }
  ASSERT_FALSE(Unmarshal(R"({"at":"0001-01-01T00:00:00Z"})", r));
  EXPECT_EQ(M(r), R"({"images":0})");
  for (const char* bad : {R"({"at":"2024-01-01t00:00:00Z"})", R"({"at":"2024-01-01T00:00:00z"})",
                          R"({"at":5})", R"({"at":"2024-01-01T00:00:00\u005a"})"})
    EXPECT_TRUE(Unmarshal(bad, r)) << bad;
  r.At = base::ParseRFC3339("9999-12-31T23:00:00Z").value() + std::chrono::hours(2);
  EXPECT_EQ(Marshal(r).error().Text(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
}

// Nil against empty: an optional list tells [] from null, and one that starts engaged is never
// null; a plain list is never null.
TEST(JsonRead, EmptyAgainstMissing) {
  struct Lists {
    std::optional<std::vector<std::string>> Maybe;
    std::optional<std::vector<int64_t>> Never = std::vector<int64_t>{};
    std::optional<std::map<std::string, int64_t>> Params;
    std::optional<std::vector<std::string>> Omitted;
    std::vector<std::string> Plain;
    static constexpr auto JsonFields() {
      using L = Lists;
      return Fields(Field("maybe", &L::Maybe), Field("never", &L::Never),
                    Field("params", &L::Params), Field("omitted", &L::Omitted, OmitEmpty),
                    Field("plain", &L::Plain));
    }
  };
  Lists l;
  EXPECT_EQ(M(l), R"({"maybe":null,"never":[],"params":null,"plain":[]})");
  for (const char* text : {R"({"maybe":[],"never":[],"params":{},"plain":[]})",
                           R"({"maybe":["a"],"never":[1],"params":{"a":1},"plain":["b"]})",
                           R"({"maybe":null,"never":null,"params":null,"plain":[]})"}) {
    Lists back;
    ASSERT_FALSE(Unmarshal(text, back)) << text;
    EXPECT_EQ(M(back), text);
  }
  l.Omitted.emplace();
  EXPECT_EQ(M(l), R"({"maybe":null,"never":[],"params":null,"plain":[]})");
  l.Omitted->push_back("x");
  EXPECT_EQ(M(l), R"({"maybe":null,"never":[],"params":null,"omitted":["x"],"plain":[]})");
}

// A record read and written again as Go's encoding/json does it: nil lists, maps and bytes stay
// null and empty ones stay empty, null after a value clears it, a time keeps its offset; and a
// list that is no record's field (an answer) is [] when empty.
TEST(JsonRead, RoundTripsAsGo) {
  struct Rec {
    Nilable<std::vector<std::string>> Options;
    Nilable<std::map<std::string, int64_t>> Counts;
    Bytes Data;
    std::optional<Bytes> Maybe;
    Nilable<std::vector<std::string>> Omitted;
    base::Time At{};
    static constexpr auto JsonFields() {
      using R = Rec;
      return Fields(Field("options", &R::Options), Field("counts", &R::Counts),
                    Field("data", &R::Data), Field("maybe", &R::Maybe),
                    Field("omitted", &R::Omitted, OmitEmpty), Field("at", &R::At, OmitZero));
    }
  };
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", R"({"options":null,"counts":null,"data":null,"maybe":null})"},
      {R"({"options":[],"counts":{},"data":"","maybe":"","omitted":[]})",
       R"({"options":[],"counts":{},"data":"","maybe":""})"},
      {R"({"options":null,"counts":null,"data":null,"maybe":null})",
       R"({"options":null,"counts":null,"data":null,"maybe":null})"},
      {R"({"options":["a"],"counts":{"a":1},"data":"aGk=","omitted":["x"]})",
       R"({"options":["a"],"counts":{"a":1},"data":"aGk=","maybe":null,"omitted":["x"]})"},
      // null after a value clears it; [] after a value empties a list, {} merges into a map.
      {R"({"options":["a"],"options":null,"data":"aGk=","data":null,"counts":{"a":1},"counts":{}})",
       R"({"options":null,"counts":{"a":1},"data":null,"maybe":null})"},
      {R"({"options":["a"],"options":[],"maybe":"aGk=","maybe":null})",
       R"({"options":[],"counts":null,"data":null,"maybe":null})"},
      // Bytes as a list of numbers, none included.
      {R"({"data":[104,105],"maybe":[]})",
       R"({"options":null,"counts":null,"data":"aGk=","maybe":""})"},
      {R"({"data":[]})", R"({"options":null,"counts":null,"data":"","maybe":null})"},
      // A time keeps its offset; an offset of zero is written Z.
      {R"({"at":"2024-06-01T12:00:00.5-05:30"})",
       R"({"options":null,"counts":null,"data":null,"maybe":null,"at":"2024-06-01T12:00:00.5-05:30"})"},
      {R"({"at":"2024-06-01T12:00:00+00:00"})",
       R"({"options":null,"counts":null,"data":null,"maybe":null,"at":"2024-06-01T12:00:00Z"})"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_FALSE(Unmarshal(c.in, r)) << c.in;
    EXPECT_EQ(M(r), c.out) << c.in;
  }

  // Lists that are no record's field are lists: [] and {} when empty, as answers must be.
  EXPECT_EQ(M(std::vector<std::string>{}), "[]");
  EXPECT_EQ(M(std::map<std::string, int64_t>{}), "{}");
  EXPECT_EQ(M(Bytes{""}), R"("")");
  EXPECT_EQ(M(Bytes{}), "null");
  std::vector<std::string> list = {"a"};
  ASSERT_FALSE(Unmarshal("null", list));
  EXPECT_EQ(M(list), "[]");
}

}  // namespace
}  // namespace velna::json

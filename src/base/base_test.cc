/*
 * Unit tests for the base helpers: error values and TRY, strings, ids and base64, RFC 3339 times,
 * contexts, signals, flags and case folding. Most tests table their inputs and check exact texts,
 * because the helpers are expected to match Go's output byte for byte.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"

namespace velna::base {
namespace {

// A kind is compared by address, so this constant is both what Error(kTest) prints and what Is
// looks for.
constexpr ErrorKind kTest{"test kind"};

Result<int> Half(int v) {
  if (v % 2) return std::unexpected(Errorf("{} is odd", v));
  return v / 2;
}
// TRY unwraps each Result in turn. Quarter(8) halves to 4 and then 2, while Quarter(6) gets 3 and
// then fails with "3 is odd".
Result<int> Quarter(int v) { return TRY(Half(TRY(Half(v)))); }
// TRY on a Result<int> inside a function returning Error: the failure converts to Error, and
// success falls through to the empty Error.
Error Check(int v) {
  TRY(Half(v));
  return {};
}
// TRY applied to a plain Error. Both returns "unreached" only when Check succeeds, so an odd input
// must surface Check's own text.
Error Both(int v) {
  TRY(Check(v));
  return Error("unreached");
}

TEST(Error, TryAndWrap) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");
  EXPECT_FALSE(Check(4));
  EXPECT_EQ(Both(3).Text(), "3 is odd");
  // The format argument prints through the Error formatter as its text. The cause keeps kTest, so
  // Is finds the kind one level down the chain.
  Error wrapped = Wrapf(Error(kTest), "open x: {}", Error(kTest));
  EXPECT_EQ(wrapped.Text(), "open x: test kind");
  EXPECT_TRUE(Is(wrapped, kTest));
  EXPECT_FALSE(Is(wrapped, ErrNotExist));
  // As walks past the outer error to the inner one's int detail. Asking for std::string fails
  // because any_cast needs the exact stored type.
  Error detail = Error::Wrap("outer", Error::WithDetail("inner", 42));
  ASSERT_TRUE(As<int>(detail));
  EXPECT_EQ(*As<int>(detail), 42);
  EXPECT_FALSE(As<std::string>(detail));
}

TEST(Strings, GoSemantics) {
  // The test expects Unicode spaces such as no-break and ideographic space to be trimmed, not only
  // ASCII whitespace.
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\u3000"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Quote("a\"b\\\n\x01\xff é\u00a0"), R"("a\"b\\\n\x01\xff é\u00a0")");
  // Counts code points, not bytes: "é" takes two bytes and "…" three, yet the count is 3.
  EXPECT_EQ(RuneCount("é…a"), 3u);
  EXPECT_EQ(FirstRunes("é…a", 2), "é…");
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(Ids, Formats) {
  // Exact hex strings pin the hash and its fixed-width, lowercase formatting.
  EXPECT_EQ(Hex64(Fnv1a64("")), "cbf29ce484222325");
  EXPECT_EQ(Hex64(Fnv1a64("a")), "af63dc4c8601ec8c");
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // The version digit sits at index 14 and the variant digit at index 19 of a version-4 UUID.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(NewUUID(), u);
  // Round trips cover every remainder length, zero, one and two leftover bytes, twice over.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // Rejected for its length of seven, which is not a multiple of four.
  EXPECT_FALSE(Base64Decode("Zm9vYg="));
  // '!' is outside the alphabet.
  EXPECT_FALSE(Base64Decode("Zm9v!g=="));
}

// Times read and write back as Go's time.Time does: years 0000-9999, the offset kept, and only
// 0001-01-01T00:00:00Z as the zero time.
TEST(Time, RFC3339) {
  // Each text must format back unchanged: fractions of one to nine digits, years 0000 and 9999, a
  // leap day, and offsets up to +23:59.
  std::string_view same[] = {
      "2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.1-07:00",
      "2263-01-01T00:00:00Z",           "9999-12-31T23:59:59.999999999+05:30",
      "0000-01-01T00:00:00Z",           "1600-02-29T00:00:00-05:30",
      "1970-01-01T00:00:00Z",           "2024-01-02T03:04:05+23:59"};
  for (auto text : same) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRFC3339(*t).value(), text);
  }
  // Accepted but normalised: trailing fraction zeros are dropped, +00:00 becomes Z, and a
  // one-digit hour or a comma before the fraction is read.
  struct {
    std::string_view in, out;
  } changed[] = {{"2006-01-02T15:04:05.100000000000Z", "2006-01-02T15:04:05.1Z"},
                 {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z"},
                 {"2006-01-02T5:04:05,5Z", "2006-01-02T05:04:05.5Z"}};
  for (auto c : changed) EXPECT_EQ(FormatRFC3339(ParseRFC3339(c.in).value()).value(), c.out);

  // Rejected: lowercase t or z, a space separator, 29 February 2023, hour 24, second 60, offset
  // +25:00, an empty fraction, no zone, trailing text, and a negative year.
  for (auto bad : {"2006-01-02t15:04:05Z", "2006-01-02T15:04:05z", "2006-01-02 15:04:05Z",
                   "2023-02-29T00:00:00Z", "2006-01-02T24:00:00Z", "2006-01-02T15:04:60Z",
                   "2006-01-02T15:04:05+25:00", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05",
                   "2006-01-02T15:04:05Zx", "-001-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;

  // The zero time is an instant, so the same moment written with a +01:00 offset is zero too.
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T00:00:00Z").value()));
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T01:00:00+01:00").value()));
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_FALSE(IsZero(Time::FromUnix(0, 0)));
  EXPECT_EQ(FormatRFC3339(Time{}).value(), "0001-01-01T00:00:00Z");
  // One second before the epoch plus 500 ns prints as 23:59:59 with the fraction trimmed to
  // .0000005.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(-1, 500)).value(), "1969-12-31T23:59:59.0000005Z");
  // Go refuses to write what RFC 3339 cannot hold.
  EXPECT_FALSE(FormatRFC3339(ParseRFC3339("9999-12-31T23:00:00Z").value() + std::chrono::hours(2)));
  // An offset of +24:00 parses but cannot be written back.
  EXPECT_FALSE(FormatRFC3339(ParseRFC3339("2006-01-02T15:04:05+24:00").value()));

  auto a = ParseRFC3339("2006-01-02T15:04:05+01:00").value();
  auto b = ParseRFC3339("2006-01-02T14:04:05Z").value();
  // Comparison and subtraction use the instant, not the offset.
  EXPECT_EQ(a, b);  // one instant
  EXPECT_EQ((a + std::chrono::seconds(1)) - b, std::chrono::seconds(1));
  EXPECT_LT(b, a + std::chrono::nanoseconds(1));
  // One second plus 2.5 ms truncates to 1002 ms.
  EXPECT_EQ(UnixMilli(Time::FromUnix(1, 2'500'000)), 1002);
  // The expected count shows the underlying duration is in nanoseconds since the Unix epoch.
  EXPECT_EQ(Time::FromUnix(3, 4).time_since_epoch().count(), 3'000'000'004);
}

TEST(Context, CancelAndDeadline) {
  // The child has its own hour-long deadline, but cancelling the parent from another thread must
  // end it first and give it the parent's kind.
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.Err());
  std::jthread t([&] { cancelParent(); });
  ASSERT_TRUE(child.Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));

  // A 1 ms timeout ends with the deadline kind. A context derived from it afterwards is expected
  // to carry that error as soon as WithCancel returns.
  auto [timed, cancelTimed] = WithTimeout(Context(), std::chrono::milliseconds(1));
  ASSERT_TRUE(timed.Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(timed.Err().Text(), "context deadline exceeded");
  auto [grand, cancelGrand] = WithCancel(timed);
  EXPECT_EQ(grand.Err().Text(), "context deadline exceeded");
  // Cancelling contexts that have already ended leaves their errors unchanged.
  cancelTimed();
  cancelChild();
  cancelGrand();
}

TEST(Signal, WaitAny) {
  Signal a, b;
  // -1 means the timeout passed with no signal set.
  EXPECT_EQ(WaitAny({&a, &b}, std::chrono::milliseconds(1)), -1);
  std::jthread t([&] { b.Set(); });
  // WaitAny returns the index in the list of the signal that ended the wait.
  EXPECT_EQ(WaitAny({&a, &b}), 1);
  b.Set();  // setting twice is harmless
  EXPECT_TRUE(b.IsSet());

  // More signals than the wait keeps on its stack; one already set is found at once.
  Signal many[10];
  std::jthread last([&] { many[9].Set(); });
  EXPECT_EQ(WaitAny({&many[0], &many[1], &many[2], &many[3], &many[4], &many[5], &many[6], &many[7],
                     &many[8], &many[9]}),
            9);
  EXPECT_EQ(WaitAny({&a, &many[9]}), 1);
  // The waits left nothing behind on the signals they did not end on.
  for (int i = 0; i < 9; ++i) many[i].Set();
}

}  // namespace
}  // namespace velna::base

namespace velna::base {
namespace {

// Each case gets a fresh FlagSet whose output goes into out. Usage is replaced with a no-op, so
// out holds only the failure line.
TEST(Flags, IntsAndMessagesAsGo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // what the parser wrote; empty: parsed
    int64_t n = 0;
  } cases[] = {
      {{"-n", "42"}, "", 42},
      {{"--n=0x1F"}, "", 31},
      {{"-n=0o17"}, "", 15},
      {{"-n=017"}, "", 15},
      {{"-n=0b101"}, "", 5},
      {{"-n=-1_000"}, "", -1000},
      {{"-n=+7"}, "", 7},
      {{"-n=-9223372036854775808"}, "", INT64_MIN},
      {{"-n=9223372036854775807"}, "", INT64_MAX},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range\n"},
      {{"-n=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -n: value out of range\n"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error\n"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error\n"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error\n"},
      {{"-n=_1"}, "invalid value \"_1\" for flag -n: parse error\n"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error\n"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error\n"},
      {{"-n"}, "flag needs an argument: -n\n"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error\n"},
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"--=x"}, "bad flag syntax: --=x\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The sink receives whole lines with their trailing newline, so comparing against c.err checks
    // the exact text.
    FlagSet fs("t", [&](std::string_view s) { out += s; });
    fs.Usage = [] {};
    int64_t n;
    bool b;
    fs.Int(&n, "n", 3, "a number");
    fs.Bool(&b, "b", false, "a switch");
    Error e = fs.Parse(c.args);
    EXPECT_EQ(out, c.err) << c.args[0];
    EXPECT_EQ(!e, c.err.empty()) << c.args[0];
    // n is compared only for cases that set -n and parsed, since other cases leave it at its
    // default.
    if (!e && !c.args.empty() && c.args[0].starts_with("-n")) {
      EXPECT_EQ(n, c.n) << c.args[0];
    }
  }
}

TEST(Strings, EqualFoldUnicode) {
  EXPECT_TRUE(EqualFold("Tidy Notes", "tIDY nOTES"));
  EXPECT_TRUE(EqualFold("ÉTÉ", "été"));
  // The test expects the Kelvin sign (U+212A) and 'k' to compare equal.
  EXPECT_TRUE(EqualFold("k", "\u212a"));  // the Kelvin sign folds with k
  EXPECT_TRUE(EqualFold("ſ", "S"));
  EXPECT_FALSE(EqualFold("tidy", "tidy notes"));
  // One character to two is a full case fold, which EqualFold is not expected to do, so "straße"
  // differs from "strasse".
  EXPECT_FALSE(EqualFold("straße", "strasse"));  // simple folding only, as Go
}

}  // namespace
}  // namespace velna::base

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"

namespace velna::base {
namespace {

constexpr ErrorKind kTest{"test kind"};

Result<int> Half(int v) {
  if (v % 2) return std::unexpected(Errorf("{} is odd", v));
  return v / 2;
}
Result<int> Quarter(int v) { return TRY(Half(TRY(Half(v)))); }
Error Check(int v) {
  TRY(Half(v));
  return {};
}
Error Both(int v) {
  TRY(Check(v));
  return Error("unreached");
}

TEST(Error, TryAndWrap) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");
  EXPECT_FALSE(Check(4));
  EXPECT_EQ(Both(3).Text(), "3 is odd");
  Error wrapped = Wrapf(Error(kTest), "open x: {}", Error(kTest));
  EXPECT_EQ(wrapped.Text(), "open x: test kind");
  EXPECT_TRUE(Is(wrapped, kTest));
  EXPECT_FALSE(Is(wrapped, ErrNotExist));
  Error detail = Error::Wrap("outer", Error::WithDetail("inner", 42));
  ASSERT_TRUE(As<int>(detail));
  EXPECT_EQ(*As<int>(detail), 42);
  EXPECT_FALSE(As<std::string>(detail));
}

TEST(Strings, GoSemantics) {
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\u3000"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Quote("a\"b\\\n\x01\xff é\u00a0"), R"("a\"b\\\n\x01\xff é\u00a0")");
  EXPECT_EQ(RuneCount("é…a"), 3u);
  EXPECT_EQ(FirstRunes("é…a", 2), "é…");
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(Ids, Formats) {
  EXPECT_EQ(Hex64(Fnv1a64("")), "cbf29ce484222325");
  EXPECT_EQ(Hex64(Fnv1a64("a")), "af63dc4c8601ec8c");
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(NewUUID(), u);
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_FALSE(Base64Decode("Zm9vYg="));
  EXPECT_FALSE(Base64Decode("Zm9v!g=="));
}

TEST(Time, RFC3339) {
  auto t = ParseRFC3339("2006-01-02T15:04:05.123456789Z").value();
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339(ParseRFC3339("2006-01-02T15:04:05.100-07:00").value()),
            "2006-01-02T22:04:05.1Z");
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T00:00:00Z").value()));
  EXPECT_FALSE(ParseRFC3339("2006-01-02 15:04:05Z"));
  // Beyond what 64-bit nanoseconds hold: no time, rather than an overflow.
  EXPECT_FALSE(ParseRFC3339("2999-01-01T00:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("1600-01-01T00:00:00Z"));
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00Z"));
}

TEST(Context, CancelAndDeadline) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.Err());
  std::jthread t([&] { cancelParent(); });
  ASSERT_TRUE(child.Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));

  auto [timed, cancelTimed] = WithTimeout(Context(), std::chrono::milliseconds(1));
  ASSERT_TRUE(timed.Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(timed.Err().Text(), "context deadline exceeded");
  auto [grand, cancelGrand] = WithCancel(timed);
  EXPECT_EQ(grand.Err().Text(), "context deadline exceeded");
  cancelTimed();
  cancelChild();
  cancelGrand();
}

TEST(Signal, WaitAny) {
  Signal a, b;
  EXPECT_EQ(WaitAny({&a, &b}, std::chrono::milliseconds(1)), -1);
  std::jthread t([&] { b.Set(); });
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

#include "model/kept.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velna::model {
namespace {

std::string M(const Event& ev) { return json::Marshal(ev).value(); }

TEST(Packed, DeltasComeBackAsTheyWere) {
  const std::string longText(300, 'x');
  const Event cases[] = {
      {.Kind = "delta", .ID = "m1:0", .Text = "hello"},
      {.Kind = "delta", .ID = "call_7", .Text = "{\"a\":", .Parent = "tool_1", .Field = "args"},
      {.Kind = "delta", .ID = "an id longer than a short string", .Text = longText},
      {.Kind = "delta", .Text = std::string("a\0b", 3)},
      // Blocks of the largest size kept in slabs, and of one byte more.
      {.Kind = "delta", .Text = std::string(235, 'y')},
      {.Kind = "delta", .Text = std::string(236, 'y')},
      {.Kind = "delta"},
      {.Kind = "turn"},  // any event of texts alone packs
  };
  for (const auto& ev : cases) {
    EXPECT_TRUE(Packed::Packs(ev)) << M(ev);
    Packed p = Packed::Of(ev);
    ASSERT_TRUE(p) << M(ev);
    EXPECT_EQ(p.kind(), ev.Kind);
    Event back = p.event();
    EXPECT_EQ(M(back), M(ev));
    EXPECT_EQ(back.Text, ev.Text);  // bytes JSON would not show
    EXPECT_EQ(M(*Kept(p).event()), M(ev));
    EXPECT_EQ(M(Kept(p).value()), M(ev));
    // Moved as it is packed: its texts are all of it.
    Event from = ev, to;
    EXPECT_TRUE(Packed::Move(std::move(from), to));
    EXPECT_EQ(M(to), M(ev));
    EXPECT_EQ(to.Text, ev.Text);
  }
}

TEST(Packed, EventsWithMoreStayWhole) {
  auto entry = std::make_shared<const Entry>(Entry{.ID = "e", .Kind = "assistant"});
  const Event base{.Kind = "delta", .ID = "m1:0", .Text = "hi"};
  auto with = [&](auto set) {
    Event ev = base;
    set(ev);
    return ev;
  };
  const Event cases[] = {
      with([&](Event& e) { e.Entry = entry; }),
      with([](Event& e) { e.Ask = std::make_shared<const Ask>(); }),
      with([](Event& e) { e.Failed = true; }),
      with([](Event& e) { e.Working = true; }),
      with([](Event& e) { e.Model = "m"; }),
      with([](Event& e) { e.Mode = "plan"; }),
      with([](Event& e) { e.Commands = {Command{.Name = "c"}}; }),
      with([](Event& e) { e.Cost = 0.5; }),
      with([](Event& e) { e.Images = {Attachment{.Path = "p"}}; }),
      with([](Event& e) { e.Edits = {FileEdit{.Path = "p"}}; }),
      with([](Event& e) { e.ExitCode = 0; }),  // a zero that is there
      with([](Event& e) { e.State = "done"; }),
      with([](Event& e) { e.Resolution = std::make_shared<const Resolution>(); }),
      with([](Event& e) { e.Session = "s"; }),
      with([](Event& e) { e.Turn = "t"; }),
      with([](Event& e) { e.TurnEnd = std::make_shared<const TurnEnd>(); }),
      with([](Event& e) { e.Text = std::string(70000, 'x'); }),  // too long a text to pack
  };
  for (const auto& ev : cases) {
    EXPECT_FALSE(Packed::Packs(ev)) << M(ev);
    EXPECT_FALSE(Packed::Of(ev)) << M(ev);
    auto shared = std::make_shared<const Event>(ev);
    Kept k = Kept::Of(shared);
    EXPECT_FALSE(k.packed());
    EXPECT_EQ(k.kind(), "delta");
    EXPECT_EQ(k.event(), shared);  // the event itself, not a copy
    Event from = ev, to;
    EXPECT_FALSE(Packed::Move(std::move(from), to));
    EXPECT_EQ(M(to), M(ev));
  }
}

TEST(Kept, TakesThePackedFormGiven) {
  auto ev = std::make_shared<const Event>(Event{.Kind = "delta", .ID = "a", .Text = "b"});
  Packed small = Packed::Of(*ev);
  Kept k = Kept::Of(ev, small);
  EXPECT_TRUE(k.packed());
  EXPECT_EQ(k.kind(), "delta");
  EXPECT_NE(k.event(), ev);
  EXPECT_EQ(M(*k.event()), M(*ev));
  EXPECT_TRUE(Kept::Of(ev).packed());
  EXPECT_FALSE(Kept(ev).packed());
  EXPECT_EQ(Kept().kind(), "");
}

// A kept event is one word with a count of holders of its own: copies made, moved and let go on
// several threads keep it whole, and the last one lets the event go.
TEST(Kept, CopiesShareTheEventAcrossThreads) {
  auto whole = std::make_shared<const Event>(Event{.Kind = "turn", .Working = true});
  const Event delta{.Kind = "delta", .ID = "m1:0", .Text = "hello"};
  {
    const Kept cases[] = {Kept(whole), Kept(Packed::Of(delta))};
    for (const Kept& k : cases) {
      const std::string want = M(k.value());
      {
        std::vector<std::jthread> threads;  // joined as the block ends, however it ends
        for (int t = 0; t < 4; ++t)
          threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
              Kept a = k, b;
              b = a;
              Kept c = std::move(a);
              c = c;  // NOLINT: assigned to itself, it stays
              EXPECT_EQ(c.kind(), k.kind());
            }
          });
      }
      Kept last = k;
      EXPECT_EQ(M(last.value()), want);
      EXPECT_EQ(M(*last.event()), want);
    }
    EXPECT_EQ(whole.use_count(), 2);  // this one and the case's
  }
  EXPECT_EQ(whole.use_count(), 1);
}

}  // namespace
}  // namespace velna::model

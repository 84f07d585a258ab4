/*
 * Tests Ask::Line's trimming and cutting and pins the JSON of the model types: golden output for
 * defaults and a nested tool entry, a round trip through Unmarshal, and 64-bit integers with
 * Go-style errors on bad numbers. Each case compares exact marshalled text, so any change to a
 * field's key, order or omission rule breaks these strings.
 */
#include "model/event.h"

#include <gtest/gtest.h>

namespace velna::model {
namespace {

// Unwraps the marshal result with value(), assuming it succeeded.
std::string M(const auto& v) { return json::Marshal(v).value(); }

TEST(AskLine, TitleAndDetail) {
  std::string d160;
  // Each é is two bytes in UTF-8, so d160 is 160 runes but 320 bytes: exactly kMax runes, kept
  // whole.
  for (int i = 0; i < 160; ++i) d160 += "é";
  struct {
    std::string title, detail, want;
  } cases[] = {
      {"Run", "", "Run"},
      {"Run", " \t\n", "Run"},
      {"Run ls -la", " ls -la ", "Run ls -la"},
      {"Run", "  ls  ", "Run: ls"},
      {"Edit", d160, "Edit: " + d160},
      {"Edit", d160 + "x", "Edit: " + d160 + "\u2026"},
  };
  for (auto& c : cases) {
    Ask a;
    a.Title = c.title;
    a.Detail = c.detail;
    EXPECT_EQ(a.Line(), c.want) << c.detail;
  }
}

TEST(EventJson, Golden) {
  EXPECT_EQ(M(Event{.Kind = "user"}), R"({"kind":"user"})");

  Question q;
  q.Question = "Which?";
  EXPECT_EQ(M(q), R"({"question":"Which?","options":null})");
  EXPECT_EQ(M(Usage{}), R"({"In":0,"Out":0,"CacheRead":0,"CacheWrite":0,"Context":0,"Window":0})");

  auto tc = std::make_shared<ToolCall>();
  tc->ID = "t1";
  tc->Name = "Bash";
  tc->Args.data = R"({"command":"ls"})";
  // Set to 0 to show that an optional holding zero is still written.
  tc->ExitCode = 0;
  auto e = std::make_shared<Entry>();
  e->ID = "e1";
  e->Kind = "tool";
  e->Tool = tc;
  e->Took = std::chrono::milliseconds(1500);
  Event ev{.Kind = "block", .Entry = e};
  EXPECT_EQ(M(ev), R"({"kind":"block","entry":{"id":"e1","kind":"tool","tool":{"id":"t1",)"
                   R"("name":"Bash","args":"eyJjb21tYW5kIjoibHMifQ==","exit_code":0},)"
                   R"("took":1500000000}})");

  e->At = base::ParseRFC3339("2026-01-02T03:04:05.25Z").value();
  auto te = std::make_shared<TurnEnd>();
  te->Outcome = "done";
  te->Usage = std::make_shared<Usage>(Usage{.In = 3, .Window = 200000});
  Event end{.Kind = "turn", .Entry = e, .TurnEnd = te};
  Event back;
  // Unmarshal returns an error that tests false on success.
  ASSERT_FALSE(json::Unmarshal(M(end), back));
  EXPECT_EQ(M(back), M(end));
  EXPECT_EQ(base::FormatRFC3339(back.Entry->At).value(), "2026-01-02T03:04:05.25Z");
  EXPECT_EQ(back.TurnEnd->Usage->Window, 200000);
  EXPECT_EQ(back.Entry->Tool->Args.data, R"({"command":"ls"})");
}

// Integers are 64-bit, as Go's int; a number that is not one is Go's type error.
TEST(EventJson, Integers) {
  Event ev;
  ASSERT_FALSE(json::Unmarshal(R"({"kind":"block","exit_code":5000000000,"entry":{"id":"e",)"
                               R"("kind":"user","images":3000000000},"edits":[{"path":"p",)"
                               R"("hunks":[{"old_start":4294967296,"new_start":1}]}]})",
                               ev));
  EXPECT_EQ(ev.ExitCode, 5000000000);
  EXPECT_EQ(ev.Entry->Images, 3000000000);
  EXPECT_EQ(ev.Edits[0].Hunks[0].OldStart, 4294967296);
  // A failing field does not stop the decode: Text still becomes x while ExitCode keeps its
  // earlier value.
  EXPECT_EQ(json::Unmarshal(R"({"exit_code":1.5,"text":"x"})", ev).Text(),
            "json: cannot unmarshal number 1.5 into Go struct field Event.exit_code of type int");
  EXPECT_EQ(ev.ExitCode, 5000000000);
  EXPECT_EQ(ev.Text, "x");
  EXPECT_EQ(json::Unmarshal(R"({"entry":{"tool":{"exit_code":"1"}}})", ev).Text(),
            "json: cannot unmarshal string into Go struct field ToolCall.entry.tool.exit_code of "
            "type int");
}

}  // namespace
}  // namespace velna::model

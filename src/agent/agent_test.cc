/*
 * Tests the agent adapter registry, socket paths and record types. Registration keys adapters by
 * name, socket paths follow HOME and the session id, and records are checked against their JSON
 * form, including a packed delta rebuilt from its kept form.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include "testing/test_adapter.h"

namespace velna::agent {
namespace {

TEST(Registry, NamesAndLookups) {
  Register(std::make_shared<testing::TestAdapter>("zeta"));
  Register(std::make_shared<testing::TestAdapter>("claude"));
  auto second = std::make_shared<testing::TestAdapter>("alpha");
  Register(std::make_shared<testing::TestAdapter>("alpha"));
  Register(second);
  EXPECT_EQ(Get("alpha"), second);  // a later registration replaces the earlier
  // An empty name finds the same adapter as "claude".
  EXPECT_EQ(Get(""), Get("claude"));
  EXPECT_NE(Get("claude"), nullptr);
  EXPECT_EQ(Get("nobody"), nullptr);
  // Names are sorted, and the replaced "alpha" appears once.
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "claude", "zeta"}));
}

TEST(SocketPath, HashOfTheId) {
  // SocketPath builds on HOME, so it is set before any path is compared.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SocketPath(""), "/home/u/.velna/agents/c-cbf29ce484222325.sock");
  EXPECT_EQ(SocketPath("a"), "/home/u/.velna/agents/c-af63dc4c8601ec8c.sock");
  EXPECT_EQ(SocketPath("a"), SocketPath("a"));
}

TEST(Records, Json) {
  Spec s{.ID = "t", .Dir = "/d"};
  EXPECT_EQ(json::Marshal(s).value(), R"({"id":"t","dir":"/d"})");
  Rec r{.Seq = 3, .Event = {.Kind = "title", .Text = "x"}};
  EXPECT_EQ(json::Marshal(r).value(), R"({"seq":3,"event":{"kind":"title","text":"x"}})");
  Input in;
  // Unmarshal returns an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(
      json::Unmarshal(R"({"kind":"answer","ask":"a1","how":"deny","answers":{"q":"y"}})", in));
  EXPECT_EQ(in.Answers.at("q"), "y");
  // A default Caps has every flag false and no modes, which marshals as null.
  EXPECT_EQ(
      json::Marshal(Caps{}).value(),
      R"({"stream":false,"steer":false,"live_mode":false,"live_model":false,"modes":null,"tui_join":false})");
}

TEST(Records, KeptWholeOrPacked) {
  auto whole = std::make_shared<const Rec>(Rec{.Seq = 4, .Event = {.Kind = "title", .Text = "x"}});
  KeptRec w(whole);
  EXPECT_EQ(w.seq(), 4);
  EXPECT_EQ(w.kind(), "title");
  EXPECT_EQ(w.rec(), whole);  // the record itself

  Rec d{.Seq = 5, .Event = {.Kind = "delta", .ID = "m:0", .Text = "hi"}};
  // Packing the delta lets the KeptRec hold only the packed form; rec() rebuilds a record that
  // marshals exactly like d.
  d.Small = model::Packed::Of(d.Event);
  KeptRec p(std::make_shared<const Rec>(d));
  EXPECT_EQ(p.seq(), 5);
  EXPECT_EQ(p.kind(), "delta");
  auto again = p.rec();
  EXPECT_EQ(json::Marshal(*again).value(), json::Marshal(d).value());
  EXPECT_TRUE(again->Small);  // still packed for whoever keeps it next
}

}  // namespace
}  // namespace velna::agent

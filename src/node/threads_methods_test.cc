/*
 * Drives a connection session through a test client against a stub node to check how
 * threads.subscribe and threads.unsubscribe behave: the log is replayed before the answer, a
 * repeat replaces the earlier subscription, a failed one changes nothing, and closing the
 * connection cancels what it followed.
 */
#include <gtest/gtest.h>

#include <string>

#include "node/test_client.h"
#include "node/test_node.h"

namespace velna::node {
namespace {

using Client = TestClient;

TEST(Session, ThreadSubscriptions) {
  auto n = std::make_shared<StubNode>();
  // Three notes are in the log before the client exists, so the first subscription replays them.
  for (int i = 1; i <= 3; ++i) n->emit(note(i));
  Client c(n);
  EXPECT_EQ(c.Call("threads.subscribe", R"({"id":"t"})"), R"({"before":7})");
  // The log came before the answer.
  auto notes = c.Notes(0);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_TRUE(
      notes[0].starts_with(R"(threads.event {"thread":"t","event":{"kind":"note","id":"e1")"))
      << notes[0];
  n->emit(note(4));
  // The three replayed notes plus the one emitted live.
  EXPECT_EQ(c.Notes(4).size(), 4u);

  // A second subscription replays again and replaces the first.
  EXPECT_EQ(c.Call("threads.subscribe", R"({"thread":"t","id":"x","mcp":true})"),
            R"({"before":7})");
  EXPECT_EQ(n->live(), 1u);
  // Four notes from the first subscription plus the same four replayed again.
  EXPECT_EQ(c.Notes(0).size(), 8u);
  n->emit(note(5));
  notes = c.Notes(9);
  ASSERT_EQ(notes.size(), 9u);
  EXPECT_NE(notes[8].find(R"("id":"e5")"), std::string::npos);
  // The second subscription asked for "mcp", so the node now has this session as its tool host.
  EXPECT_NE(n->tools, nullptr);

  EXPECT_EQ(c.Call("threads.subscribe", R"({"id":"missing"})"),
            "error:-32000:no thread missing on stub");
  EXPECT_EQ(n->live(), 1u);
  EXPECT_EQ(c.Call("threads.unsubscribe", R"({"id":"t"})"), "{}");
  EXPECT_EQ(n->live(), 0u);

  // The connection's end cancels what it followed.
  EXPECT_EQ(c.Call("threads.subscribe", R"({"id":"t"})"), R"({"before":7})");
  EXPECT_EQ(n->live(), 1u);
  c.Close();
  EXPECT_EQ(n->live(), 0u);
}

}  // namespace
}  // namespace velna::node

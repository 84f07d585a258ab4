/*
 * Checks that a stub node's terminal output and exit reach a subscribed client as notifications,
 * the output base64 encoded, and that closing the client cancels that subscription exactly once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/test_client.h"
#include "node/test_node.h"

namespace velna::node {
namespace {

using Client = TestClient;

TEST(Session, TerminalNotifications) {
  auto n = std::make_shared<StubNode>();
  Client c(n);
  EXPECT_EQ(c.Call("terminals.subscribe", R"({"id":"x"})"), "{}");
  auto notes = c.Notes(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], R"(terminals.output {"id":"x","data":"aGVsbG8="})");
  EXPECT_EQ(notes[1], R"(terminals.exit {"id":"x","code":3})");
  n->take();
  c.Close();
  EXPECT_EQ(n->take(), std::vector<std::string>{"cancel(x)"});
}

}  // namespace
}  // namespace velna::node

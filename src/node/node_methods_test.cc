/*
 * Checks node.shutdown both ways: with VELNA_TEST_NODE_OLD set to 1 it answers method-not-found
 * and leaves the node not replaced, and without it it answers {} and marks the node replaced. The
 * stop callback, which stores its time and raises a signal, runs after that answer.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/signal.h"
#include "node/test_client.h"
#include "node/test_node.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

using Client = TestClient;

TEST(Session, Shutdown) {
  auto n = std::make_shared<StubNode>();
  Client c(n);
  using clock = std::chrono::steady_clock;
  // Shared, since the stop runs on the timer's thread, which may still be in Set.
  auto stopped = std::make_shared<base::Signal>();
  auto stoppedAt = std::make_shared<std::atomic<clock::rep>>(0);
  n->shutdown = [stopped, stoppedAt] {
    *stoppedAt = clock::now().time_since_epoch().count();
    stopped->Set();
  };
  setenv("VELNA_TEST_NODE_OLD", "1", 1);
  EXPECT_EQ(c.Call("node.shutdown"), "error:-32601:no method node.shutdown");
  EXPECT_FALSE(n->replaced);
  unsetenv("VELNA_TEST_NODE_OLD");
  auto asked = clock::now();
  EXPECT_EQ(c.Call("node.shutdown"), "{}");
  auto answered = clock::now();
  EXPECT_TRUE(n->replaced);
  ASSERT_TRUE(stopped->WaitFor(kWait));
  auto at = clock::time_point(clock::duration(stoppedAt->load()));
  // The stop must run after the answer and no sooner than the 100ms shutdown delay after the call.
  EXPECT_LT(answered, at);
  EXPECT_GE(at - asked, 100ms);
}

}  // namespace
}  // namespace velna::node

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jsonrpc/conn.h"
#include "jsonrpc/test_peer.h"

namespace velna::jsonrpc {
namespace {

using namespace std::chrono_literals;

// Bounds set for one test and restored after it.
struct Bounds {
  Bounds(size_t inFlight, size_t elsewhere, size_t tasks) {
    SetBoundsForTest(inFlight, elsewhere, tasks);
  }
  ~Bounds() { SetBoundsForTest(SIZE_MAX, SIZE_MAX, SIZE_MAX); }
};

TEST(Conn, ReadingStopsAtTheBoundOfRequestsInFlight) {
  constexpr int kRequests = 10;
  SocketPair s;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool released = false;
  std::atomic<int> notified{0};
  Handler h = [&](const std::string& method, const json::Raw&) -> base::Result<Any> {
    if (method == "note") {
      EXPECT_TRUE(Notifying());
      ++notified;
      return Any{};
    }
    EXPECT_FALSE(Notifying());
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --running;
    return 1;
  };
  Bounds b(3, SIZE_MAX, SIZE_MAX);
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  for (int i = 1; i <= kRequests; ++i)
    peer.WriteLine(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"m"}})", i));
  peer.WriteLine(R"({"jsonrpc":"2.0","method":"note"})");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return running == 3; }));
    // The notification after the requests is not read while the bound holds the reading.
    EXPECT_EQ(notified, 0);
    released = true;
  }
  cv.notify_all();
  std::set<std::string> replies;
  for (int i = 0; i < kRequests; ++i) replies.insert(peer.ReadLine());
  EXPECT_EQ(replies.size(), static_cast<size_t>(kRequests));
  EXPECT_LE(most, 3);
  // A ping after everything: the notification was handled before it.
  peer.WriteLine(R"({"jsonrpc":"2.0","id":99,"method":"m"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":99,"result":1})");
  EXPECT_EQ(notified, 1);
}

struct Input {
  std::string T;
  int K = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("t", &Input::T), json::Field("k", &Input::K));
  }
};

// Pieces of input name their target in "t"; "in" is the only method that has one.
Piece pieceTarget(std::string_view method, const json::Raw& params) {
  Input p;
  if (method != "in" || json::Unmarshal(params.text, p)) return {};
  return {p.T, "full"};
}

TEST(Conn, InputToOneTargetKeepsItsOrderAndHoldsUpNothingElse) {
  SocketPair s;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> seen;
  int running = 0, most = 0;
  bool released = false;
  Handler h = [&](const std::string& method, const json::Raw& params) -> base::Result<Any> {
    if (method != "in") return 0;
    Input p;
    EXPECT_FALSE(json::Unmarshal(params.text, p));
    std::unique_lock lock(mu);
    if (p.T == "a") most = std::max(most, ++running);
    seen[p.T].push_back(p.K);
    cv.notify_all();
    // The first piece of "a" waits, as a write to a full terminal would.
    if (p.T == "a" && p.K == 1) cv.wait(lock, [&] { return released; });
    if (p.T == "a") --running;
    return p.K;
  };
  auto c = NewConn(s.a.get(), s.a.get(), h, nullptr, nullptr, pieceTarget);
  Peer peer(s.b.get());
  auto piece = [&](std::optional<int> id, std::string_view t, int k) {
    std::string idText = id ? fmt::format(R"("id":{},)", *id) : "";
    peer.WriteLine(fmt::format(
        R"({{"jsonrpc":"2.0",{}"method":"in","params":{{"t":"{}","k":{}}}}})", idText, t, k));
  };
  piece(1, "a", 1);
  piece(std::nullopt, "a", 2);
  piece(2, "a", 3);
  piece(3, "b", 1);
  peer.WriteLine(R"({"jsonrpc":"2.0","id":4,"method":"other"})");
  piece(std::nullopt, "a", 4);
  piece(std::nullopt, "b", 2);
  // Another target and another method go on while "a" waits.
  std::set<std::string> early = {peer.ReadLine(), peer.ReadLine()};
  EXPECT_EQ(early, (std::set<std::string>{R"({"jsonrpc":"2.0","id":3,"result":1})",
                                          R"({"jsonrpc":"2.0","id":4,"result":0})"}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return seen["b"].size() == 2; }));
    EXPECT_EQ(seen["a"], std::vector<int>{1});
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":3})");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return seen["a"].size() == 4; }));
  EXPECT_EQ(seen["a"], (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(seen["b"], (std::vector<int>{1, 2}));
  EXPECT_EQ(most, 1);
}

// A target whose first piece waits, as a write to a terminal that reads nothing would: the
// pieces behind it wait within the target's own bound, and nothing else waits for them.
struct StuckTarget {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> handled;  // the pieces of "a", in order
  bool released = false;
  bool firstFails = false;  // the first piece, once released, did not reach its target
  Handler handler() {
    return [this](const std::string& method, const json::Raw& params) -> base::Result<Any> {
      if (method != "in") return method;
      Input p;
      EXPECT_FALSE(json::Unmarshal(params.text, p));
      std::unique_lock lock(mu);
      handled.push_back(p.K);
      cv.notify_all();
      if (p.K == 1) cv.wait(lock, [&] { return released; });
      if (p.K == 1 && firstFails) return std::unexpected(base::Error("gone"));
      return p.K;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool waitHandled(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return handled.size() >= n; });
  }
};

// A piece of input for "a" whose params are 62 bytes.
std::string pieceLine(std::optional<int> id, int k) {
  std::string idText = id ? fmt::format(R"("id":{},)", *id) : "";
  return fmt::format(
      R"({{"jsonrpc":"2.0",{}"method":"in","params":{{"t":"a","k":{},"pad":"{}"}}}})", idText, k,
      std::string(38, 'p'));
}

TEST(Conn, InputWaitingForItsTargetHasABoundOfItsOwn) {
  SocketPair s;
  StuckTarget a;
  Bounds b(2, SIZE_MAX, SIZE_MAX);
  SetTargetQueueForTest(150);
  auto c = NewConn(s.a.get(), s.a.get(), a.handler(), nullptr, nullptr, pieceTarget);
  SetTargetQueueForTest(0);
  Peer peer(s.b.get());
  // More pieces than the requests in flight: the first is under way, two fit behind it, the
  // rest are refused at once (a notification without a word).
  for (int k = 1; k <= 3; ++k) peer.WriteLine(pieceLine(k, k));
  peer.WriteLine(pieceLine(std::nullopt, 4));
  peer.WriteLine(pieceLine(5, 5));
  peer.WriteLine(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  ASSERT_TRUE(a.waitHandled(1));
  std::set<std::string> early = {peer.ReadLine(), peer.ReadLine()};
  EXPECT_EQ(early, (std::set<std::string>{
                       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"full"}})",
                       R"({"jsonrpc":"2.0","id":9,"result":"ping"})"}));
  a.release();
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(peer.ReadLine(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", k, k));
  // The queue has room again once it went on.
  peer.WriteLine(pieceLine(6, 6));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":6,"result":6})");
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.handled, (std::vector<int>{1, 2, 3, 6}));
}

TEST(Conn, APieceThatFailsFailsThoseWaitingBehindIt) {
  SocketPair s;
  StuckTarget a;
  a.firstFails = true;
  auto c = NewConn(s.a.get(), s.a.get(), a.handler(), nullptr, nullptr, pieceTarget);
  Peer peer(s.b.get());
  peer.WriteLine(pieceLine(1, 1));
  peer.WriteLine(pieceLine(2, 2));
  peer.WriteLine(pieceLine(std::nullopt, 3));
  peer.WriteLine(pieceLine(4, 4));
  ASSERT_TRUE(a.waitHandled(1));
  peer.WriteLine(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":9,"result":"ping"})");
  a.release();
  for (int id : {1, 2, 4})
    EXPECT_EQ(peer.ReadLine(),
              fmt::format(
                  R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"gone"}}}})", id));
  // Input that comes after the failure goes to the target again.
  peer.WriteLine(pieceLine(5, 5));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":5,"result":5})");
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.handled, (std::vector<int>{1, 5}));
}

TEST(Conn, InputLeftByAPeerThatHasGoneIsDropped) {
  SocketPair s;
  StuckTarget a;
  auto c = NewConn(s.a.get(), s.a.get(), a.handler(), nullptr, nullptr, pieceTarget);
  {
    Peer peer(s.b.get());
    peer.WriteLine(pieceLine(1, 1));
    peer.WriteLine(pieceLine(2, 2));
    peer.WriteLine(pieceLine(std::nullopt, 3));
    ASSERT_TRUE(a.waitHandled(1));
  }
  s.b.Close();
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  a.release();
  c.reset();  // waits for the handlers
  EXPECT_EQ(a.handled, std::vector<int>{1});
}

TEST(Conn, RequestsWithoutATaskAreRefusedAndTheConnectionGoesOn) {
  SocketPair s;
  Handler h = [](const std::string& method, const json::Raw&) -> base::Result<Any> {
    return method;
  };
  Bounds b(SIZE_MAX, SIZE_MAX, 0);
  auto c = NewConn(s.a.get(), s.a.get(), h, [](std::string_view m) { return m == "quick"; });
  Peer peer(s.b.get());
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  EXPECT_EQ(peer.ReadLine(), fmt::format(R"({{"jsonrpc":"2.0","id":1,"error":{{"code":-32000,)"
                                         R"("message":"{}"}}}})",
                                         kBusy));
  peer.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"quick"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":"quick"})");
  SetBoundsForTest(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  peer.WriteLine(R"({"jsonrpc":"2.0","id":3,"method":"slow"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":"slow"})");
}

TEST(Conn, RequestsWaitingElsewhereHaveABoundOfTheirOwn) {
  SocketPair s;
  base::Signal release;
  Handler h = [&](const std::string& method, const json::Raw&) -> base::Result<Any> {
    if (method == "far") release.Wait();
    return method;
  };
  Bounds b(1, 2, SIZE_MAX);
  auto c = NewConn(s.a.get(), s.a.get(), h, nullptr, [](std::string_view m) { return m == "far"; });
  Peer peer(s.b.get());
  // Two wait elsewhere, the third is refused; none of them holds up the reading.
  for (int i = 1; i <= 3; ++i)
    peer.WriteLine(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"far"}})", i));
  peer.WriteLine(R"({"jsonrpc":"2.0","id":4,"method":"near"})");
  // The refusal goes out with the answers of its read, the answer of 4 from its task: in
  // either order.
  std::set<std::string> first = {peer.ReadLine(), peer.ReadLine()};
  EXPECT_EQ(first, (std::set<std::string>{
                       fmt::format(R"({{"jsonrpc":"2.0","id":3,"error":{{"code":-32000,)"
                                   R"("message":"{}"}}}})",
                                   kBusy),
                       R"({"jsonrpc":"2.0","id":4,"result":"near"})"}));
  release.Set();
  std::set<std::string> rest = {peer.ReadLine(), peer.ReadLine()};
  EXPECT_EQ(rest, (std::set<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"far"})",
                                         R"({"jsonrpc":"2.0","id":2,"result":"far"})"}));
}

TEST(Conn, AShutdownEndsTheReadingAlsoWhileItWaitsForRoom) {
  SocketPair s;
  base::Signal started, release;
  Handler h = [&](const std::string&, const json::Raw&) -> base::Result<Any> {
    started.Set();
    release.Wait();
    return 1;
  };
  Bounds b(1, SIZE_MAX, SIZE_MAX);
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"m"})");
  ASSERT_TRUE(started.WaitFor(kWait));
  shutdown(s.a.get(), SHUT_RDWR);
  EXPECT_TRUE(c->Done().WaitFor(kWait));
  release.Set();
}

// A client that sends more than the buffer holds, past the bound, and then ends its input: the
// end is still read once room comes, however often the reading waited for it.
TEST(Conn, TheEndOfInputIsReadAfterWaitingForRoom) {
  SocketPair s;
  base::Signal started1, started2, release1, release2;
  Handler h = [&](const std::string& method, const json::Raw& p) -> base::Result<Any> {
    if (method == "m" && p.text == "1") {
      started1.Set();
      release1.Wait();
    } else if (method == "m" && p.text == "2") {
      started2.Set();
      release2.Wait();
    }
    return 1;
  };
  Bounds b(1, SIZE_MAX, SIZE_MAX);
  auto c = NewConn(s.a.get(), s.a.get(), h);
  // Three requests, each waiting for room, then 200 KiB of notifications and the end.
  std::string lines;
  for (int i = 1; i <= 3; ++i)
    lines += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"m","params":{}}})"
                         "\n",
                         i, i);
  while (lines.size() < (200 << 10))
    lines += R"({"jsonrpc":"2.0","method":"n"})"
             "\n";
  std::jthread writer([&] {
    EXPECT_FALSE(sys::WriteAll(s.b.get(), lines));
    shutdown(s.b.get(), SHUT_WR);
  });
  ASSERT_TRUE(started1.WaitFor(kWait));
  writer.join();
  release1.Set();
  ASSERT_TRUE(started2.WaitFor(kWait));
  release2.Set();
  Peer peer(s.b.get());
  for (int i = 0; i < 3; ++i) ASSERT_NE(peer.ReadLine(), "");
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(c->Err(), base::ErrEOF));
}

}  // namespace
}  // namespace velna::jsonrpc

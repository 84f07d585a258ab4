#include "jsonrpc/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jsonrpc/test_peer.h"
#include "sys/fd.h"

namespace velna::jsonrpc {
namespace {

using namespace std::chrono_literals;

struct Point {
  int X = 0;
  std::string Name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("x", &Point::X), json::Field("name", &Point::Name));
  }
};

// A value without state, as the many methods that answer {} give.
struct Empty {
  void JsonWrite(json::Writer& w) const {
    w.BeginObject();
    w.EndObject();
  }
  base::Error JsonRead(json::Reader& r) { return base::ErrOf(r.Skip()); }
};

// A call made on its own thread, so the test can play the peer meanwhile.
struct AsyncCall {
  Point result{-1, "untouched"};
  base::Error err;
  base::Signal done;
  std::jthread thread;
  AsyncCall(Conn& c, const base::Context& ctx, std::string method, Point params) {
    thread = std::jthread([this, &c, ctx, method, params] {
      err = c.Call(ctx, method, params, &result);
      done.Set();
    });
  }
};

TEST(Conn, IdsStartAtOneWhetherOrNotAnswered) {
  SocketPair s;
  auto c = NewConn(s.a.get(), s.a.get(), nullptr);
  Peer peer(s.b.get());
  base::Context bg;

  // Params that cannot be written send nothing and spend no id.
  EXPECT_TRUE(c->Call(bg, "bad", json::Raw{"{"}));
  EXPECT_TRUE(c->Notify("bad", json::Raw{"{"}));
  AsyncCall first(*c, bg, "first", {1, "a"});
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"method":"first","params":{"x":1,"name":"a"}})");
  AsyncCall second(*c, bg, "second", {2, "<b>"});
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":2,"method":"second","params":{"x":2,"name":"\u003cb\u003e"}})");

  // Answered out of order, each reply reaches its own caller.
  peer.WriteLine(R"({"jsonrpc":"2.0","id":2,"result":{"x":20,"name":"two"}})");
  ASSERT_TRUE(second.done.WaitFor(kWait));
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.result.X, 20);
  EXPECT_FALSE(first.done.IsSet());
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"result":{"x":10,"name":"one"}})");
  ASSERT_TRUE(first.done.WaitFor(kWait));
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.result.Name, "one");

  // None is sent as null; a notification has no id.
  std::jthread none([&] { EXPECT_FALSE(c->Call(bg, "none", nullptr)); });
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":3,"method":"none","params":null})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":3,"result":true})");
  none.join();
  EXPECT_FALSE(c->Notify("note", std::vector<int>{1, 2}));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","method":"note","params":[1,2]})");
  Message raw;
  raw.ID = 0;
  raw.Method = "m";
  EXPECT_FALSE(c->Send(raw));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":0,"method":"m"})");
}

TEST(Conn, Replies) {
  SocketPair s;
  auto c = NewConn(s.a.get(), s.a.get(), nullptr);
  Peer peer(s.b.get());
  base::Context bg;
  int64_t id = 0;

  // Each case: the reply's body after the id, and what the call gives.
  struct Case {
    std::string body;
    std::string err;
    Point want;
  } cases[] = {
      {R"("result":{"x":5,"name":"five"})", "", {5, "five"}},
      {R"("result":{})", "", {-1, "untouched"}},
      {"", "", {-1, "untouched"}},  // no result member at all
      {R"("result":"text")", "json: cannot unmarshal", {-1, "untouched"}},
      {R"("error":{"code":1,"message":"thread not found"})",
       "thread not found (1)",
       {-1, "untouched"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    AsyncCall call(*c, bg, "m", {});
    peer.ReadLine();
    ++id;
    std::string sep = tc.body.empty() ? "" : ",";
    peer.WriteLine(fmt::format(R"({{"jsonrpc":"2.0","id":{}{}{}}})", id, sep, tc.body));
    ASSERT_TRUE(call.done.WaitFor(kWait));
    if (tc.err.empty()) {
      EXPECT_FALSE(call.err) << call.err.Text();
    } else {
      EXPECT_NE(call.err.Text().find(tc.err), std::string::npos) << call.err.Text();
    }
    EXPECT_EQ(call.result.X, tc.want.X);
    EXPECT_EQ(call.result.Name, tc.want.Name);
  }
  // The error member is kept whole, for callers that test its code.
  AsyncCall failed(*c, bg, "m", {});
  peer.ReadLine();
  peer.WriteLine(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"bad params"}})");
  ASSERT_TRUE(failed.done.WaitFor(kWait));
  const Error* e = base::As<Error>(failed.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (Error{-32602, "bad params"}));

  // Without a target, success is none whatever the result.
  std::jthread untargeted([&] { EXPECT_FALSE(c->Call(bg, "m", 1)); });
  peer.ReadLine();
  peer.WriteLine(R"({"jsonrpc":"2.0","id":7,"result":{"anything":[1,2]}})");
  untargeted.join();

  // Replies for unknown ids and lines that are no message change nothing.
  AsyncCall last(*c, bg, "m", {});
  peer.ReadLine();
  peer.WriteLine(R"({"jsonrpc":"2.0","id":99,"result":{"x":99,"name":"unknown"}})");
  peer.WriteLine("not json");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":"8","result":{"x":8,"name":"string id"}})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":8.5,"result":{"x":8,"name":"float id"}})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":8,"result":{"x":8,"name":"right"}})");
  ASSERT_TRUE(last.done.WaitFor(kWait));
  EXPECT_FALSE(last.err);
  EXPECT_EQ(last.result.Name, "right");
  EXPECT_FALSE(c->Done().IsSet());
}

TEST(Conn, SecondReplyWhileTheFirstWaitsIsDropped) {
  SocketPair s;
  base::Signal marked;
  Handler h = [&](const std::string& method, const json::Raw&) -> base::Result<Any> {
    if (method == "mark") marked.Set();
    return Any();
  };
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  // A request larger than the socket holds keeps its caller writing until the peer reads it
  // all, so both replies are read while the first one still waits in the call's slot.
  Point big{1, std::string(2 << 20, 'p')};
  AsyncCall call(*c, base::Context(), "m", big);
  char head[64];
  ASSERT_TRUE(sys::Read(s.b.get(), head, sizeof head));  // the call has its id by now
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"result":{"x":1,"name":"right"}})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"result":{"x":1,"name":"again"}})");
  peer.WriteLine(R"({"jsonrpc":"2.0","method":"mark"})");
  ASSERT_TRUE(marked.WaitFor(kWait));  // lines are taken in order: both replies are in
  EXPECT_FALSE(call.done.IsSet());
  peer.ReadLine();  // the rest of the request, and the call can take its slot
  ASSERT_TRUE(call.done.WaitFor(kWait));
  EXPECT_FALSE(call.err);
  EXPECT_EQ(call.result.Name, "right");
}

TEST(Conn, AnswersRequests) {
  SocketPair s;
  // An answer kept for many replies, larger than a socket's first write takes at once.
  const auto kept = std::make_shared<const std::string>(
      fmt::format(R"({{"kept":"{}"}})", std::string(300000, 'k')));
  Handler h = [&kept](const std::string& method, const json::Raw& params) -> base::Result<Any> {
    if (method == "echo") return params;
    if (method == "point") return Point{3, "p"};
    if (method == "empty") return Empty{};
    if (method == "none") return Any();
    if (method == "own") return std::unexpected(Error{1, "thread not found"}.Err());
    if (method == "wrapped")
      return std::unexpected(base::Wrapf(Error{-32602, "bad"}.Err(), "start: {}", "bad"));
    if (method == "plain") return std::unexpected(base::Error("disk full"));
    if (method == "try") {
      TRY(base::Result<int>(std::unexpected(base::Error("failed step"))));
      return Any();
    }
    if (method == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (method == "kept") return Encoded{kept};
    throw std::runtime_error("boom");
  };
  // Answered on threads of their own, and on the reading thread.
  auto c = NewConn(s.a.get(), s.a.get(), h);
  SocketPair s1;
  auto inlined = NewConn(s1.a.get(), s1.a.get(), h, [](std::string_view) { return true; });
  SocketPair s2;
  auto unhandled = NewConn(s2.a.get(), s2.a.get(), nullptr);
  std::string nanError = json::Marshal(std::numeric_limits<double>::quiet_NaN()).error().Text();

  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"a": [1, 2]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"a":[1,2]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"point"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"x":3,"name":"p"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"none"})", R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"own"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"thread not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"wrapped"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"bad"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"plain"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"disk full"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"try"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"failed step"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"throws"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"throws panicked: boom"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"nan"})",
       fmt::format(R"({{"jsonrpc":"2.0","id":9,"error":{{"code":-32000,"message":"{}"}}}})",
                   nanError)},
      // Lines that are not messages are skipped; the next one is still answered.
      {"{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"echo\"}\ngarbage\n\n"
       R"({"jsonrpc":"2.0","id":-5,"method":"echo","params":"s"})",
       R"({"jsonrpc":"2.0","id":-5,"result":"s"})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"echo\"} x\n"
       "{\"jsonrpc\":\"2.0\",\"id\":011,\"method\":\"echo\"}\n"
       "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"echo\"}\n"
       R"({"jsonrpc":"2.0","id":12,"method":"echo","params":[]})",
       R"({"jsonrpc":"2.0","id":12,"result":[]})"},
      // Every shape of a request reads as the one option set says.
      {R"( { "id" : 13 , "method" : "echo" , "params" : {} } )",
       R"({"jsonrpc":"2.0","id":13,"result":{}})"},
      {R"({"jsonrpc":"2.0","ID":14,"Method":"echo","params":[]})",
       R"({"jsonrpc":"2.0","id":14,"result":[]})"},
      {R"({"jsonrpc":"2.0","id":15,"id":16,"method":"echo","params":[]})",
       R"({"jsonrpc":"2.0","id":16,"result":[]})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"echo","params":{},"more":1})",
       R"({"jsonrpc":"2.0","id":17,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18,"method":"ech\u006f","params":[]})",
       R"({"jsonrpc":"2.0","id":18,"result":[]})"},
      {R"({"jsonrpc":"2.0","id":19,"method":"kept"})",
       R"({"jsonrpc":"2.0","id":19,"result":)" + *kept + "}"},
      {R"({"jsonrpc":"2.0","id":20,"method":"empty"})", R"({"jsonrpc":"2.0","id":20,"result":{}})"},
      // The widest ids come back as they were sent.
      {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"empty"})",
       R"({"jsonrpc":"2.0","id":9223372036854775807,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"kept"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":)" + *kept + "}"},
  };
  for (int fd : {s.b.get(), s1.b.get()}) {
    Peer peer(fd);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.request);
      peer.WriteLine(tc.request);
      EXPECT_EQ(peer.ReadLine(), tc.reply);
    }
  }

  Peer peer2(s2.b.get());
  peer2.WriteLine(R"({"jsonrpc":"2.0","id":7,"method":"threads.list","params":{}})");
  EXPECT_EQ(
      peer2.ReadLine(),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no method threads.list"}})");
  // A notification without a handler is dropped, and so nothing is written for it.
  peer2.WriteLine(R"({"jsonrpc":"2.0","method":"note"})");
  peer2.WriteLine(R"({"jsonrpc":"2.0","id":8,"method":"x"})");
  EXPECT_EQ(peer2.ReadLine(),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"no method x"}})");
}

// The end of input that is already there when its last line is read raises no further wake:
// the request is still answered and the connection ends, whether the bytes came before the
// connection was made or while it was idle.
TEST(Conn, InputEndingWithItsLastLineIsAnsweredAndEnds) {
  Handler h = [](const std::string&, const json::Raw& params) -> base::Result<Any> {
    return params;
  };
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "while idle");
    SocketPair s;
    Peer peer(s.b.get());
    std::unique_ptr<Conn> c;
    if (!before) c = NewConn(s.a.get(), s.a.get(), h);
    peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":1})");
    ::shutdown(s.b.get(), SHUT_WR);
    if (before) c = NewConn(s.a.get(), s.a.get(), h);
    EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":1})");
    ASSERT_TRUE(c->Done().WaitFor(kWait));
    EXPECT_TRUE(base::Is(c->Err(), base::ErrEOF));
  }
}

TEST(Conn, Safely) {
  auto r = Safely(nullptr, "m", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no method m (-32601)");
  Handler throwsInt = [](const std::string&, const json::Raw&) -> base::Result<Any> { throw 3; };
  r = Safely(throwsInt, "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "x panicked: unknown exception");
  EXPECT_EQ((Error{1, "gone"}.Err().Text()), "gone (1)");
}

TEST(Conn, RequestsRunConcurrentlyAndAnswerAsTheyFinish) {
  SocketPair s;
  base::Signal release;
  Handler h = [&](const std::string& method, const json::Raw&) -> base::Result<Any> {
    if (method == "slow") release.Wait();
    return method;
  };
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"fast"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":"fast"})");
  release.Set();
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"slow"})");
}

TEST(Conn, EveryRequestRunsAtOnceAlsoOnReusedThreads) {
  // Each request of a round waits until all of the round have started, so one request left
  // waiting for a thread would stall the round.
  constexpr int kRound = 5;
  SocketPair s;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Handler h = [&](const std::string&, const json::Raw& params) -> base::Result<Any> {
    int round = 0;
    EXPECT_FALSE(json::Unmarshal(params.text, round));
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, kWait, [&] { return started >= (round + 1) * kRound; }))
      return std::unexpected(base::Error("round stalled"));
    return round;
  };
  // Threads that end while idle, or are reused, make no difference to what is answered.
  SetIdleTimeForTest(1ns);
  auto c = NewConn(s.a.get(), s.a.get(), h);
  SetIdleTimeForTest({});
  Peer peer(s.b.get());
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kRound; ++i)
      peer.WriteLine(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"m","params":{}}})",
                                 round * kRound + i, round));
    for (int i = 0; i < kRound; ++i)
      EXPECT_NE(peer.ReadLine().find(fmt::format(R"("result":{})", round)), std::string::npos);
  }
}

TEST(Conn, NotificationsInOrderOnTheReader) {
  SocketPair s;
  base::Signal release, firstStarted, bothDone;
  std::mutex mu;
  std::vector<int> seen;
  Handler h = [&](const std::string& method, const json::Raw& params) -> base::Result<Any> {
    if (method == "n") {
      int k = 0;
      EXPECT_FALSE(json::Unmarshal(params.text, k));
      if (k == 1) {
        firstStarted.Set();
        release.Wait();
      }
      std::lock_guard lock(mu);
      seen.push_back(k);
      if (seen.size() == 2) bothDone.Set();
    }
    return Any();
  };
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  peer.WriteLine(R"({"jsonrpc":"2.0","method":"n","params":1})");
  peer.WriteLine(R"({"jsonrpc":"2.0","method":"n","params":2})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"after"})");
  ASSERT_TRUE(firstStarted.WaitFor(kWait));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
  }
  release.Set();
  ASSERT_TRUE(bothDone.WaitFor(kWait));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

TEST(Conn, NotificationsReadByACallerRunOnTheReaderFirst) {
  SocketPair s;
  base::Signal started, release;
  std::thread::id ran;
  Handler h = [&](const std::string&, const json::Raw&) -> base::Result<Any> {
    ran = std::this_thread::get_id();
    started.Set();
    release.Wait();
    return Any();
  };
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  AsyncCall call(*c, base::Context(), "m", {});
  peer.ReadLine();
  // The caller is the one reading: the notification and the reply come in one piece.
  peer.Write(
      "{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n"
      R"({"jsonrpc":"2.0","id":1,"result":{"x":1,"name":"after"}})"
      "\n");
  ASSERT_TRUE(started.WaitFor(kWait));
  EXPECT_NE(ran, call.thread.get_id());
  // The reply read after it waits for the handler, and other calls still end with their context.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  AsyncCall stuck(*c, ctx, "m", {});
  peer.ReadLine();
  cancel();
  ASSERT_TRUE(stuck.done.WaitFor(kWait));
  EXPECT_TRUE(base::Is(stuck.err, base::ErrCanceled));
  EXPECT_FALSE(call.done.IsSet());
  release.Set();
  ASSERT_TRUE(call.done.WaitFor(kWait));
  EXPECT_EQ(call.result.Name, "after");
}

TEST(Conn, CallWhoseRequestCannotBeWritten) {
  SocketPair s;
  auto c = NewConn(s.a.get(), s.a.get(), nullptr);
  // A notification the peer never reads keeps the writer busy; the call queues behind it.
  std::jthread writer([&] { EXPECT_TRUE(c->Notify("big", std::string(2 << 20, 'x'))); });
  char head[64];
  ASSERT_TRUE(sys::Read(s.b.get(), head, sizeof head));
  AsyncCall call(*c, base::Context(), "m", {});
  // The peer stops reading but keeps its side open: only the failed write can end the call.
  shutdown(s.b.get(), SHUT_RD);
  ASSERT_TRUE(call.done.WaitFor(kWait));
  EXPECT_NE(call.err.Text().find("write"), std::string::npos) << call.err.Text();
  writer.join();
  EXPECT_FALSE(c->Done().IsSet());
  EXPECT_TRUE(c->Notify("late", 1));
}

TEST(Conn, PeerClosingEndsEveryWaitingCall) {
  SocketPair s;
  auto c = NewConn(s.a.get(), s.a.get(), nullptr);
  Peer peer(s.b.get());
  base::Context bg;
  AsyncCall one(*c, bg, "one", {});
  AsyncCall two(*c, bg, "two", {});
  peer.ReadLine();
  peer.ReadLine();
  EXPECT_FALSE(c->Err());
  s.b.Close();
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(c->Err(), base::ErrEOF));
  for (auto* call : {&one, &two}) {
    ASSERT_TRUE(call->done.WaitFor(kWait));
    EXPECT_TRUE(base::Is(call->err, base::ErrEOF)) << call->err.Text();
  }
  // A call after the end gets the end reason at once.
  EXPECT_EQ(c->Call(bg, "late", 1).Text(), "EOF");
}

TEST(Conn, CallContextEnds) {
  SocketPair s;
  auto c = NewConn(s.a.get(), s.a.get(), nullptr);
  Peer peer(s.b.get());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  AsyncCall canceled(*c, ctx, "m", {});
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"x":0,"name":""}})");
  cancel();
  ASSERT_TRUE(canceled.done.WaitFor(kWait));
  EXPECT_TRUE(base::Is(canceled.err, base::ErrCanceled));

  auto [short_, stop] = base::WithTimeout(base::Context(), 1ms);
  AsyncCall timedOut(*c, short_, "m", {});
  peer.ReadLine();
  ASSERT_TRUE(timedOut.done.WaitFor(kWait));
  EXPECT_TRUE(base::Is(timedOut.err, base::ErrDeadline));
  stop();

  // The late replies find nobody; the next call gets only its own.
  AsyncCall next(*c, base::Context(), "m", {});
  EXPECT_NE(peer.ReadLine().find(R"("id":3)"), std::string::npos);
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"result":{"x":1,"name":"late"}})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":2,"result":{"x":2,"name":"late"}})");
  peer.WriteLine(R"({"jsonrpc":"2.0","id":3,"result":{"x":3,"name":"own"}})");
  ASSERT_TRUE(next.done.WaitFor(kWait));
  EXPECT_EQ(next.result.Name, "own");
  EXPECT_EQ(canceled.result.Name, "untouched");
}

TEST(Conn, LineBufferGrowsToItsLimit) {
  constexpr size_t kLimit = 256 << 10;  // four times the first buffer
  SetMaxLineForTest(kLimit);
  SocketPair s;
  std::atomic<size_t> got{0};
  Handler h = [&](const std::string&, const json::Raw& params) -> base::Result<Any> {
    got = params.text.size();
    return Any();
  };
  auto c = NewConn(s.a.get(), s.a.get(), h);
  SetMaxLineForTest(0);
  Peer peer(s.b.get());
  base::Context bg;

  // A line of the limit less its "\n" fits.
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"big","params":")";
  size_t n = kLimit - 1 - head.size() - 2;
  std::string fits = head + std::string(n, 'a') + "\"}";
  ASSERT_EQ(fits.size() + 1, kLimit);
  peer.WriteLine(fits);
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_EQ(got, n + 2);

  AsyncCall waiting(*c, bg, "m", {});
  peer.ReadLine();
  peer.Write(std::string(kLimit, 'b'));
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(c->Err(), ErrLineTooLong));
  ASSERT_TRUE(waiting.done.WaitFor(kWait));
  EXPECT_EQ(waiting.err.Text(), "bufio.Scanner: token too long");
}

TEST(Conn, ALargeLineGivesItsBufferBack) {
  SocketPair s;
  std::atomic<size_t> got{0};
  Handler h = [&](const std::string&, const json::Raw& p) -> base::Result<Any> {
    got = p.text.size();
    return 1;
  };
  auto c = NewConn(s.a.get(), s.a.get(), h, [](std::string_view) { return true; });
  Peer peer(s.b.get());
  std::string big(4 << 20, 'x');
  std::thread writer(
      [&] { peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"m","params":")" + big + "\"}"); });
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":1})");
  writer.join();
  EXPECT_EQ(got, big.size() + 2);
  // The buffer that went back still reads the lines that follow.
  peer.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"m","params":7})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":1})");
  EXPECT_EQ(got, 1u);
}

TEST(Conn, ManyCallersOverOneConnection) {
  Handler echo = [](const std::string&, const json::Raw& params) -> base::Result<Any> {
    return params;
  };
  // Answered on threads of their own, and on the reading thread (which callers share).
  for (Inline inlined : {Inline(), Inline([](std::string_view) { return true; })}) {
    SocketPair s;
    auto server = NewConn(s.a.get(), s.a.get(), echo, inlined);
    auto client = NewConn(s.b.get(), s.b.get(), echo, inlined);
    std::vector<std::jthread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          Point p{t * 1000 + i, "p"}, back;
          if (client->Call(base::Context(), "echo", p, &back) || back.X != p.X) ++wrong;
          if (client->Notify("note", p)) ++wrong;
        }
      });
    }
    // Both directions at once: the server calls the client too.
    for (int i = 0; i < 50; ++i) {
      int back = 0;
      if (server->Call(base::Context(), "echo", i, &back) || back != i) ++wrong;
    }
    callers.clear();
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Conn, BurstOfCallersBesideABlockingHandler) {
  // The server answers "fast" on its reading thread and "block" on a thread of its own, which
  // waits until every fast call of the burst has been answered; the client's callers wait in
  // all the ways a call can (contexts that end or not, one cancelled midway).
  constexpr int kCallers = 16, kCalls = 40;
  SocketPair s;
  std::atomic<int> fastDone{0};
  base::Signal halfway, allFast;
  Handler h = [&](const std::string& method, const json::Raw& params) -> base::Result<Any> {
    if (method == "block" && !allFast.WaitFor(kWait))
      return std::unexpected(base::Error("burst stalled"));
    return params;
  };
  auto server = NewConn(s.a.get(), s.a.get(), h, [](std::string_view m) { return m == "fast"; });
  auto client = NewConn(s.b.get(), s.b.get(), nullptr);
  base::Error blockErr;
  int blockBack = 0;
  std::jthread blocked([&] { blockErr = client->Call(base::Context(), "block", 7, &blockBack); });
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
        for (int i = 0; i < kCalls; ++i) {
          Point p{t * 1000 + i, "p"}, back;
          const base::Context& use = t % 2 ? ctx : base::Context();
          if (client->Call(use, "fast", p, &back) || back.X != p.X) ++wrong;
          int done = fastDone.fetch_add(1) + 1;
          if (done == kCallers * kCalls / 2) halfway.Set();
          if (done == kCallers * kCalls) allFast.Set();
        }
        cancel();
      });
    }
    // A call given up on while the others go on: its late reply is dropped.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread canceller([&] {
      halfway.WaitFor(kWait);
      cancel();
    });
    EXPECT_TRUE(base::Is(client->Call(ctx, "block", 1), base::ErrCanceled));
  }
  EXPECT_EQ(wrong, 0);
  blocked.join();
  EXPECT_FALSE(blockErr) << blockErr.Text();
  EXPECT_EQ(blockBack, 7);
}

TEST(Conn, NotificationHandlerSendsWhileRepliesArrive) {
  // Replies and notifications come mixed in one stream; the client's notification handler
  // writes on the same connection from the reading thread while callers wait and send.
  constexpr int kCallers = 8, kCalls = 30;
  SocketPair s;
  std::atomic<int> acks{0};
  base::Signal allAcked;
  std::unique_ptr<Conn> server, client;
  Handler serverH = [&](const std::string& method, const json::Raw& params) -> base::Result<Any> {
    if (method == "ack") {
      if (++acks == kCallers * kCalls) allAcked.Set();
      return Any();
    }
    if (auto e = server->Notify("note", params)) return std::unexpected(e);
    return params;
  };
  Handler clientH = [&](const std::string&, const json::Raw& params) -> base::Result<Any> {
    (void)client->Notify("ack", params);
    return Any();
  };
  server = NewConn(s.a.get(), s.a.get(), serverH, [](std::string_view m) { return m == "ack"; });
  client = NewConn(s.b.get(), s.b.get(), clientH);
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          int back = -1;
          if (client->Call(base::Context(), "echo", t * 1000 + i, &back) || back != t * 1000 + i)
            ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  // Each note's ack follows it; the last may still be on its way.
  EXPECT_TRUE(allAcked.WaitFor(kWait));
  EXPECT_EQ(acks, kCallers * kCalls);
}

TEST(Conn, DestroyedWhileRequestsRun) {
  SocketPair s;
  base::Signal started, release;
  std::atomic<bool> finished{false};
  Handler h = [&](const std::string&, const json::Raw&) -> base::Result<Any> {
    started.Set();
    release.Wait();
    finished = true;
    return Any();
  };
  auto c = NewConn(s.a.get(), s.a.get(), h);
  Peer peer(s.b.get());
  peer.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  ASSERT_TRUE(started.WaitFor(kWait));
  shutdown(s.a.get(), SHUT_RDWR);
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  std::jthread releaser([&] { release.Set(); });
  c.reset();  // waits for the handler; its reply fails on the shut stream
  EXPECT_TRUE(finished);

  // A Conn whose stream is still open ends its own read loop when destroyed.
  SocketPair open;
  auto idle = NewConn(open.a.get(), open.a.get(), nullptr);
  idle.reset();
}

}  // namespace
}  // namespace velna::jsonrpc

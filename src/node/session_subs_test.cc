// A connection's thread subscriptions against a thread of the node's own: their order among the
// requests of one connection, and the pace of their events.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/kept.h"
#include "node/session.h"
#include "node/test_client.h"
#include "node/threads.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;

std::string request(int64_t id, std::string_view method, std::string_view params = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})"
                     "\n",
                     id, method, params);
}
const std::string kSubscribe = R"({"id":"t"})";

// The id of the event a "threads.event" line carries; empty for any other line.
std::string eventID(std::string_view line) {
  constexpr std::string_view kHead =
      R"({"jsonrpc":"2.0","method":"threads.event","params":{"thread":"t","event":{"kind":")";
  if (!line.starts_with(kHead)) return "";
  auto at = line.find(R"(","id":")", kHead.size());
  if (at == std::string_view::npos) return "";
  at += 8;
  return std::string(line.substr(at, line.find('"', at) - at));
}

// The id of the answer on the line; 0 for any other line.
int64_t answerID(std::string_view line) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  if (!line.starts_with(kHead)) return 0;
  int64_t id = 0;
  std::from_chars(line.data() + kHead.size(), line.data() + line.size(), id);
  return id;
}

// A connection's lines as the test reads them: the events' ids in order, and which requests
// have been answered.
struct reading {
  explicit reading(rawClient& c) : c(c) {}
  // Reads until every id in want has been answered; gives the events' ids read meanwhile.
  std::vector<std::string> until(std::vector<int64_t> want) {
    std::vector<std::string> ids;
    std::erase_if(want, [&](int64_t id) { return answered.contains(id); });
    while (!want.empty()) {
      auto line = c.next();
      if (!line) {
        ADD_FAILURE() << "the connection ended or went quiet before the answer to " << want.front();
        break;
      }
      if (auto id = eventID(*line); !id.empty()) {
        ids.push_back(id);
      } else if (int64_t id = answerID(*line)) {
        answered.insert(id);
        std::erase(want, id);
      }
    }
    return ids;
  }
  // Reads on until the event with the id has come; gives the events' ids read meanwhile.
  std::vector<std::string> untilEvent(const std::string& last) {
    std::vector<std::string> ids;
    while (ids.empty() || ids.back() != last) {
      auto line = c.next();
      if (!line) {
        ADD_FAILURE() << "the connection ended or went quiet before the event " << last;
        break;
      }
      if (auto id = eventID(*line); !id.empty())
        ids.push_back(id);
      else if (int64_t id = answerID(*line))
        answered.insert(id);
    }
    return ids;
  }
  rawClient& c;
  std::set<int64_t> answered;
};

std::vector<std::string> numbered(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// A thread whose log holds kLogged notes "e0" on.
constexpr int kLogged = 12000;
std::shared_ptr<thread> longThread(Node& n) {
  auto t = threadOf(n);
  for (int i = 0; i < kLogged; ++i) t->emit({.Kind = "note", .ID = "e" + std::to_string(i)});
  return t;
}

void emitLive(thread& t, int count) {
  for (int i = 0; i < count; ++i) t.emit({.Kind = "note", .ID = "live" + std::to_string(i)});
}

// An unsubscribe that comes while the subscription replays ends it: once it is answered nothing
// more of the thread reaches the connection, neither the rest of the log nor what follows.
TEST(Subscriptions, AnUnsubscribeDuringTheReplayEndsIt) {
  auto n = Node::New("n");
  auto t = longThread(*n);
  rawClient c(n);
  c.send(request(1, "threads.subscribe", kSubscribe) +
         request(2, "threads.unsubscribe", kSubscribe));
  reading r(c);
  auto before = r.until({2});
  // What came before the answer is where the replay stopped: the log's first events, in order.
  ASSERT_LE(before.size(), size_t{kLogged});
  EXPECT_EQ(before, numbered("e", 0, static_cast<int>(before.size())));
  emitLive(*t, 100);
  c.send(request(3, "node.ping"));
  auto after = r.until({1, 3});
  EXPECT_TRUE(after.empty()) << after.size() << " events came after the unsubscribe, the first "
                             << after.front();
  std::lock_guard lock(t->mu);
  EXPECT_TRUE(t->subs.empty());
}

// A second subscribe of the thread replaces the first: the first stops where it is, and the
// second's replay comes whole after it, then each live event once.
TEST(Subscriptions, ASecondSubscribeReplaysTheLogAgainAfterTheFirst) {
  auto n = Node::New("n");
  auto t = longThread(*n);
  rawClient c(n);
  c.send(request(1, "threads.subscribe", kSubscribe) + request(2, "threads.subscribe", kSubscribe));
  reading r(c);
  auto ids = r.until({1, 2});
  emitLive(*t, 100);
  // A reply goes its own way beside the notifications: the live events are read to the last.
  for (auto& id : r.untilEvent("live99")) ids.push_back(id);
  c.send(request(3, "node.ping"));
  for (auto& id : r.until({3})) ids.push_back(id);

  const auto whole = numbered("e", 0, kLogged), live = numbered("live", 0, 100);
  ASSERT_GE(ids.size(), whole.size() + live.size());
  const size_t second = ids.size() - whole.size() - live.size();
  EXPECT_EQ(std::vector(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(second)),
            numbered("e", 0, static_cast<int>(second)))
      << "the first replay is a beginning of the log";
  EXPECT_EQ(std::vector(ids.begin() + static_cast<ptrdiff_t>(second),
                        ids.end() - static_cast<ptrdiff_t>(live.size())),
            whole);
  EXPECT_EQ(std::vector(ids.end() - static_cast<ptrdiff_t>(live.size()), ids.end()), live);
  std::lock_guard lock(t->mu);
  EXPECT_EQ(t->subs.size(), 1u);
}

struct eventNote {
  std::string Thread;
  model::Event Event;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &eventNote::Thread),
                        json::Field("event", &eventNote::Event));
  }
};

// A burst far larger than a connection's bound: a client that reads on, parsing every line, gets
// all of it in order however far it falls behind; one that has stopped reading is cut off once
// the grace is over, after what it was sent, with the reason.
TEST(Subscriptions, ABurstReachesAClientThatKeepsReadingAndCutsOffOneThatStopped) {
  // Long enough for the test to read the reason once the reader has had everything.
  ConnSession::SetCutOffGraceForTest(std::chrono::minutes(5));
  auto n = Node::New("n");
  auto t = threadOf(*n);
  rawClient reader(n), stopped(n);
  for (auto* c : {&reader, &stopped}) {
    c->subscribe();
    EXPECT_EQ(c->next().value_or(""), R"({"jsonrpc":"2.0","id":1,"result":{"before":0}})");
  }
  constexpr int kDeltas = 200000;
  auto text = [](int i) { return fmt::format("{:05d}", i % 100000); };
  // In runs as an agent's host hands them over, as fast as the node takes them.
  std::jthread agent([&] {
    for (int i = 0; i < kDeltas;) {
      std::vector<thread::incoming> run;
      for (size_t k = 0; k < 256 && i < kDeltas; ++k, ++i) {
        model::Event ev{.Kind = "delta", .ID = "m", .Text = text(i)};
        auto small = model::Packed::Of(ev);
        run.push_back({std::make_shared<const model::Event>(std::move(ev)), std::move(small)});
      }
      t->emit(std::move(run), 0);
    }
  });
  for (int i = 0; i < kDeltas; ++i) {
    auto line = reader.next();
    ASSERT_TRUE(line) << "the reader got " << i;
    jsonrpc::Message m;
    eventNote note;
    ASSERT_FALSE(json::Unmarshal(*line, m)) << *line;
    ASSERT_EQ(m.Method, "threads.event") << *line;
    ASSERT_FALSE(json::Unmarshal(m.Params.text, note)) << *line;
    ASSERT_EQ(note.Event.Text, text(i)) << i;
  }
  agent.join();
  // The reader may be done before the grace is over for the other, which then must not read yet:
  // reading now, it would be a client that keeps reading. It is cut off once its thread lets its
  // subscription go.
  for (auto deadline =
           std::chrono::steady_clock::now() + ConnSession::kLagGrace + TestClient::kWait;
       ;) {
    {
      std::lock_guard lock(t->mu);
      if (t->subs.size() == 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the client that stopped is not cut off";
    std::this_thread::sleep_for(1ms);
  }

  int got = 0;
  std::string last;
  for (auto line = stopped.next(); line; line = stopped.next()) {
    if (!line->starts_with(R"({"jsonrpc":"2.0","method":"threads.event")")) {
      last = *line;
      break;
    }
    ASSERT_NE(line->find(fmt::format(R"("text":"{}")", text(got))), std::string::npos) << got;
    ++got;
  }
  EXPECT_LT(got, kDeltas);
  EXPECT_TRUE(cutOffLine(last)) << last;
  EXPECT_FALSE(stopped.next());
  EXPECT_TRUE(stopped.served.WaitFor(TestClient::kWait));
  EXPECT_FALSE(reader.served.IsSet());
  ConnSession::SetCutOffGraceForTest({});
}

// A client that reads slowly but never stops: one write of the node's takes it far longer than
// the grace, and it is not cut off, since it takes some of the write all along.
TEST(Subscriptions, AClientThatReadsSlowlyIsNotCutOff) {
  ConnSession::SetMaxHeldForTest(64 << 10);
  ConnSession::SetLagGraceForTest(2500ms);
  auto n = Node::New("n");
  auto t = threadOf(*n);
  rawClient c(n);
  c.subscribe();
  EXPECT_EQ(c.next().value_or(""), R"({"jsonrpc":"2.0","id":1,"result":{"before":0}})");
  constexpr int kEvents = 600;
  const std::string text(2000, 'x');
  for (int i = 0; i < kEvents; ++i)
    t->emit({.Kind = "note", .ID = std::to_string(i), .Text = text});
  // 4 KiB every 20 ms, about 200 KiB a second: a write of a catch-up run's lines (1 MiB) takes
  // longer than the grace, while the socket takes some of it well within the grace (once a
  // socket's buffer has been read, about 200 KiB).
  ASSERT_FALSE(c.lines->Buffered());
  std::string buf;
  int got = 0;
  for (;;) {
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      const std::string line = buf.substr(0, nl);
      ASSERT_EQ(eventID(line), std::to_string(got)) << line.substr(0, 200);
      ++got;
    }
    if (got == kEvents) break;
    std::this_thread::sleep_for(20ms);
    pollfd p{.fd = c.fd.get(), .events = POLLIN};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(TestClient::kWait / 1ms)), 1) << "after " << got;
    char chunk[4 << 10];
    const ssize_t read = ::read(c.fd.get(), chunk, sizeof chunk);
    ASSERT_GT(read, 0) << "the connection ended after " << got;
    buf.append(chunk, static_cast<size_t>(read));
  }
  EXPECT_FALSE(c.served.IsSet());
  ConnSession::SetMaxHeldForTest(0);
  ConnSession::SetLagGraceForTest({});
}

}  // namespace
}  // namespace velna::node

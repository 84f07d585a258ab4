#include "agent/host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "sys/files.h"
#include "testing/test_adapter.h"

namespace velna::agent {
namespace {

using std::chrono::seconds;
constexpr auto kDeadline = seconds(60);

// Collects what a subscription delivers and lets a test wait for it.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Rec> recs;
  Host::Callback Callback() {
    return [this](const Rec& r) {
      std::lock_guard lock(mu);
      recs.push_back(r);
      cv.notify_all();
    };
  }
  bool WaitFor(std::function<bool(const std::vector<Rec>&)> ok) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return ok(recs); });
  }
  bool WaitExited() {
    return WaitFor([](auto& r) { return !r.empty() && r.back().Event.Kind == "exited"; });
  }
  std::vector<Rec> Get() {
    std::lock_guard lock(mu);
    return recs;
  }
};

std::shared_ptr<Host> StartHost(std::vector<std::string> steps, std::string name = "test",
                                std::string logDir = "") {
  auto adapter = std::make_shared<testing::TestAdapter>(name);
  Spec spec{.ID = "thread-1", .Dir = "/", .Command = testing::Standin(std::move(steps))};
  auto h = Host::Start(adapter, logDir, spec);
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return h ? *h : nullptr;
}

void ExpectInOrder(const std::vector<Rec>& recs, int64_t from) {
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i].Seq, from + int64_t(i));
}

TEST(Host, EverySubscriberGetsEveryRecordOnceInOrder) {
  // Records arrive from the output reader and from Input at once while subscribers join.
  auto h = StartHost({"outs 3000 line", "wait-eof"});
  ASSERT_TRUE(h);
  std::vector<std::unique_ptr<Collector>> cols(8);
  std::vector<std::function<void()>> cancels(cols.size());
  {
    std::vector<std::jthread> joiners;
    for (size_t i = 0; i < cols.size(); ++i) {
      cols[i] = std::make_unique<Collector>();
      joiners.emplace_back([&, i] { cancels[i] = h->Subscribe(1, cols[i]->Callback()); });
    }
    std::jthread sender([&] {
      for (int k = 0; k < 200; ++k) h->Input({.Kind = "send", .Text = "m"});
    });
  }
  ASSERT_TRUE(cols[0]->WaitFor([](auto& r) { return r.size() >= 3200; }));
  h->Stop();
  for (auto& c : cols) {
    ASSERT_TRUE(c->WaitExited());
    auto recs = c->Get();
    ExpectInOrder(recs, 1);
    EXPECT_EQ(recs.size(), 3201u);
  }
}

TEST(Host, FromBeyondTheNewestGetsOnlyLaterRecords) {
  auto h = StartHost({"out one", "echo", "wait-eof"});
  ASSERT_TRUE(h);
  Collector first;
  auto c1 = h->Subscribe(1, first.Callback());
  ASSERT_TRUE(first.WaitFor([](auto& r) { return r.size() == 1; }));
  Collector late;
  auto c2 = h->Subscribe(1000, late.Callback());
  EXPECT_TRUE(late.Get().empty());
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "hi"}));
  h->Stop();
  ASSERT_TRUE(late.WaitExited());
  auto recs = late.Get();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].Seq, 2);
  EXPECT_EQ(recs[0].Event.Kind, "user");
  EXPECT_EQ(recs.back().Event.Text, "");  // a requested stop ends quietly
}

TEST(Host, TrimsOlderDeltasFirst) {
  auto h = StartHost({"outs 30000 delta:", "outs 20001 x", "wait-eof"});
  ASSERT_TRUE(h);
  Collector c;
  auto cancel = h->Subscribe(1, c.Callback());
  ASSERT_TRUE(c.WaitFor([](auto& r) { return r.size() == 50001; }));
  auto kept = h->Records();
  ASSERT_EQ(kept.size(), 25001u);  // the 25000 deltas among the older half are gone
  EXPECT_EQ(kept.front()->Seq, 25001);
  EXPECT_EQ(kept.back()->Seq, 50001);
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i]->Seq, kept[i - 1]->Seq + 1);
  h->Stop();
  ASSERT_TRUE(c.WaitExited());

  auto plain = StartHost({"outs 50001 x", "wait-eof"});
  Collector p;
  auto cancel2 = plain->Subscribe(1, p.Callback());
  ASSERT_TRUE(p.WaitFor([](auto& r) { return r.size() == 50001; }));
  auto all = plain->Records();
  ASSERT_EQ(all.size(), 50000u);  // without deltas, the newest 50000 stay
  EXPECT_EQ(all.front()->Seq, 2);
  plain->Stop();
  ASSERT_TRUE(p.WaitExited());
}

TEST(Host, ExitTextCarriesTheTail) {
  auto h = StartHost({"errs 30", "exit 3"});
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  Collector c;
  auto cancel = h->Subscribe(1, c.Callback());
  auto recs = c.Get();
  ASSERT_EQ(recs.size(), 1u);
  std::string want = "test exited: exit status 3";
  for (int i : {1, 2, 3, 4, 5, 6, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30})
    want += "\nerr " + std::to_string(i);
  EXPECT_EQ(recs[0].Event.Kind, "exited");
  EXPECT_EQ(recs[0].Event.Text, want);
  EXPECT_EQ(h->ExitCode(), 3);
  EXPECT_EQ(h->Input({.Kind = "send"}).Text(), "the session has ended");
}

TEST(Host, EndedBeforeItsSessionStarted) {
  auto h = StartHost({"read", "exit 0"}, "claude");
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "hello"}));
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  auto recs = h->Records();
  EXPECT_EQ(recs.back()->Event.Text, "Claude Code ended before its session started");
}

TEST(Host, StopTwiceEndsQuietly) {
  auto h = StartHost({"hang"});
  ASSERT_TRUE(h);
  h->Stop();
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  EXPECT_EQ(h->Records().back()->Event.Text, "");
  EXPECT_EQ(h->ExitCode(), -1);
}

TEST(Host, LineEndingsAndBlankLines) {
  auto h = StartHost({"raw a\\r\\n\\r\\n\\nb\\r\\nc", "exit 0"});
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  std::vector<std::string> texts;
  for (auto& r : h->Records()) texts.push_back(r->Event.Kind + ":" + r->Event.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"note:a", "note:b", "note:c", "exited:"}));
}

TEST(Host, SendThatCannotBeWritten) {
  auto h = StartHost({"closein", "out closed", "hang"});
  ASSERT_TRUE(h);
  Collector c;
  auto cancel = h->Subscribe(1, c.Callback());
  ASSERT_TRUE(c.WaitFor([](auto& r) { return r.size() == 1; }));
  Error err = h->Input({.Kind = "send", .ID = "m1", .Text = "hi"});
  ASSERT_TRUE(err);
  auto recs = h->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1]->Event.Kind, "user");
  EXPECT_EQ(recs[2]->Event.Kind, "turn");
  EXPECT_TRUE(recs[2]->Event.Failed);
  EXPECT_EQ(recs[2]->Event.Text, "Couldn't send: " + err.Text());
  EXPECT_EQ(h->Input({.Kind = "bad"}).Text(), "refused");
  EXPECT_EQ(h->Records().size(), 3u);  // a refused input reports nothing
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
}

TEST(Host, OpenRepliesAndLogs) {
  char tmpl[] = "/tmp/velna-host-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto adapter = std::make_shared<testing::TestAdapter>();
  adapter->openLines = {R"({"hello":1})"};
  Spec spec{.ID = "t1",
            .Dir = "/",
            .Command = testing::Standin({"match hello", "out reply:not json <", "read", "exit 0"})};
  auto h = Host::Start(adapter, dir + "/logs", spec).value();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  // The reply line written back was read by the stand-in's "read"; it ended cleanly.
  EXPECT_EQ(h->Records().back()->Event.Text, "");
  auto events = sys::ReadFile(dir + "/logs/t1.events.jsonl").value();
  EXPECT_EQ(events, "{\"seq\":1,\"event\":{\"kind\":\"exited\"}}\n");
  auto raw = base::Split(sys::ReadFile(dir + "/logs/t1.raw.jsonl").value(), "\n");
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_TRUE(raw[0].starts_with(R"({"d":"in","l":{"hello":1},"t":)")) << raw[0];
  EXPECT_TRUE(raw[1].starts_with(R"({"d":"out","s":"reply:not json \u003c","t":)")) << raw[1];
  EXPECT_TRUE(raw[2].starts_with(R"({"d":"in","s":"not json \u003c","t":)")) << raw[2];
  std::system(("rm -rf " + dir).c_str());
}

TEST(Host, StartFailures) {
  auto adapter = std::make_shared<testing::TestAdapter>("empty");
  EXPECT_EQ(Host::Start(adapter, "", Spec{}).error().Text(), "empty has no command");
  auto missing = Host::Start(adapter, "", Spec{.Command = {"/no/such/agent"}});
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace velna::agent

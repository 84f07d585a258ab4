#include "agent/host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "sys/files.h"
#include "testing/test_adapter.h"

namespace velna::agent {
namespace {

using base::Signal;
using std::chrono::seconds;
constexpr auto kDeadline = seconds(60);

// Collects what its subscriptions deliver and lets a test wait for it. It cancels them before
// it goes: a subscription outlives the test's wait for "exited" on another collector, and its
// task would otherwise call into a collector already destroyed.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Rec> recs;
  std::vector<std::function<void()>> cancels;
  ~Collector() {
    for (auto& c : cancels) c();
  }
  Host::Callback Callback() {
    return [this](const RecPtr& r) {
      std::lock_guard lock(mu);
      recs.push_back(*r);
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
  void Subscribe(Host& h, int64_t from) { cancels.push_back(h.Subscribe(from, Callback())); }
};

std::shared_ptr<Host> StartHost(std::vector<std::string> steps, std::string name = "test",
                                std::string logDir = "", size_t keep = Host::kMaxRecords) {
  auto adapter = std::make_shared<testing::TestAdapter>(name);
  Spec spec{.ID = "thread-1", .Dir = "/", .Command = testing::Standin(std::move(steps))};
  auto h = Host::Start(adapter, logDir, spec, keep);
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
  {
    std::vector<std::jthread> joiners;
    for (size_t i = 0; i < cols.size(); ++i) {
      cols[i] = std::make_unique<Collector>();
      joiners.emplace_back([&, i] { cols[i]->Subscribe(*h, 1); });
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

TEST(Host, CaughtUpSubscribersAllWakeForEachRecord) {
  // Each round waits for every subscriber, so one left asleep on a record stalls the round:
  // every sleeper must be woken, also when others go back to sleep in between.
  auto h = StartHost({"bursts 1 line"});
  ASSERT_TRUE(h);
  std::vector<std::unique_ptr<Collector>> cols(16);
  for (auto& c : cols) {
    c = std::make_unique<Collector>();
    c->Subscribe(*h, 1);
  }
  for (size_t round = 1; round <= 200; ++round) {
    ASSERT_FALSE(h->Input({.Kind = "send", .Text = "go"}));
    for (auto& c : cols)  // the message and the agent's line
      ASSERT_TRUE(c->WaitFor([&](auto& r) { return r.size() == 2 * round; })) << round;
  }
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
}

TEST(Host, ASubscriberIsToldEachTimeItHasCaughtUp) {
  // What a subscriber gathers from a burst is written out when it is told, so it must be told
  // after the last record of every burst, of the replay and of the session.
  auto h = StartHost({"outs 3000 line", "echo", "wait-eof"});
  ASSERT_TRUE(h);
  struct Gatherer : Collector {
    std::vector<size_t> told;  // how many records it had each time
    std::function<void()> Subscribe(Host& h, int64_t from) {
      return h.Subscribe(from, Callback(), nullptr, [this] {
        std::lock_guard lock(mu);
        told.push_back(recs.size());
        cv.notify_all();
      });
    }
    bool WaitTold(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kDeadline, [&] { return !told.empty() && told.back() == n; });
    }
  };
  Gatherer live;
  auto cancelLive = live.Subscribe(*h, 1);
  EXPECT_TRUE(live.WaitTold(3000));
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "hi"}));
  EXPECT_TRUE(live.WaitTold(3002));  // the message and its echo

  Gatherer late;
  auto cancelLate = late.Subscribe(*h, 1);
  {
    std::lock_guard lock(late.mu);
    EXPECT_EQ(late.told, std::vector<size_t>{3002});  // the replay, before Subscribe returns
  }
  h->Stop();
  EXPECT_TRUE(live.WaitTold(3003));  // "exited"
  EXPECT_TRUE(late.WaitTold(3003));
  cancelLive();
  cancelLate();
}

TEST(Host, FromBeyondTheNewestGetsOnlyLaterRecords) {
  auto h = StartHost({"out one", "echo", "wait-eof"});
  ASSERT_TRUE(h);
  Collector first;
  first.Subscribe(*h, 1);
  ASSERT_TRUE(first.WaitFor([](auto& r) { return r.size() == 1; }));
  Collector late;
  late.Subscribe(*h, 1000);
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
  c.Subscribe(*h, 1);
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
  p.Subscribe(*plain, 1);
  ASSERT_TRUE(p.WaitFor([](auto& r) { return r.size() == 50001; }));
  auto all = plain->Records();
  ASSERT_EQ(all.size(), 50000u);  // without deltas, the newest 50000 stay
  EXPECT_EQ(all.front()->Seq, 2);
  plain->Stop();
  ASSERT_TRUE(p.WaitExited());

  // A smaller bound asked for at the start trims the same way; it limits what a later
  // subscriber is given again, not what one already following gets.
  // The agent writes once the early subscriber follows.
  auto small = StartHost({"read", "outs 60 delta:", "outs 41 x", "wait-eof"}, "test", "", 100);
  Collector early;
  early.Subscribe(*small, 1);
  ASSERT_FALSE(small->Input({.Kind = "go"}));
  ASSERT_TRUE(early.WaitFor([](auto& r) { return r.size() == 101; }));
  ExpectInOrder(early.Get(), 1);
  Collector later;
  later.Subscribe(*small, 1);
  ASSERT_TRUE(later.WaitFor([](auto& r) { return r.size() == 51; }));
  EXPECT_EQ(later.Get().front().Seq, 51);
  small->Stop();
  ASSERT_TRUE(later.WaitExited());
}

TEST(Host, ReplayMakesEachPackedRecordAgainWhole) {
  // Replays make packed records again in blocks that later replays reuse: nothing of one record
  // may stay in another (a note has no id where a delta had one; a long text goes before a
  // short one), and the records a subscriber holds on to stay as they were.
  const std::string longText(3000, 'y');
  auto h = StartHost({"outs 300 delta:", "outs 300 note", "out delta:" + longText, "out short",
                      "out delta:", "outs 300 delta:", "wait-eof"});
  ASSERT_TRUE(h);
  constexpr size_t kAll = 903;
  Collector live;
  live.Subscribe(*h, 1);
  ASSERT_TRUE(live.WaitFor([](auto& r) { return r.size() == kAll; }));
  const std::vector<Rec> want = live.Get();
  auto same = [&](const std::vector<Rec>& got) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Seq, want[i].Seq);
      EXPECT_EQ(json::Marshal(got[i].Event).value(), json::Marshal(want[i].Event).value());
      EXPECT_EQ(bool(got[i].Small), bool(want[i].Small));
    }
  };
  std::vector<RecPtr> held;
  h->Subscribe(1, [&](const RecPtr& r) { held.push_back(r); })();
  for (int round = 0; round < 3; ++round) {
    Collector again;
    again.Subscribe(*h, 1);
    same(again.Get());
  }
  std::vector<Rec> heldRecs;
  for (const auto& r : held) heldRecs.push_back(*r);
  same(heldRecs);
  h->Stop();
  ASSERT_TRUE(live.WaitExited());
}

TEST(Host, TrimmingKeepsUpWithLongStreams) {
  // A delta in every thousand records keeps one in the newer half all along: each emit must
  // still cost little, and the older half loses only its deltas.
  std::vector<std::string> steps;
  for (int i = 0; i < 300; ++i) {
    steps.push_back("outs 999 x");
    steps.push_back("out delta:d");
  }
  auto h = StartHost(steps);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  auto kept = h->Records();
  ASSERT_LE(kept.size(), Host::kMaxRecords);
  ASSERT_GE(kept.size(), Host::kMaxRecords - 30);
  EXPECT_EQ(kept.back()->Seq, 300001);
  EXPECT_EQ(kept.back()->Event.Kind, "exited");
  size_t half = kept.size() / 2;
  for (size_t i = 1; i < kept.size(); ++i) {
    int64_t prev = kept[i - 1]->Seq, seq = kept[i]->Seq;
    ASSERT_GT(seq, prev);
    // Only deltas (every thousandth record) are missing, and only from the older half.
    for (int64_t gap = prev + 1; gap < seq; ++gap) ASSERT_EQ(gap % 1000, 0) << gap;
    if (i >= half) {
      ASSERT_EQ(seq, prev + 1) << i;
    } else {
      ASSERT_NE(kept[i]->Event.Kind, "delta") << i;
    }
  }
}

TEST(Host, ExitTextCarriesTheTail) {
  auto tail = [](std::vector<int> lines, int width) {
    std::string out;
    for (int i : lines) {
      std::string l = "err " + std::to_string(i);
      out += "\n" + l + std::string(std::max(0, width - int(l.size())), '.');
    }
    return out;
  };
  // The tail is read only once the error reader has drained the pipe: 600 long lines fill it
  // before the program exits, so the last line comes well after the end of the output.
  std::string long600 = tail({1, 2, 3, 4, 5, 6, 592, 593, 594, 595, 596, 597, 598, 599, 600}, 100);
  struct {
    std::vector<std::string> steps;
    std::string want;
    int runs;
  } cases[] = {
      {{"errs 30", "exit 3"},
       "test exited: exit status 3" +
           tail({1, 2, 3, 4, 5, 6, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, 0),
       1},
      {{"errs 600 100", "err LAST", "exit 1"},
       "test exited: exit status 1" + long600 + "\nLAST",
       20},
  };
  // With logs, as the agent-host runs it, each line costs the error reader a write.
  char tmpl[] = "/tmp/velna-host-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (auto& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      auto h = StartHost(c.steps, "test", dir);
      ASSERT_TRUE(h);
      ASSERT_TRUE(h->Done().WaitFor(kDeadline));
      Collector col;
      col.Subscribe(*h, 1);
      auto recs = col.Get();
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].Event.Kind, "exited");
      ASSERT_EQ(recs[0].Event.Text, c.want) << "run " << run;
      EXPECT_EQ(h->ExitCode(), c.steps.back() == "exit 3" ? 3 : 1);
      EXPECT_EQ(h->Input({.Kind = "send"}).Text(), "the session has ended");
    }
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(Host, NoCallbackAfterCancelReturns) {
  auto h = StartHost({"wait-eof"});
  ASSERT_TRUE(h);
  std::mutex mu;
  std::condition_variable cv;
  int users = 0;
  bool release1 = false, release2 = false, cancelReturned = false, late = false;
  auto cancel = h->Subscribe(1, [&](const RecPtr& r) {
    std::unique_lock lock(mu);
    if (cancelReturned) late = true;
    if (r->Event.Kind != "user") return;
    ++users;
    cv.notify_all();
    // The first message holds delivery while two more arrive; the second holds it again with
    // the third already taken from the log.
    if (users == 1) cv.wait(lock, [&] { return release1; });
    if (users == 2) cv.wait(lock, [&] { return release2; });
  });
  std::jthread first([&] { ASSERT_FALSE(h->Input({.Kind = "send", .Text = "1"})); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return users == 1; }));
  }
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "2"}));
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "3"}));
  {
    std::unique_lock lock(mu);
    release1 = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return users == 2; }));
  }
  std::jthread canceller([&] {
    cancel();
    std::lock_guard lock(mu);
    cancelReturned = true;
    cv.notify_all();
  });
  {
    // A cancel that returns while a callback runs must not let later ones through; whether it
    // waits for this one or not, release it once the cancel has had its chance to return.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return cancelReturned; });
    release2 = true;
    cv.notify_all();
  }
  canceller.join();
  first.join();
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "4"}));
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  std::lock_guard lock(mu);
  EXPECT_FALSE(late);
  EXPECT_EQ(users, 2);

  // Cancelling from inside the callback: that call is the last.
  auto h2 = StartHost({"read", "outs 2000 x", "wait-eof"});
  ASSERT_TRUE(h2);
  std::function<void()> cancel2;
  std::atomic<int> calls{0};
  Signal armed, third;
  cancel2 = h2->Subscribe(INT64_MAX, [&](const RecPtr&) {
    if (++calls == 3) {
      armed.Wait();
      cancel2();
      third.Set();
    }
  });
  armed.Set();
  ASSERT_FALSE(h2->Input({.Kind = "send", .Text = "go"}));
  ASSERT_TRUE(third.WaitFor(kDeadline));
  h2->Stop();
  ASSERT_TRUE(h2->Done().WaitFor(kDeadline));
  EXPECT_EQ(calls, 3);
}

TEST(Host, ASlowSubscriberFallsBehindAlone) {
  // A subscriber stuck in its callback holds back neither the agent nor the others. Released,
  // it gets every record it missed, in order and whole, though they left the log long ago;
  // only once the records it needs next are further behind than the lag bound is it told so,
  // and given nothing more. The agent writes in bursts smaller than the log, so the other
  // subscriber never falls behind.
  for (size_t lag : {size_t(0), size_t(60000)}) {
    SCOPED_TRACE(lag);
    Host::SetLagForTests(lag);
    auto h = StartHost({"read", "outs 30000 delta:x", "read", "outs 30000 delta:y", "read",
                        "outs 30000 z", "wait-eof"});
    ASSERT_TRUE(h);
    Signal stuck, unstick, lost, all;
    int64_t missed = 0, lastSeq = 0;
    bool wrong = false;
    auto slow = h->Subscribe(
        1,
        [&](const RecPtr& r) {
          if (lost.IsSet() || r->Seq != lastSeq + 1) wrong = true;
          // Records 2 to 30001 are "x1" on, the next 30000 "y1" on (each burst follows a turn).
          const int64_t k = r->Seq - 2;
          if (k >= 0 && k < 60001 && k != 30000 &&
              r->Event.Text != fmt::format("{}{}", k < 30000 ? 'x' : 'y', k % 30001 + 1))
            wrong = true;
          lastSeq = r->Seq;
          if (r->Seq == 1) {
            stuck.Set();
            (void)unstick.WaitFor(kDeadline);  // bounded: a failed check above must not hang it
          }
          if (r->Seq == 90003) all.Set();
        },
        [&](int64_t seq) {
          missed = seq;
          lost.Set();
        });
    Collector fast;
    fast.Subscribe(*h, 1);
    for (size_t burst = 1; burst <= 3; ++burst) {
      ASSERT_FALSE(h->Input({.Kind = "send", .Text = "more"}));
      ASSERT_TRUE(fast.WaitFor([&](auto& r) { return r.size() == burst * 30001; }));
    }
    ASSERT_TRUE(stuck.WaitFor(kDeadline));
    unstick.Set();
    if (lag == 0) {
      ASSERT_TRUE(all.WaitFor(kDeadline));
      EXPECT_FALSE(lost.IsSet());
    } else {
      ASSERT_TRUE(lost.WaitFor(kDeadline));
      EXPECT_EQ(missed, lastSeq + 1);
      EXPECT_LE(missed, 90003 - int64_t(lag));
    }
    EXPECT_FALSE(wrong);
    ExpectInOrder(fast.Get(), 1);
    h->Stop();
    ASSERT_TRUE(fast.WaitExited());
    slow();
  }
  Host::SetLagForTests(0);
}

TEST(Host, ARecordIsLetGoOnceEverySubscriberHasPassedIt) {
  // The log holds records whole only for the subscribers yet to take them: once the last one is
  // past them they go, also when no record follows for a long while. The slow subscriber passes
  // the first ones only after the agent has written its last line.
  auto h = StartHost({"outs 600 delta:x", "wait-eof"});
  ASSERT_TRUE(h);
  Signal stuck, unstick;
  std::weak_ptr<const Rec> first;
  Collector slow;
  slow.cancels.push_back(h->Subscribe(1, [&](const RecPtr& r) {
    if (r->Seq == 1) {
      first = r;
      stuck.Set();
      unstick.Wait();
    }
    slow.Callback()(r);
  }));
  Collector fast;
  fast.Subscribe(*h, 1);
  ASSERT_TRUE(fast.WaitFor([](auto& r) { return r.size() == 600; }));
  ASSERT_TRUE(stuck.WaitFor(kDeadline));
  EXPECT_FALSE(first.expired());  // the slow one has yet to pass it
  unstick.Set();
  ASSERT_TRUE(slow.WaitFor([](auto& r) { return r.size() == 600; }));
  // Gone once the output has paused a moment; a delta is kept packed, so nothing else holds it
  // whole. Nothing tells when: it is looked at until then.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!first.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(first.expired());
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
}

TEST(Host, EndedBeforeItsSessionStarted) {
  auto h = StartHost({"read", "exit 0"}, "claude");
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "hello"}));
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  auto recs = h->Records();
  EXPECT_EQ(recs.back()->Event.Text, "Claude Code ended before its session started");
}

// A subscription whose task can't be made says so and leaves nothing subscribed: the host still
// ends.
TEST(Host, ASubscriptionWithoutItsTaskLeavesNothingBehind) {
  auto h = StartHost({"hang"});
  ASSERT_TRUE(h);
  Host::FailSubscriptionTasksForTests(true);
  EXPECT_THROW(h->Subscribe(1, [](const RecPtr&) {}), std::system_error);
  Host::FailSubscriptionTasksForTests(false);
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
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

// A program that stopped reading while a writer is blocked on an 8 MiB input: the writer holds
// the write lock, and the stop waits on neither it nor the program.
TEST(Host, StopEndsAWriteBlockedOnAProgramThatStoppedReading) {
  char tmpl[] = "/tmp/velna-host-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string pidFile = dir + "/pid";
  auto adapter = std::make_shared<testing::TestAdapter>();
  Spec spec{.ID = "t",
            .Dir = "/",
            .Command = {"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec sleep 100000"}};
  auto h = Host::Start(adapter, "", spec).value();
  Error written;
  std::jthread writer(
      [&] { written = h->Input({.Kind = "send", .Text = std::string(8 << 20, 'x')}); });
  // Another process writes the pid and fills the pipe: look again until they are there.
  int pid = 0;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  for (int queued = 0; queued < 65536 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!pid) pid = std::atoi(sys::ReadFile(pidFile).value_or("0").c_str());
    if (!pid) continue;
    // The program's end of its input, opened for a look at what waits in it.
    int fd = open(fmt::format("/proc/{}/fd/0", pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ioctl(fd, FIONREAD, &queued), close(fd);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::StopReturns(*h, pid));
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(h->Records().back()->Event.Text, "");
  EXPECT_EQ(h->ExitCode(), -1);
  std::filesystem::remove_all(dir);
}

// The agent leaves a child that holds its output and error streams open, and writes a burst
// just before it exits: the session ends a short grace after the exit, long before the child,
// with every line the agent wrote and its error output in the exit text.
TEST(Host, EndsAfterTheProgramWhateverItsChildHolds) {
  auto adapter = std::make_shared<testing::TestAdapter>();
  Spec spec{.ID = "t",
            .Dir = "/",
            .Command = {"/bin/sh", "-c",
                        "sleep 30 & echo child $!; read x; seq -f line%g 10000; echo last err >&2;"
                        " printf tail; exit 3"}};
  auto h = Host::Start(adapter, "", spec).value();
  Collector col;
  col.Subscribe(*h, 1);
  ASSERT_TRUE(col.WaitFor([](auto& r) { return !r.empty(); }));
  std::string first = col.Get()[0].Event.Text;
  ASSERT_TRUE(first.starts_with("child ")) << first;
  pid_t child = std::stoi(first.substr(6));
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "go"}));
  bool ended = h->Done().WaitFor(kDeadline);
  bool childRan = testing::Running(child);
  kill(child, SIGKILL);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(childRan);
  std::vector<std::string> want = {"note:" + first, "user:"};
  for (int i = 1; i <= 10000; ++i) want.push_back("note:line" + std::to_string(i));
  want.push_back("note:tail");
  want.push_back("exited:test exited: exit status 3\nlast err");
  std::vector<std::string> got;
  for (const auto& r : h->Records()) got.push_back(r->Event.Kind + ":" + r->Event.Text);
  ASSERT_EQ(got.size(), want.size());
  auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_EQ(diff.first, got.end()) << *diff.first << " in place of " << *diff.second;
  EXPECT_EQ(h->ExitCode(), 3);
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
  c.Subscribe(*h, 1);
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

TEST(Host, ABurstIsInTheRawLogOnceTheOutputPauses) {
  char tmpl[] = "/tmp/velna-host-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto h = StartHost({"outs 3000 line", "wait-eof"}, "test", dir);
  ASSERT_TRUE(h);
  Collector c;
  c.Subscribe(*h, 1);
  ASSERT_TRUE(c.WaitFor([](auto& r) { return r.size() == 3000; }));
  // The agent waits now, and so does its output's reader: what it logged goes to the file.
  std::vector<std::string> raw;
  for (auto until = std::chrono::steady_clock::now() + kDeadline;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    raw = base::Split(sys::ReadFile(dir + "/thread-1.raw.jsonl").value_or(""), "\n");
    if (raw.size() > 3000) break;
  }
  ASSERT_EQ(raw.size(), 3001u);  // and the empty text after the last line end
  for (size_t i = 0; i < 3000; ++i)
    ASSERT_TRUE(raw[i].starts_with(fmt::format(R"({{"d":"out","s":"line{}","t":)", i + 1)))
        << raw[i];
  h->Stop();
  ASSERT_TRUE(c.WaitExited());
  std::system(("rm -rf " + dir).c_str());
}

TEST(Host, StartFailures) {
  auto adapter = std::make_shared<testing::TestAdapter>("empty");
  EXPECT_EQ(Host::Start(adapter, "", Spec{}).error().Text(), "empty has no command");

  char tmpl[] = "/tmp/velna-host-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_FALSE(sys::WriteFile(dir + "/plain", "#!/bin/sh\n", 0644));
  struct {
    std::string program, want;
  } cases[] = {
      {"/no/such/agent", "fork/exec /no/such/agent: no such file or directory"},
      {dir + "/plain", "fork/exec " + dir + "/plain: permission denied"},
      {"velna-no-such-agent", R"(exec: "velna-no-such-agent": executable file not found in $PATH)"},
  };
  for (auto& c : cases) {
    auto h = Host::Start(adapter, dir + "/logs", Spec{.ID = "t", .Command = {c.program}});
    ASSERT_FALSE(h) << c.program;
    EXPECT_EQ(h.error().Text(), c.want);
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace velna::agent

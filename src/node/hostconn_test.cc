// The node's client of an agent host's session socket, against a host the test scripts line by
// line; the agent host's start and the adoption, against a core that keeps terminals in memory.
#include "node/hostconn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/ids.h"
#include "json/json.h"
#include "node/test_records.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/net.h"
#include "testing/temp_home.h"
#include "testing/test_adapter.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;
// The one bound on every wait in these tests: a connection reaching the scripted host, Replayed,
// Done and the collectors. A test that hangs fails after it instead of blocking the run.
constexpr auto kWait = 10s;

// The core's terminals, kept in memory. Like the core, it keeps ended terminals (and their
// names) until they are removed.
class fakeCore : public coreTerminals {
 public:
  // Each call is recorded in runs before any check, so refused runs count too. A run is refused
  // with runFails when that is set, and with errNameTaken when any kept terminal has the name,
  // ended ones included. The hook is copied under the lock and called after it is released, so it
  // may lock mu itself or start a scriptedHost.
  base::Result<coreTerminal> Run(const hostRun& run) override {
    coreTerminal t;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      runs.push_back(run);
      if (!runFails.empty()) return std::unexpected(base::Error(runFails));
      for (auto& [_, t] : terms)
        if (t.Name == run.Name) return std::unexpected(base::Error("name in use", errNameTaken));
      t = add(run.Name, "live", run.Labels);
      hook = onRun;
    }
    if (hook) hook();
    return t;
  }
  // Each call counts in gets, including those failed as unreachable.
  // GivesUpAfterAHundredReconnections counts on this. A terminal is found by its address or by its
  // name.
  base::Result<coreTerminal> Get(const std::string& terminal) override {
    std::lock_guard lock(mu);
    ++gets;
    if (unreachable) return std::unexpected(base::Error("tc: no core answers"));
    for (auto& [_, t] : terms)
      if (t.Address == terminal || t.Name == terminal) return t;
    return std::unexpected(base::Error("no such terminal", errNotFound));
  }
  // The address is recorded even when no terminal has it, and no error is returned. A known
  // terminal is only marked "exited", not dropped. onKill runs outside the lock, like onRun.
  base::Error Kill(const std::string& address) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      kills.push_back(address);
      if (auto it = terms.find(address); it != terms.end()) it->second.State = "exited";
      hook = onKill;
    }
    if (hook) hook();
    return {};
  }
  // Erasing an absent address is no error. This is the only way a terminal's name becomes free
  // again.
  base::Error Remove(const std::string& address) override {
    std::lock_guard lock(mu);
    removes.push_back(address);
    terms.erase(address);
    return {};
  }
  // A terminal is listed when every given label is present with an equal value. An empty map lists
  // all. With {"velna-hub":"box"}, the "plain" terminal in the Adoption test is listed too, and
  // toAdopt must skip it itself.
  base::Result<std::vector<coreTerminal>> List(
      const std::map<std::string, std::string>& labels) override {
    std::lock_guard lock(mu);
    if (unreachable) return std::unexpected(base::Error("tc: no core answers"));
    std::vector<coreTerminal> out;
    for (auto& [_, t] : terms) {
      bool all = true;
      for (auto& [k, v] : labels) {
        auto it = t.Labels.find(k);
        all = all && it != t.Labels.end() && it->second == v;
      }
      if (all) out.push_back(t);
    }
    return out;
  }

  // Takes no lock. Run calls it under mu, and the tests call it before any other thread uses the
  // core. Addresses are "t" plus a three-digit count, so the fixture's first terminal is "t001".
  // The map's order then follows creation, which lets the tests take the newest with
  // terms.rbegin().
  coreTerminal add(std::string name, std::string state,
                   std::map<std::string, std::string> labels = {}) {
    coreTerminal t{.Address = fmt::format("t{:03}", ++seq),
                   .Name = std::move(name),
                   .State = std::move(state),
                   .Labels = std::move(labels)};
    terms[t.Address] = t;
    return t;
  }
  void end(const std::string& address) {
    std::lock_guard lock(mu);
    // operator[] would add a default terminal for an unknown address; the tests only pass known
    // ones.
    terms[address].State = "exited";
  }

  // Guards every field below. The tests take it before touching the fields while a connection may
  // be calling in.
  std::mutex mu;
  std::map<std::string, coreTerminal> terms;
  int seq = 0, gets = 0;
  // Makes Get and List fail as if no core answered. Run, Kill and Remove are unaffected.
  bool unreachable = false;
  // When not empty, Run fails with exactly this text.
  std::string runFails;
  std::vector<hostRun> runs;
  std::vector<std::string> kills, removes;
  std::function<void()> onKill, onRun;
};

// The agent host's end of the session socket: each connection it accepts waits, with its
// "from" line read, for the test to script it.
class scriptedHost {
 public:
  struct conn {
    // lines reads from the same socket that send writes to, so replies and the client's lines
    // share one connection.
    explicit conn(sys::Fd f) : fd(std::move(f)), lines(fd.get()) {}
    // ASSERT in a void function only ends this call on failure. The test is still marked failed.
    void send(const std::string& line) { ASSERT_FALSE(sys::WriteAll(fd.get(), line + "\n")); }
    // The client's next line; none once it has closed its side.
    std::optional<std::string> line() {
      auto l = lines.Next();
      return l ? std::optional(*l) : std::nullopt;
    }
    // Ends the connection for the client, which then sees it lost. The Fd itself stays open until
    // the conn is freed.
    void close() { sys::Shutdown(fd.get()); }
    sys::Fd fd;
    sys::LineReader lines;
    // The client's opening line, or "" if it closed before sending one.
    std::string first;
  };

  explicit scriptedHost(std::string path) : path_(std::move(path)) {
    auto ln = sys::ListenUnix(path_);
    EXPECT_TRUE(ln) << ln.error().Text();
    if (ln) ln_ = std::move(*ln);
    // The first line is read on this thread before the connection is queued, so next() only hands
    // out connections whose first is set. A client that never sends a line would hold up every
    // later accept. The loop ends when Accept fails, which stop_ brings about.
    accept_ = std::thread([this] {
      for (;;) {
        auto fd = sys::Accept(ln_.get(), stop_);
        if (!fd) return;
        auto c = std::make_shared<conn>(std::move(*fd));
        auto first = c->line();
        c->first = first.value_or("");
        std::lock_guard lock(mu_);
        // all_ keeps every connection for connections() and for closing at the end. queue_ holds
        // only those no test has taken yet.
        all_.push_back(c);
        queue_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~scriptedHost() {
    // Listening stops first, so no connection can be added to all_ while it is being closed.
    stopListening();
    std::lock_guard lock(mu_);
    for (auto& c : all_) c->close();
  }
  // The next connection, once its first line is in.
  std::shared_ptr<conn> next() {
    std::unique_lock lock(mu_);
    // Connections come out in the order they were accepted; nullptr if none arrives within kWait.
    if (!cv_.wait_for(lock, kWait, [this] { return !queue_.empty(); })) return nullptr;
    auto c = queue_.front();
    queue_.pop_front();
    return c;
  }
  // Counts every connection ever accepted. The tests use it to show that the client did or did not
  // dial again.
  size_t connections() {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  // Later dials find no socket.
  void stopListening() {
    // The joinable check makes a second call do nothing, since both the tests and the destructor
    // call it. The thread is joined before the listener is closed, and the path is removed last so
    // that later dials find no socket at all.
    if (!accept_.joinable()) return;
    stop_.Set();
    accept_.join();
    ln_.Close();
    sys::Remove(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sys::Fd ln_;
  base::Signal stop_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<conn>> queue_;
  std::vector<std::shared_ptr<conn>> all_;
};

// One record as a single JSON line, as the host sends it. Marshal is taken to succeed.
std::string recLine(int64_t seq, model::Event ev) {
  return *json::Marshal(agent::Rec{.Seq = seq, .Event = std::move(ev)});
}
std::string recLine(int64_t seq, std::string kind) {
  return recLine(seq, model::Event{.Kind = std::move(kind)});
}
model::Event userEvent(std::string text) {
  auto e = std::make_shared<model::Entry>();
  e->Kind = "user";
  e->Text = std::move(text);
  return {.Kind = "user", .Entry = e};
}
model::Event turnEvent(bool working) { return {.Kind = "turn", .Working = working}; }

// The host's side of inputs, as the agent host answers them: each line in order, a line that is
// no input with "not an input", an input with what refuse gives (nothing: taken).
constexpr std::string_view kMarkLine = "{}";
// The reply to a mark line. Since every input is followed by a mark, the client can tell where one
// input's answer ends.
constexpr std::string_view kNoInput = R"({"error":"not an input"})";
// Runs until the client closes its side. For input "bad" with a refuse returning "no thanks", it
// sends {"error":"no thanks"} and then, for the mark, {"error":"not an input"}. A taken input gets
// only the mark's reply.
std::thread answering(std::shared_ptr<scriptedHost::conn> c,
                      std::function<std::string(const std::string& input)> refuse) {
  return std::thread([c, refuse] {
    while (auto l = c->line()) {
      if (*l == kMarkLine) {
        c->send(std::string(kNoInput));
      } else if (std::string why = refuse(*l); !why.empty()) {
        c->send(R"({"error":")" + why + R"("})");
      }
    }
  });
}

class HostConn : public ::testing::Test {
 protected:
  HostConn() : home_("vh") {
    // Writing to a socket the other side has dropped then fails with an error instead of killing
    // the test process.
    sys::IgnoreSigpipe();
    agents_ = home_.Path() + "/agents";
    sys::MkdirAll(agents_, 0700);
    // The fixture's own terminal, "t001" named "ve-1". dial and following connect the client to
    // it.
    term_ = core_->add("ve-1", "live").Address;
  }
  // Empty values put back the limits any test set with SetHostConnLimitsForTest, so one test's
  // limits don't carry into the next.
  ~HostConn() override { SetHostConnLimitsForTest({}, {}, {}, {}); }
  // A connection to the scripted host, with the host's end of it.
  std::pair<std::shared_ptr<hostConn>, std::shared_ptr<scriptedHost::conn>> dial(int64_t from = 1) {
    // The host's end is taken from the queue, so a test gets the connection this dial made as long
    // as no earlier one is waiting. Either part is null on failure, for the caller to ASSERT.
    auto h = dialHost(core_, term_, host_.path(), from);
    EXPECT_TRUE(h) << h.error().Text();
    auto c = host_.next();
    EXPECT_TRUE(c);
    return {h ? *h : nullptr, c};
  }
  // The same, followed from the first record by got_ once the host has sent these records.
  std::pair<std::shared_ptr<hostConn>, std::shared_ptr<scriptedHost::conn>> following(
      const std::vector<std::string>& recs) {
    auto [h, c] = dial();
    if (!h || !c) return {h, c};
    // got_ is subscribed before any record is sent, so it sees each one live. With no records,
    // waitFor(0) holds at once.
    h->Subscribe(1, got_.func());
    for (const auto& r : recs) c->send(r);
    EXPECT_TRUE(got_.waitFor(recs.size()));
    return {h, c};
  }
  // Declared first, so it outlives the connections the members below hold. Members are built in
  // declaration order, so home_ already has its path when host_ is built from it.
  collector got_;
  testing::TempHome home_;
  std::string agents_;
  std::shared_ptr<fakeCore> core_ = std::make_shared<fakeCore>();
  std::string term_;
  scriptedHost host_{home_.Path() + "/h.sock"};
};

TEST_F(HostConn, ReplaysFromTheFirstRecordThenFollows) {
  auto [h, c] = dial();
  ASSERT_TRUE(h && c);
  EXPECT_EQ(c->first, R"({"from":1})");
  c->send(recLine(1, "started"));
  // The empty line and the one that is not JSON are skipped: four records are kept, not six.
  c->send("");
  c->send("not json");
  c->send(recLine(2, userEvent("hi")));
  c->send(recLine(3, "block"));
  c->send(R"({"replayed":true})");
  ASSERT_TRUE(h->Replayed().WaitFor(kWait));
  collector got;
  // A subscriber from seq 2 is given the kept records 2 and 3 before Subscribe returns, which is
  // why seqs is checked at once.
  auto cancel = h->Subscribe(2, got.func());
  EXPECT_EQ(got.seqs(), (std::vector<int64_t>{2, 3}));
  c->send(recLine(4, "delta"));
  ASSERT_TRUE(got.waitFor(3));
  EXPECT_EQ(got.kinds(), (std::vector<std::string>{"user", "block", "delta"}));
  EXPECT_EQ(h->Records().size(), 4u);

  // Once cancelled, a subscriber gets nothing more; the others go on.
  collector all;
  h->Subscribe(1, all.func());
  cancel();
  c->send(recLine(5, "turn"));
  ASSERT_TRUE(all.waitFor(5));
  EXPECT_EQ(got.seqs(), (std::vector<int64_t>{2, 3, 4}));
  h->Leave();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
}

TEST_F(HostConn, ReconnectsFromTheNextRecordAndDropsOnesAlreadyReceived) {
  auto [h, c] = following({recLine(1, "started"), recLine(2, userEvent("hi"))});
  ASSERT_TRUE(h && c);
  c->close();  // the core dropped its clients; the host's terminal lives

  auto again = host_.next();
  ASSERT_TRUE(again);
  // The next dial asks for one past the last record received, 2 + 1 = 3. The host's repeat of
  // record 2 is then dropped rather than delivered twice.
  EXPECT_EQ(again->first, R"({"from":3})");
  again->send(recLine(2, userEvent("hi")));
  again->send(recLine(3, "block"));
  ASSERT_TRUE(got_.waitFor(3));
  EXPECT_EQ(got_.seqs(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(h->Done().IsSet());

  // Inputs go to the new connection, each followed by the line the host answers in its turn.
  auto in = std::async(std::launch::async, [&] { return h->Input({.Kind = "interrupt"}); });
  // The input line comes first, then the mark. The mark's reply, with no error before it, makes
  // the input a success.
  EXPECT_EQ(again->line(), R"({"input":{"kind":"interrupt"}})");
  EXPECT_EQ(again->line(), kMarkLine);
  again->send(std::string(kNoInput));
  EXPECT_FALSE(in.get());
  h->Leave();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
}

TEST_F(HostConn, EndsOnceWithAMadeUpExitWhenItsTerminalHasEnded) {
  auto [h, c] = following({recLine(1, "started"), recLine(2, "block")});
  ASSERT_TRUE(h && c);
  // The terminal has ended in the core before the connection goes. On the loss the client asks the
  // core, finds it exited and gives up instead of dialing again.
  core_->end(term_);
  c->close();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
  ASSERT_TRUE(got_.waitFor(3));
  // The made-up exit takes seq 3, one past the last record received.
  EXPECT_EQ(got_.seqs(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(got_.last()->Event.Kind, "exited");
  EXPECT_EQ(got_.last()->Event.Text, "");
  EXPECT_EQ(h->Records().size(), 2u);  // the made-up record is not kept
  EXPECT_EQ(h->ExitCode(), -1);
  EXPECT_EQ(host_.connections(), 1u);
  EXPECT_EQ(h->Input({.Kind = "interrupt"}).Text(), "the session has ended");

  // A later subscriber learns of the end too; leaving an ended session changes nothing.
  collector late;
  h->Subscribe(1, late.func());
  EXPECT_EQ(late.kinds(), (std::vector<std::string>{"started", "block", "exited"}));
  h->Leave();
  EXPECT_EQ(got_.seqs().size(), 3u);
}

TEST_F(HostConn, TheHostsOwnExitEndsItWithoutAnother) {
  auto [h, c] = following(
      {recLine(1, "started"), recLine(2, {.Kind = "exited", .Text = "bye", .ExitCode = 3})});
  ASSERT_TRUE(h && c);
  c->close();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
  EXPECT_EQ(got_.kinds(), (std::vector<std::string>{"started", "exited"}));
  EXPECT_EQ(got_.last()->Event.Text, "bye");
  EXPECT_EQ(h->ExitCode(), 3);
  EXPECT_EQ(host_.connections(), 1u);  // the terminal still lives, but the session is over
}

TEST_F(HostConn, GivesUpAfterAHundredReconnections) {
  // Only the second limit is set short, so the reconnection attempts don't add up to a long wait.
  SetHostConnLimitsForTest({}, 1ms, {}, {});
  auto [h, c] = following({recLine(1, "started")});
  ASSERT_TRUE(h && c);
  {
    std::lock_guard lock(core_->mu);
    core_->unreachable = true;  // whether the terminal ended can't be asked: taken as running
  }
  host_.stopListening();
  c->close();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
  EXPECT_EQ(got_.kinds(), (std::vector<std::string>{"started", "exited"}));
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(core_->gets, 1 + kHostReconnects);  // after the loss, then after each attempt
}

TEST_F(HostConn, EachInputGetsItsOwnAnswerInOrder) {
  auto [h, c] = dial();
  ASSERT_TRUE(h && c);
  // The host takes its time over some refusals: an answer is waited for, not a time.
  auto server = answering(c, [](const std::string& l) -> std::string {
    if (l.find("\"slow\"") != std::string::npos) {
      std::this_thread::sleep_for(300ms);
      return "not yet";
    }
    return l.find("\"bad\"") != std::string::npos ? "no thanks" : "";
  });
  const std::vector<std::string> texts = {"good", "bad", "slow", "good", "bad", "slow", "good"};
  std::vector<std::future<base::Error>> sent;
  // The seven inputs are sent at once from their own threads, in no fixed order. Each must still
  // get the answer made from its own text.
  for (const auto& text : texts)
    sent.push_back(std::async(std::launch::async,
                              [&h, text] { return h->Input({.Kind = "send", .Text = text}); }));
  for (size_t i = 0; i < texts.size(); ++i) {
    // The answer each text's refuse gives: "bad" is "no thanks", "slow" is "not yet", "good" is
    // none.
    const std::string want = texts[i] == "bad" ? "no thanks" : texts[i] == "slow" ? "not yet" : "";
    EXPECT_EQ(sent[i].get().Text(), want) << i << " " << texts[i];
  }
  h->Leave();
  server.join();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
}

TEST_F(HostConn, AnInputIsDoneOnlyOnceItsAnswerCame) {
  // The third limit is short here. The first input's error shows it bounds the wait for an answer.
  SetHostConnLimitsForTest({}, {}, 500ms, {});
  auto [h, c] = following({});
  ASSERT_TRUE(h && c);
  // Unanswered, an input is not taken for a success.
  auto first =
      std::async(std::launch::async, [&] { return h->Input({.Kind = "send", .Text = "one"}); });
  EXPECT_EQ(c->line(), R"({"input":{"kind":"send","text":"one"}})");
  EXPECT_EQ(c->line(), kMarkLine);
  EXPECT_EQ(first.get().Text(), "the agent's host didn't answer the input");
  // Its answers, when they come late, are its own and not the next input's.
  c->send(R"({"error":"too late"})");
  c->send(std::string(kNoInput));
  auto server = answering(c, [](const std::string&) { return ""; });
  EXPECT_FALSE(h->Input({.Kind = "send", .Text = "two"}));
  h->Leave();
  server.join();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
}

TEST_F(HostConn, AnInputWhoseConnectionGoesIsNoSuccess) {
  auto [h, c] = following({recLine(1, "started")});
  ASSERT_TRUE(h && c);
  auto in = std::async(std::launch::async, [&] { return h->Input({.Kind = "send", .Text = "x"}); });
  // The input line and its mark are both read before the connection is closed, so the input is
  // waiting for its answer.
  EXPECT_TRUE(c->line());
  EXPECT_TRUE(c->line());
  c->close();  // before the answer; the terminal lives, so the node connects again
  EXPECT_EQ(in.get().Text(), "the agent's host was lost before it answered the input");
  auto again = host_.next();
  ASSERT_TRUE(again);
  h->Leave();
  ASSERT_TRUE(h->Done().WaitFor(kWait));
  EXPECT_EQ(h->Input({.Kind = "interrupt"}).Text(), "the session has ended");
}

TEST_F(HostConn, LeaveEndsTheConnectionAndLeavesTheHostRunning) {
  auto [h, c] = following({recLine(1, "started")});
  ASSERT_TRUE(h && c);
  h->Leave();
  // line() gives nothing once the client has closed its side.
  EXPECT_FALSE(c->line());  // the host sees its client go
  ASSERT_TRUE(h->Done().WaitFor(kWait));
  // Leaving makes up an exit at seq 2 for the subscriber. Neither a kill nor a new dial follows.
  EXPECT_EQ(got_.seqs(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(got_.last()->Event.Kind, "exited");
  std::lock_guard lock(core_->mu);
  EXPECT_TRUE(core_->kills.empty());
  EXPECT_TRUE(core_->terms[term_].Live());
  EXPECT_EQ(host_.connections(), 1u);
}

TEST_F(HostConn, StopKillsTheHostsTerminalAndRemovesWhatItLeft) {
  // What the host would have removed: a socket, a link, files; one of them replaced by another
  // program's meanwhile, which stays.
  const std::string sock = agents_ + "/s.sock", link = agents_ + "/c.sock",
                    spec = agents_ + "/t.spec.json", mcp = agents_ + "/t/mcp.json",
                    missing = agents_ + "/none";
  // The files are set up to cover each kind: a live listening socket, a dangling link, plain files
  // in the folder and in a subfolder, and a path that never existed.
  auto listener = sys::ListenUnix(sock);
  ASSERT_TRUE(listener);
  ASSERT_EQ(symlink("/nowhere", link.c_str()), 0);
  ASSERT_FALSE(sys::WriteFile(spec, "{}", 0600));
  ASSERT_FALSE(sys::MkdirAll(agents_ + "/t", 0700));
  ASSERT_FALSE(sys::WriteFile(mcp, "{}", 0600));
  // The fifth argument lists the paths to remove once the host is stopped. "missing" shows that an
  // absent path makes no failure.
  auto h = dialHost(core_, term_, host_.path(), 1, {sock, link, spec, mcp, missing});
  ASSERT_TRUE(h) << h.error().Text();
  auto c = host_.next();
  ASSERT_TRUE(c);
  (*h)->Subscribe(1, got_.func());
  c->send(recLine(1, "started"));
  ASSERT_TRUE(got_.waitFor(1));
  {
    std::lock_guard lock(core_->mu);
    // c is captured by value, so the hook still holds the host's end when Stop calls Kill.
    // Renaming a new file over the spec gives the path a different file before the removal, and
    // the test expects it to stay.
    core_->onKill = [&, c] {
      ASSERT_FALSE(sys::WriteFile(spec + ".new", "{\"id\":\"another\"}", 0600));
      ASSERT_FALSE(sys::Rename(spec + ".new", spec));
      c->close();  // the host dies with its terminal
    };
  }
  (*h)->Stop();
  ASSERT_TRUE((*h)->Done().WaitFor(kWait));
  EXPECT_EQ(got_.kinds(), (std::vector<std::string>{"started", "exited"}));
  // The socket, the link and the nested file are gone; Lstat is used so that the dangling link
  // itself is checked.
  for (const auto& gone : {sock, link, mcp}) EXPECT_FALSE(sys::Lstat(gone)) << gone;
  EXPECT_EQ(sys::ReadFile(spec).value_or(""), R"({"id":"another"})");
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(core_->kills, std::vector<std::string>{term_});
  EXPECT_EQ(host_.connections(), 1u);
}

TEST_F(HostConn, DialGivesUpWhenTheTerminalEndsOrTimePasses) {
  const std::string nobody = home_.Path() + "/nobody.sock";
  // With the terminal already ended, the dial gives up after its first failure rather than trying
  // until the time limit.
  core_->end(term_);
  auto ended = dialHost(core_, term_, nobody, 1);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Text().starts_with("the agent's host didn't answer: dial unix "))
      << ended.error().Text();

  // The first limit bounds how long a live terminal's host is dialed. A live terminal with no
  // socket fails after 100ms.
  SetHostConnLimitsForTest(100ms, {}, {}, {});
  const std::string live = core_->add("ve-2", "live").Address;
  auto late = dialHost(core_, live, nobody, 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Text().starts_with("the agent's host didn't answer: "));
}

TEST(HostNames, FolderFilesAndCommandLine) {
  EXPECT_EQ(agentsFolder("/run/v/node.sock"), "/run/v/agents");
  const std::string id = "0f2c-thread";
  const std::string hash = base::Hex64(base::Fnv1a64(id));
  EXPECT_EQ(hostSpec("/a", id), "/a/0f2c-thread.spec.json");
  // The socket name takes the first 12 hex digits of the id's hash; the terminal name takes the
  // whole hash.
  EXPECT_EQ(hostSock("/a", id), "/a/" + hash.substr(0, 12) + ".sock");
  EXPECT_EQ(hostTerminalName(id), "ve-" + hash);

  agent::Spec spec{.ID = id, .Dir = "/w"};
  hostRun r = hostRunFor("/bin/velna", "claude", spec, "/a", "box");
  EXPECT_EQ(r.Argv, (std::vector<std::string>{"/bin/velna", "agent-host", "--agent", "claude",
                                              "--state", "/a", "--sock", hostSock("/a", id),
                                              "--spec", hostSpec("/a", id)}));
  EXPECT_EQ(r.Cwd, "/w");
  EXPECT_EQ(r.Name, "ve-" + hash);
  EXPECT_EQ(r.Env, (std::map<std::string, std::string>{{"TERM", "xterm-256color"},
                                                       {"TERM_PROGRAM", "Velna"}}));
  EXPECT_EQ(r.Labels, (std::map<std::string, std::string>{{"velna-thread", id},
                                                          {"velna-agent", "claude"},
                                                          {"velna-dir", "/w"},
                                                          {"velna-hub", "box"},
                                                          {"velna-session", id}}));
  // The session label: the spec's own session, else the id for Claude only.
  struct {
    std::string adapter, session, want;
  } cases[] = {{"claude", "s1", "s1"}, {"codex", "s2", "s2"}, {"codex", "", ""}};
  for (const auto& c : cases) {
    spec.Session = c.session;
    auto labels = hostRunFor("/p", c.adapter, spec, "/a", "box").Labels;
    EXPECT_EQ(labels.contains("velna-session") ? labels["velna-session"] : "", c.want)
        << c.adapter << " " << c.session;
  }
}

class StartHost : public HostConn {
 protected:
  StartHost() {
    spec_ = {.ID = id_, .Dir = home_.Path(), .Model = "m1"};
    // A folder that does not exist yet, so the start must create it; the test checks its mode
    // 0700.
    agents_ = home_.Path() + "/ag";
  }
  hostPlace place() { return {.core = core_, .agents = agents_, .hub = "box"}; }
  const std::string id_ = "th-1";
  agent::Spec spec_;
  testing::TestAdapter adapter_{"stub"};
};

TEST_F(StartHost, RunsTheAgentHostInATerminalOfTheCore) {
  std::unique_ptr<scriptedHost> host;
  // The scripted host only starts listening once the core runs the terminal. The client's dial can
  // succeed only after Run.
  core_->onRun = [&] { host = std::make_unique<scriptedHost>(hostSock(agents_, id_)); };
  auto h = tcStartHost(place(), adapter_, spec_);
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_TRUE(host);
  auto c = host->next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, R"({"from":1})");
  auto exe = sys::Executable();
  ASSERT_TRUE(exe);
  {
    std::lock_guard lock(core_->mu);
    ASSERT_EQ(core_->runs.size(), 1u);
    EXPECT_EQ(core_->runs[0], hostRunFor(*exe, "stub", spec_, agents_, "box"));
    // The newest terminal in the map, "t002", is the one Run added.
    EXPECT_EQ((*h)->Terminal(), core_->terms.rbegin()->first);
  }
  struct stat st;
  ASSERT_EQ(stat(hostSpec(agents_, id_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(agents_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*sys::ReadFile(hostSpec(agents_, id_)), *json::Marshal(spec_));
  (*h)->Leave();
  ASSERT_TRUE((*h)->Done().WaitFor(kWait));
}

TEST_F(StartHost, TakesTheRunningHostOfItsNameOrSocketAndReplacesAnEndedOne) {
  sys::MkdirAll(agents_, 0700);
  auto host = std::make_unique<scriptedHost>(hostSock(agents_, id_));
  // A live terminal with the host's name already exists, and its host answers: it is taken without
  // a Run.
  const std::string live = core_->add(hostTerminalName(id_), "live").Address;
  auto h = tcStartHost(place(), adapter_, spec_);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ((*h)->Terminal(), live);
  (*h)->Leave();
  ASSERT_TRUE((*h)->Done().WaitFor(kWait));

  // Its terminal has ended in the core's eyes, and the host still answers on its socket (its
  // core has gone): it is followed, and no second host is started beside it.
  core_->end(live);
  h = tcStartHost(place(), adapter_, spec_);
  ASSERT_TRUE(h) << h.error().Text();
  // The ended terminal is not claimed as this session's, so Terminal is "".
  EXPECT_EQ((*h)->Terminal(), "");
  {
    std::lock_guard lock(core_->mu);
    EXPECT_TRUE(core_->runs.empty());
  }
  (*h)->Leave();
  ASSERT_TRUE((*h)->Done().WaitFor(kWait));

  // Once it has gone, an ended one is replaced: the new host answers once it runs.
  host.reset();
  core_->onRun = [&] {
    // Only the first run starts a host. A host already listening would make a second scriptedHost
    // on the same path fail.
    if (!host) host = std::make_unique<scriptedHost>(hostSock(agents_, id_));
  };
  h = tcStartHost(place(), adapter_, spec_);
  ASSERT_TRUE(h) << h.error().Text();
  std::lock_guard lock(core_->mu);
  EXPECT_EQ(core_->removes, std::vector<std::string>{live});
  // Two runs are recorded though one host was started. Run records refused calls too, and the
  // ended terminal kept the name until it was removed.
  EXPECT_EQ(core_->runs.size(), 2u);
  EXPECT_NE((*h)->Terminal(), live);
  EXPECT_TRUE(core_->terms[(*h)->Terminal()].Live());
  (*h)->Leave();
}

TEST_F(StartHost, ReturnsTheCoresRefusal) {
  core_->runFails = "tc: not today";
  auto h = tcStartHost(place(), adapter_, spec_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "tc: not today");
  // The spec file is written before the core is asked, and a refusal leaves it in place.
  EXPECT_TRUE(sys::Exists(hostSpec(agents_, id_)));
}

class Adoption : public HostConn {
 protected:
  Adoption() {
    static std::once_flag once;
    // The adapter registry outlives each test, so registering once per process avoids registering
    // a name twice. "claude" is added only if nothing already registered it.
    std::call_once(once, [] {
      agent::Register(std::make_shared<testing::TestAdapter>("stub"));
      if (!agent::Get("claude")) agent::Register(std::make_shared<testing::TestAdapter>("claude"));
    });
  }
  // A terminal as a started host would have: its hash-based name and its thread, agent, dir and
  // hub labels. The dir "/d/<id>" lets a test tell a spec taken from labels from one read from a
  // file.
  void host(const std::string& id, std::string agent, std::string state = "live") {
    core_->add(hostTerminalName(id), std::move(state),
               {{"velna-thread", id},
                {"velna-agent", std::move(agent)},
                {"velna-dir", "/d/" + id},
                {"velna-hub", "box"}});
  }
};

// Six terminals are expected, in creation order. t1 is read from its spec file. t6 has an empty
// agent, taken as claude. t8 has a spec that is not JSON. t9, t10 and t11 have refused specs. The
// last four are built from their labels. Skipped are: "plain" with no thread label, t3 which has
// ended, t4 which the node has, t5 with an unknown agent, and "../t7".
TEST_F(Adoption, DecidesForEachListedTerminal) {
  sys::WriteFile(hostSpec(agents_, "t1"), R"({"id":"t1","dir":"/w1","model":"m"})", 0600);
  sys::WriteFile(hostSpec(agents_, "t8"), "garbage", 0600);
  host("t1", "stub");
  core_->add("plain", "live", {{"velna-hub", "box"}});  // no thread
  host("t3", "stub", "exited");
  host("t4", "stub");  // the node has it
  host("t5", "nosuch");
  host("t6", "");
  host("../t7", "stub");
  host("t8", "stub");
  // t8's address is read right after it is added, while it is the newest.
  const std::string t8 = core_->terms.rbegin()->first;
  // Spec files another user could have written, or read the token in, are not taken: one open
  // to others, one of another owner (tests run as root), one that is a link to a planted file.
  const std::string planted = R"({"id":"t9","dir":"/planted"})";
  for (const char* id : {"t9", "t10", "t11"}) {
    sys::WriteFile(hostSpec(agents_, id), planted, 0600);
    host(id, "stub");
  }
  chmod(hostSpec(agents_, "t9").c_str(), 0644);
  // Giving the file away fails unless the test runs as root. The fallback makes it group-writable,
  // which also makes it open to others.
  if (chown(hostSpec(agents_, "t10").c_str(), 65534, 65534) != 0)
    chmod(hostSpec(agents_, "t10").c_str(), 0620);
  sys::WriteFile(agents_ + "/planted", planted, 0600);
  sys::Remove(hostSpec(agents_, "t11"));
  symlink((agents_ + "/planted").c_str(), hostSpec(agents_, "t11").c_str());
  auto listed = core_->List({{"velna-hub", "box"}});
  ASSERT_TRUE(listed);
  auto got = toAdopt(*listed, agents_, [](const std::string& id) { return id == "t4"; });
  ASSERT_EQ(got.size(), 6u);
  // t9, t10 and t11 take their dir from the labels, not "/planted", so the planted spec was not
  // read.
  for (size_t i = 3; i < got.size(); ++i) EXPECT_EQ(got[i].Spec.Dir, "/d/" + got[i].ID);
  EXPECT_EQ(got[0].ID, "t1");
  EXPECT_EQ(got[0].Spec.Dir, "/w1");
  EXPECT_EQ(got[0].Spec.Model, "m");
  EXPECT_EQ(got[0].Adapter->Name(), "stub");
  EXPECT_EQ(got[1].ID, "t6");
  EXPECT_EQ(got[1].Agent, "");
  EXPECT_EQ(got[1].Adapter, agent::Get("claude"));
  EXPECT_EQ(got[1].Spec.ID, "t6");
  EXPECT_EQ(got[1].Spec.Dir, "/d/t6");
  EXPECT_EQ(got[2].ID, "t8");
  EXPECT_EQ(got[2].Spec.Dir, "/d/t8");
  EXPECT_EQ(got[2].Address, t8);
}

TEST_F(Adoption, ConnectsToEachHostThatAnswers) {
  SetHostConnLimitsForTest(100ms, {}, {}, {});
  host("a1", "stub");
  host("a2", "stub");  // its host does not answer
  host("a3", "stub");
  // a2 gets no scripted host. With the 100ms dial limit it is skipped, while a1 and a3 are
  // adopted.
  scriptedHost h1(hostSock(agents_, "a1")), h3(hostSock(agents_, "a3"));
  std::vector<std::shared_ptr<hostConn>> conns;
  std::vector<std::string> ids;
  std::mutex mu;  // the hosts are connected to on several tasks at once
  adoptHosts(
      {.core = core_, .agents = agents_, .hub = "box"}, [](const std::string&) { return false; },
      [&](hostToAdopt h, std::shared_ptr<hostConn> c) {
        std::lock_guard lock(mu);
        ids.push_back(h.ID);
        conns.push_back(std::move(c));
      });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3"}));
  for (auto& c : conns) {
    c->Leave();
    EXPECT_TRUE(c->Done().WaitFor(kWait));
  }

  {
    std::lock_guard lock(core_->mu);
    // With List failing, no terminal is learned of and nothing is adopted.
    core_->unreachable = true;
  }
  ids.clear();
  adoptHosts(
      {.core = core_, .agents = agents_, .hub = "box"}, [](const std::string&) { return false; },
      [&](hostToAdopt h, std::shared_ptr<hostConn>) { ids.push_back(h.ID); });
  EXPECT_TRUE(ids.empty());
}

// Events written as "kind:text" (a "user" or "block" carries an entry with the text as its
// text and id, "user@id:text" an entry of that id), or "turn+" and "turn" for a turn's start
// and end.
model::Event written(const std::string& w) {
  if (w == "turn+" || w == "turn") return turnEvent(w == "turn+");
  auto colon = w.find(':');
  // Without a colon the whole string is the kind and the text is empty: "started" is a bare event.
  std::string kind = w.substr(0, colon),
              text = colon == std::string::npos ? "" : w.substr(colon + 1);
  if (colon == std::string::npos) return {.Kind = kind};
  std::string id = text;
  // "user@u1:m" becomes kind "user" with entry id "u1" and text "m".
  if (auto at = kind.find('@'); at != std::string::npos) id = kind.substr(at + 1), kind.resize(at);
  auto e = std::make_shared<model::Entry>();
  // A plain "user:hi" gets no id, while "block:echo a" gets the id "echo a", the same as its text.
  e->ID = kind == "user" && id == text ? "" : id;
  e->Kind = kind == "user" ? "user" : "assistant";
  e->Text = text;
  return {.Kind = kind, .Entry = e};
}

TEST(HistoryBefore, WhatTheHostDidNotRecord) {
  struct {
    const char* name;
    std::vector<std::string> history, recorded, want;
  } cases[] = {
      {"no history of its own", {}, {"started", "user:a", "block:echo a", "turn"}, {}},
      {"all recorded, the last turn unfinished",
       {"user:hello", "block:echo hello", "user:long"},
       {"started", "user:hello", "turn+", "block:echo hello", "turn", "user:long", "turn+"},
       {}},
      {"earlier turns before the host",
       {"user:old", "block:r-old", "user:hello", "block:r-hello"},
       {"started", "user:hello", "turn+"},
       {"user:old", "block:r-old"}},
      {"the running turn stored as interrupted",
       {"user:old", "block:x", "turn", "user:now", "turn"},
       {"started", "user:now", "turn+", "delta:n"},
       {"user:old", "block:x", "turn"}},
      {"a text sent again",
       {"user:x", "block:1", "user:x", "block:2"},
       {"user:x"},
       {"user:x", "block:1"}},
      {"one message told twice",
       {"user:old", "user:m"},
       {"user@u1:m", "user@u1:m", "turn+"},
       {"user:old"}},
      {"a stored message not yet recorded has no run",
       {"user:a", "user:b"},
       {"user:c"},
       {"user:a", "user:b"}},
      {"the history's newest messages not yet stored",
       {"user:old", "user:a"},
       {"user:a", "user:b"},
       {"user:old"}},
      {"no message recorded", {"user:a", "block:b"}, {"started"}, {"user:a", "block:b"}},
      {"an entry the host recorded too",
       {"user:old", "block:toolu_1"},
       {"block:toolu_1"},
       {"user:old"}},
  };
  for (const auto& c : cases) {
    std::vector<model::Event> history;
    for (const auto& w : c.history) history.push_back(written(w));
    std::vector<model::Kept> recorded;
    for (const auto& w : c.recorded)
      recorded.push_back(model::Kept::Of(std::make_shared<const model::Event>(written(w))));
    std::vector<std::string> got;
    // Each returned event is written back in the cases' form; a user entry's id is not written,
    // only its text.
    for (const auto& ev : historyBefore(history, recorded)) {
      std::string w = ev.Kind;
      if (ev.Kind == "turn")
        w = ev.Working ? "turn+" : "turn";
      else if (ev.Entry)
        w += ":" + ev.Entry->Text;
      got.push_back(w);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TakeStarted, TheNewestSessionOverTheSpecFilesTheSettingsStay) {
  auto rec = [](int64_t seq, model::Event ev) {
    return std::make_shared<const agent::Rec>(agent::Rec{seq, std::move(ev)});
  };
  agent::Spec spec{.ID = "t", .Model = "m1", .Mode = "acceptEdits"};
  // With no records, the session stays empty.
  takeStarted({}, spec);
  EXPECT_EQ(spec.Session, "");
  takeStarted(
      {rec(1, {.Kind = "started", .Model = "m0", .Mode = "plan", .Session = "s1"}),
       rec(2, {.Kind = "turn"}), rec(3, {.Kind = "started", .Mode = "plan", .Session = "s2"}),
       rec(4, {.Kind = "started", .Model = "m0"}), rec(5, {.Kind = "note", .Session = "s3"})},
      spec);
  // Only "started" records count, and the newest that names a session wins: s2. Record 4 names
  // none and does not clear it, and the "note" at 5 is not a start.
  EXPECT_EQ(spec.Session, "s2");
  // The node set these after the start: they are newer than what the agent said then.
  EXPECT_EQ(spec.Model, "m1");
  EXPECT_EQ(spec.Mode, "acceptEdits");
}

}  // namespace
}  // namespace velna::node

#include "node/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "claude/adapter.h"
#include "node/mcp.h"
#include "node/node.h"
#include "node/test_session.h"
#include "node/threads.h"
#include "sys/files.h"
#include "tandril/adapter.h"
#include "tc/client.h"
#include "testing/standin_core_run.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(CoreFor, Table) {
  testing::SavedEnv saved({"VELNA_TC", "VELNA_TC_SESSION", "VELNA_TC_STATE", "XDG_STATE_HOME",
                           "TC_SOCKET", "USER", "USERNAME"});
  unsetenv("TC_SOCKET");
  unsetenv("USERNAME");
  setenv("USER", "u", 1);
  setenv("XDG_STATE_HOME", "/st", 1);

  setenv("VELNA_TC", "off", 1);
  EXPECT_FALSE(CoreFor(""));
  EXPECT_FALSE(CoreFor("/w/a"));

  setenv("VELNA_TC", "/x/core", 1);
  unsetenv("VELNA_TC_SESSION");
  unsetenv("VELNA_TC_STATE");
  // The default session keeps the node's own state folder.
  auto def = CoreFor("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Bin, "/x/core");
  EXPECT_EQ(def->Paths.Session, "velna");
  EXPECT_EQ(def->Paths.Socket, "/st/tolmo-core/tolmo-core-u-velna.sock");
  EXPECT_EQ(def->Env.back(), "XDG_STATE_HOME=/st");

  // A workspace's session gets a state folder of its own in the temporary folder.
  auto ws = CoreFor("/w/a");
  ASSERT_TRUE(ws);
  std::string session = tc::SessionFor("/w/a", false);
  EXPECT_EQ(ws->Paths.Session, session);
  std::string state = sys::Join({sys::TempDir(), "velna-tc-" + session.substr(6)});
  EXPECT_EQ(ws->Paths.State, state + "/tolmo-core/" + session);
  EXPECT_THAT(std::vector<std::string>(ws->Env.end() - 2, ws->Env.end()),
              ElementsAre("XDG_STATE_HOME=" + state, "XDG_RUNTIME_DIR="));

  setenv("VELNA_TC_SESSION", "velna-0a1b2c3d", 1);
  setenv("VELNA_TC_STATE", "/given", 1);
  auto given = CoreFor("/w/a");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Paths.Session, "velna-0a1b2c3d");
  EXPECT_EQ(given->Paths.State, "/given/tolmo-core/velna-0a1b2c3d");

  unsetenv("VELNA_TC_STATE");
  auto tmp = CoreFor("/w/a");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->Paths.State,
            sys::Join({sys::TempDir(), "velna-tc-0a1b2c3d"}) + "/tolmo-core/velna-0a1b2c3d");

  // A session name the core would refuse: no core.
  setenv("VELNA_TC_SESSION", "Bad Name", 1);
  EXPECT_FALSE(CoreFor("/w/a"));
}

TEST(Core, LookupsDoNotWaitOnADial) {
  auto n = Node::New("n");
  EXPECT_FALSE(n->Core());
  EXPECT_FALSE(n->tcInfo());
  auto err = n->tcClient(base::Context());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "no tolmo-core");

  auto core = tc::NewCore("/x/core", "velna", {"XDG_STATE_HOME=/st", "USER=u"});
  ASSERT_TRUE(core);
  n->UseCore(*core);
  {
    // A dial holds the core lock for up to 20 s; the core and its description are not held up
    // by it.
    std::lock_guard dialling(n->tcMu);
    ASSERT_TRUE(n->Core());
    ASSERT_TRUE(n->Hosts());
  }
  // The adoption asks the core for its agent hosts; a core that cannot start has none.
  auto t0 = std::chrono::steady_clock::now();
  n->waitAdopted();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto info = n->tcInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Session, "velna");
  EXPECT_EQ(info->Socket, "/st/tolmo-core/tolmo-core-u-velna.sock");
  EXPECT_EQ(info->Bin, "/x/core");
}

using cells = std::pair<int64_t, int64_t>;  // columns and rows

// A node whose core is the stand-in, already answering on a socket of the test's own. Its
// program path names nothing, so the node never starts or restarts a core of its own.
class CoreTerminals : public ::testing::Test {
 protected:
  // quirks: the stand-in's STANDIN_CORE_* settings.
  explicit CoreTerminals(std::vector<std::string> quirks = {}) : quirks_(std::move(quirks)) {}
  void SetUp() override {
    auto core = testing::StandinCore::Start(std::string(VELNA_STANDIN_DIR) + "/standin_core",
                                            home_.Path(), quirks_);
    ASSERT_TRUE(core) << core.error().Text();
    core_ = std::move(*core);
    ASSERT_TRUE(core_->Dial(base::Context()));
    auto c = tc::NewCore(home_.Path() + "/no-core", "velna",
                         {"TC_SOCKET=" + core_->Socket(), "USER=u", "HOME=" + home_.Path()});
    ASSERT_TRUE(c) << c.error().Text();
    n_->UseCore(*c);
  }
  void TearDown() override {
    SetCoreLimitsForTest({}, {});
    tc::SetLimitsForTest({}, {});
    n_->Close();
    core_.reset();
  }
  // The terminal's size as the core has it.
  cells size(const std::string& id) {
    auto c = n_->tcClient();
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
    auto t = (*c)->Get(ctx, id);
    cancel();
    EXPECT_TRUE(t) << t.error().Text();
    return t ? cells{t->cols, t->rows} : cells{};
  }

  TerminalInfo open(const std::vector<std::string>& command) {
    auto t = n_->OpenTerminal(command, home_.Path(), {}, 80, 24, 0, 0, "");
    EXPECT_TRUE(t) << t.error().Text();
    return t.value_or(TerminalInfo{});
  }

  const std::vector<std::string> quirks_;
  testing::TempHome home_{"nct"};
  std::unique_ptr<testing::StandinCore> core_;
  std::shared_ptr<Node> n_ = Node::New("box");
};

// What a subscriber was given, and waits for it.
struct followed {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::vector<int64_t> exits;
  OutputCallback output() {
    return [this](std::string_view d) {
      std::lock_guard lock(mu);
      out += d;
      cv.notify_all();
    };
  }
  ExitCallback exit() {
    return [this](int64_t code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
      cv.notify_all();
    };
  }
  bool waitText(const std::string& text, size_t from = 0) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return out.find(text, from) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu);
    return out;
  }
};

// Opens a terminal that gives its input back, follows it into seen, and waits until it reads.
TermSubscription followEcho(Node& n, const std::string& dir, followed& seen, TerminalInfo& t) {
  auto opened = n.OpenTerminal({"sh", "-c", "stty raw -echo; echo ready; exec cat"}, dir, {}, 80,
                               24, 0, 0, "");
  EXPECT_TRUE(opened) << opened.error().Text();
  t = opened.value_or(TerminalInfo{});
  auto sub = n.SubscribeTerminalView(t.ID, -1, seen.output(), seen.exit());
  EXPECT_TRUE(sub) << sub.error().Text();
  EXPECT_TRUE(seen.waitText("ready"));
  return sub.value_or(TermSubscription{});
}

// Waits up to the limit for cond.
bool eventually(const std::function<bool()>& cond, base::Duration limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(CoreTerminals, SizesAreKeptInRange) {
  auto t = n_->OpenTerminal({"/bin/cat"}, home_.Path(), {}, 70000, 40, 0, 0, "");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(size(t->ID), cells(32767, 40));
  auto sub = n_->SubscribeTerminalView(
      t->ID, -1, [](std::string_view) {}, [](int64_t) {});
  ASSERT_TRUE(sub) << sub.error().Text();
  struct Case {
    bool follower;  // through the view of a connection that follows the terminal
    int64_t cols, rows, wantCols, wantRows;
  };
  const Case cases[] = {
      {true, 120, 40, 120, 40},           {true, -1, 30, 120, 40},  // not sent: the size stays
      {true, 65536, 65536, 32767, 32767}, {true, 70000, 50, 32767, 50},
      {false, -1, 24, 32767, 50},  // as from a follower
      {false, 65536, 100, 32767, 100},
  };
  for (const auto& c : cases) {
    auto err = c.follower ? sub->View->Resize(c.cols, c.rows, 0, 0)
                          : n_->ResizeTerminal(t->ID, c.cols, c.rows, 0, 0);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(size(t->ID), cells(c.wantCols, c.wantRows))
        << c.follower << " " << c.cols << "x" << c.rows;
  }
  sub->Cancel();
  EXPECT_FALSE(n_->CloseTerminal(t->ID));
}

// A subscriber slower than the program: every byte reaches it, in order, and only then the exit.
TEST_F(CoreTerminals, TheExitComesAfterEveryByte) {
  // The output begins once the subscriber is there: what came before is kept only in part.
  auto t = n_->OpenTerminal({"sh", "-c", "read x; exec seq 1 300000"}, home_.Path(), {}, 80, 24, 0,
                            0, "");
  ASSERT_TRUE(t) << t.error().Text();
  std::string want = "\r\n";  // the typed line's echo
  for (int i = 1; i <= 300000; ++i) want += std::to_string(i) + "\r\n";
  std::mutex mu;
  std::string got;
  std::promise<std::pair<int64_t, size_t>> exited;  // the code, and the output had by then
  auto sub = n_->SubscribeTerminalView(
      t->ID, -1,
      [&](std::string_view data) {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mu);
        got += data;
      },
      [&](int64_t code) {
        std::lock_guard lock(mu);
        exited.set_value({code, got.size()});
      });
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_FALSE(n_->TerminalInput(t->ID, "\n"));
  auto end = exited.get_future();
  auto status = end.wait_for(60s);
  sub->Cancel();  // no callback after it
  ASSERT_EQ(status, std::future_status::ready);
  auto [code, had] = end.get();
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(had, want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(CoreTerminals, TheWaitForTheCoreLockIsBoundedOnItsOwn) {
  SetCoreLimitsForTest({}, 100ms);
  std::unique_lock dialling(n_->tcMu);
  auto r = std::async(std::launch::async, [&] { return n_->CloseTerminal("t9"); });
  auto status = r.wait_for(20s);
  dialling.unlock();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(r.get().Text(), "the core is busy: another request is still connecting to it");
}

TEST_F(CoreTerminals, ARequestsLimitStartsOnceItHasTheCore) {
  SetCoreLimitsForTest(2s, {});
  std::unique_lock dialling(n_->tcMu);
  auto r = std::async(std::launch::async, [&] {
    return n_->OpenTerminal({"/bin/cat"}, home_.Path(), {}, 80, 24, 0, 0, "");
  });
  // Behind a dial that takes longer than a request's own limit.
  std::this_thread::sleep_for(2500ms);
  dialling.unlock();
  auto t = r.get();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(n_->CloseTerminal(t->ID));
}

// A thread's view in the core: labelled as holding the thread's session, so that this node and
// any later one refuse the thread's own agent while it runs; its command shows no token.
TEST_F(CoreTerminals, AViewOfItsOwnHoldsTheSessionAndShowsNoToken) {
  testing::SavedEnv saved({"PATH", "STANDIN_TUI_LOG", "CLAUDE_CONFIG_DIR", "TANDRIL_HOME"});
  const std::string bin = home_.Path() + "/bin", dir = home_.Path() + "/work";
  ASSERT_FALSE(sys::MkdirAll(bin, 0700));
  ASSERT_FALSE(sys::MkdirAll(dir, 0700));
  for (const char* name : {"claude", "tandril"})
    ASSERT_EQ(symlink(VELNA_STANDIN_DIR "/standin_tui", (bin + "/" + name).c_str()), 0);
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  const std::string log = home_.Path() + "/tui.log";
  setenv("STANDIN_TUI_LOG", log.c_str(), 1);
  const std::string project = claude::ProjectDir(dir);
  ASSERT_FALSE(sys::MkdirAll(project, 0700));
  ASSERT_FALSE(sys::WriteFile(project + "/c1.jsonl", "{}\n", 0600));

  struct {
    std::string id;
    std::shared_ptr<agent::Adapter> adapter;
    agent::Spec spec;
  } cases[] = {
      {"c1", std::make_shared<claude::Adapter>(), {.ID = "c1", .Dir = dir}},
      {"d1", std::make_shared<tandril::Adapter>(), {.ID = "d1", .Session = "ts", .Dir = dir}},
  };
  for (auto& c : cases) {
    agent::Spec spec = c.spec;
    spec.MCP = std::make_shared<agent::MCP>(
        agent::MCP{.Name = "velna", .Config = mcpConfigNow(*n_, c.id)});
    const std::string auth = "Bearer ";
    const size_t at = spec.MCP->Config.find(auth);
    ASSERT_NE(at, std::string::npos) << spec.MCP->Config;
    const std::string token = spec.MCP->Config.substr(at + auth.size(), 48);
    auto t = std::make_shared<thread>();
    t->described = true;
    t->info = {.ID = c.id, .State = "idle"};
    t->opts = spec;
    t->agent = c.adapter;
    {
      std::lock_guard lock(n_->mu);
      n_->threads[c.id] = t;
    }
    auto sess = std::make_shared<stubSession>();
    {
      std::lock_guard start(t->startMu);
      sess->SubscribeRuns(1, takeSession(*n_, t, sess));
    }

    (void)sys::Remove(log);
    auto v = n_->OpenTerminal({}, "", {}, 80, 24, 0, 0, c.id);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(sess->Done().IsSet());
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!sys::Exists(log) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    const std::string recorded = sys::ReadFile(log).value_or("");
    ASSERT_NE(recorded.find("arg="), std::string::npos) << recorded;
    auto c2 = n_->tcClient();
    ASSERT_TRUE(c2) << c2.error().Text();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
    auto ct = (*c2)->Get(ctx, v->ID);
    cancel();
    ASSERT_TRUE(ct) << ct.error().Text();
    EXPECT_EQ(ct->labels["velna-holds"], c.id);
    EXPECT_EQ(ct->labels["velna-term"], "tui:" + c.id);
    std::vector<std::string> shown = ct->argv;
    for (const auto& row : n_->Terminals())
      shown.insert(shown.end(), row.Command.begin(), row.Command.end());
    shown.insert(shown.end(), v->Command.begin(), v->Command.end());
    for (const auto& word : shown) EXPECT_EQ(word.find(token), std::string::npos) << word;
    EXPECT_EQ(recorded.find(token), std::string::npos);
    const std::string file = home_.Path() + "/.velna/agents/" + c.id + "/view.json";
    EXPECT_NE(sys::ReadFile(file).value_or("").find(token), std::string::npos);

    const std::string held =
        "thread " + c.id + " is open in a terminal view: close the view to go on";
    EXPECT_EQ(n_->SendFrom(c.id, "m1", "hi", "").Text(), held);
    // A node that starts afresh finds it by its label.
    auto later = Node::New("box");
    later->UseCore(*n_->Core());
    EXPECT_EQ(later->heldByView(c.id).Text(), held);
    later->Close();

    auto closed = n_->CloseTerminal(v->ID);
    EXPECT_FALSE(closed) << closed.Text();
    EXPECT_FALSE(n_->heldByView(c.id));
    EXPECT_FALSE(sys::Exists(file));  // the view's file goes once none holds
  }
  n_->HandOffMCP(0s);
}

}  // namespace
}  // namespace velna::node

namespace velna::node {
namespace {

// A core that writes input to its terminal on the thread that reads the connection: a terminal
// that takes no input stops that connection's reading.
class InlineInputCore : public CoreTerminals {
 protected:
  InlineInputCore() : CoreTerminals({"STANDIN_CORE_INLINE_INPUT=1"}) {}
};

TEST_F(InlineInputCore, ATerminalThatTakesNoInputHoldsBackOnlyItself) {
  tc::SetLimitsForTest(1s, 2s);
  SetCoreLimitsForTest(3s, {});
  auto stuck = open({"sh", "-c", "stty raw -echo; exec sleep 1000"});
  followed seen;
  TerminalInfo other;
  auto sub = followEcho(*n_, home_.Path(), seen, other);
  ASSERT_TRUE(sub.View);
  auto view = n_->SubscribeTerminalView(
      stuck.ID, -1, [](std::string_view) {}, [](int64_t) {});
  ASSERT_TRUE(view) << view.error().Text();

  // A paste of 1 MiB, in the pieces a connection hands over one after the other.
  std::vector<base::Error> pasted;
  base::Signal begun;  // the core has read the first piece: it reads this connection no further
  std::thread paste([&] {
    for (int i = 0; i < 16; ++i) {
      pasted.push_back(view->View->Input(std::string(64 << 10, 'p')));
      if (i == 1) begun.Set();
    }
  });
  ASSERT_TRUE(begun.WaitFor(20s));
  // Nothing else waits past the call's own limit, answered or not.
  struct {
    const char* name;
    std::function<void()> op;
  } ops[] = {
      {"list", [&] { n_->Terminals(); }},
      {"input to another terminal", [&] { (void)n_->TerminalInput(other.ID, "x"); }},
      {"open",
       [&] {
         if (auto t = n_->OpenTerminal({"/bin/cat"}, home_.Path(), {}, 80, 24, 0, 0, ""))
           (void)n_->CloseTerminal(t->ID);
       }},
      {"close of the stuck terminal", [&] { (void)n_->CloseTerminal(stuck.ID); }},
  };
  for (auto& op : ops) {
    auto t0 = std::chrono::steady_clock::now();
    op.op();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << op.name;
  }
  paste.join();
  // What did not go out was answered with an error.
  ASSERT_EQ(pasted.size(), 16u);
  EXPECT_GT(std::count_if(pasted.begin(), pasted.end(), [](auto& e) { return bool(e); }), 0);

  // Afterwards the node works with the core again: the stuck terminal can be closed, and the
  // other one, followed across the new connection, takes input.
  EXPECT_TRUE(eventually([&] {
    auto err = n_->CloseTerminal(stuck.ID);
    return !err || err.Text() == "no terminal " + stuck.ID + " on box";
  }));
  size_t mark = seen.text().size();
  EXPECT_TRUE(eventually([&] { return !sub.View->Input("after\n"); }));
  EXPECT_TRUE(seen.waitText("after", mark)) << seen.text();
  std::vector<std::string> ids;
  for (auto& t : n_->Terminals()) ids.push_back(t.ID);
  EXPECT_THAT(ids, ::testing::Contains(other.ID));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains(stuck.ID)));
  sub.Cancel();
  view->Cancel();
}

// A core that sends on an attached channel without waiting for acknowledgements: what the node
// holds of it is bounded, and the connection ends saying why.
class IgnoresTheWindowCore : public CoreTerminals {
 protected:
  IgnoresTheWindowCore() : CoreTerminals({"STANDIN_CORE_IGNORE_WINDOW=1"}) {}
};

TEST_F(IgnoresTheWindowCore, TheConnectionEnds) {
  auto t = open({"yes"});
  auto c = n_->tcClient();
  ASSERT_TRUE(c) << c.error().Text();
  // A subscriber that takes its first output and then nothing more for a while.
  base::Signal took, release;
  auto sub = n_->SubscribeTerminalView(
      t.ID, -1,
      [&](std::string_view) {
        took.Set();
        release.Wait();
      },
      [](int64_t) {});
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(took.WaitFor(20s));
  EXPECT_TRUE((*c)->Done().WaitFor(30s));
  release.Set();
  EXPECT_THAT((*c)->Err().Text(),
              ::testing::MatchesRegex("tc: the core sent [0-9]+ bytes on channel "
                                      "[0-9]+ past the 16777216 it may have "
                                      "unacknowledged"));
  sub->Cancel();
  EXPECT_FALSE(n_->CloseTerminal(t.ID));
}

// A core that answers an attach with a channel already in use.
class ReusesAChannelCore : public CoreTerminals {
 protected:
  ReusesAChannelCore() : CoreTerminals({"STANDIN_CORE_REUSE_CHANNEL=1"}) {}
};

TEST_F(ReusesAChannelCore, NoOutputReachesAnotherTerminalsFollower) {
  auto b = open({"sh", "-c", "while :; do echo b-output; sleep 0.01; done"});
  followed seen;
  TerminalInfo a;
  auto sub = followEcho(*n_, home_.Path(), seen, a);
  ASSERT_TRUE(sub.View);
  auto other = n_->SubscribeTerminalView(
      b.ID, -1, [](std::string_view) {}, [](int64_t) {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "tc: the core attached a terminal on channel 1, which is in use");
  // a's follower is attached again, on a new connection, and sees a's output only.
  size_t mark = seen.text().size();
  EXPECT_TRUE(eventually([&] { return !sub.View->Input("a-input\n"); }));
  EXPECT_TRUE(seen.waitText("a-input", mark)) << seen.text();
  EXPECT_EQ(seen.text().find("b-output"), std::string::npos) << seen.text();
  sub.Cancel();
}

TEST_F(CoreTerminals, NothingDialsTheCoreAfterTheStop) {
  auto t = open({"/bin/cat"});
  n_->Close();
  EXPECT_EQ(n_->TerminalInput(t.ID, "x").Text(), "the node has stopped");
  EXPECT_EQ(n_->tcClient().error().Text(), "the node has stopped");
  std::lock_guard lock(n_->tcMu);
  EXPECT_FALSE(n_->tc);
}

}  // namespace
}  // namespace velna::node

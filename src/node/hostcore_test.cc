// Agent hosts in the stand-in core: the built velna runs as `velna agent-host` in a core
// terminal, with the fake agent, and the node's side follows it over its session socket. The
// core is started here with the environment a node gives it, so no VELNA_* variable reaches the
// agent host.
#include "node/hostcore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <list>

#include "agent/agent.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "json/json.h"
#include "node/test_records.h"
#include "sys/files.h"
#include "sys/host.h"
#include "tc/client.h"
#include "testing/standin_core_run.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

// tcStartHost runs this program's own "agent-host": this test program hands that to velna.
[[maybe_unused]] const bool trampoline = (testing::AgentHostIsVelna(VELNA_BIN), true);

bool turnEnded(const model::Event& ev) { return ev.Kind == model::kind::Turn && !ev.Working; }
bool exited(const model::Event& ev) { return ev.Kind == model::kind::Exited; }
auto replyIs(const std::string& text) {
  return [text](const model::Event& ev) {
    return ev.Kind == model::kind::Block && ev.Entry && ev.Entry->Kind == "assistant" &&
           ev.Entry->Text == text;
  };
}

std::vector<int64_t> seqs(const std::vector<agent::RecPtr>& recs) {
  std::vector<int64_t> out;
  for (auto& r : recs) out.push_back(r->Seq);
  return out;
}

// The process and all its descendants.
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      auto kids = sys::ReadFile(task.path().string() + "/children");
      if (!kids) continue;
      for (auto& k : base::Split(*kids, " "))
        if (!k.empty()) out.push_back(atoi(k.c_str()));
    }
  }
  return out;
}

bool allGone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (!testing::Gone(p)) return false;
  return true;
}

template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

agent::Input send(std::string text) { return {.Kind = "send", .Text = std::move(text)}; }

class CoreHosts : public ::testing::Test {
 protected:
  CoreHosts() : home_("hc") {}
  void SetUp() override {
    if (!agent::Get("claude")) claude::Register();
    adapter_ = agent::Get("claude");
    auto core =
        testing::StandinCore::Start(std::string(VELNA_STANDIN_DIR) + "/standin_core", home_.Path());
    ASSERT_TRUE(core) << core.error().Text();
    core_ = std::move(*core);
    client_ = std::make_shared<testing::coreClient>(*core_);
    terms_ = std::make_shared<clientTerminals>(
        [c = client_](const base::Context& ctx) { return (*c)(ctx); });
    dir_ = home_.Path() + "/work";
    (void)sys::MkdirAll(dir_, 0700);
  }
  void TearDown() override {
    for (auto& c : conns_) c->Leave();
    // Done once nothing of a connection asks the core any more.
    for (auto& c : conns_) EXPECT_TRUE(c->Done().WaitFor(kWait));
    // The core kills its terminals' sessions as it ends: the agent hosts and their agents.
    core_.reset();
    EXPECT_TRUE(eventually([&] { return allGone(hosts_); }));
  }
  hostPlace place(std::string hub = "box") {
    return {.core = terms_, .agents = home_.Path() + "/agents", .hub = std::move(hub)};
  }
  agent::Spec spec(std::string id) {
    return {.ID = std::move(id), .Dir = dir_, .Command = {VELNA_BIN, "agent", "fake"}};
  }
  std::shared_ptr<hostConn> start(const agent::Spec& s, const hostPlace& at) {
    auto c = tcStartHost(at, *adapter_, s);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    conns_.push_back(*c);
    hosts_.push_back(static_cast<pid_t>(terminal((*c)->Terminal()).pid));
    return *c;
  }
  std::shared_ptr<hostConn> dial(const std::string& term, const std::string& id) {
    auto c = dialHost(terms_, term, hostSock(place().agents, id), 1);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    conns_.push_back(*c);
    return *c;
  }
  // Records of the connection from `from` on, kept until the connections have ended.
  collector& follow(hostConn& c, int64_t from = 1) {
    auto& got = followers_.emplace_back();
    c.Subscribe(from, got.func());
    return got;
  }
  // A turn given to the connection, followed to its end by got.
  void turn(hostConn& c, collector& got, const std::string& text) {
    size_t from = got.size();
    ASSERT_FALSE(c.Input(send(text)));
    ASSERT_GE(got.wait(turnEnded, from), 0) << text;
    EXPECT_GE(got.wait(replyIs("echo: " + text), from), 0) << text;
  }
  tc::Terminal terminal(const std::string& address) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    auto c = (*client_)(ctx);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    auto t = (*c)->Get(ctx, address);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : tc::Terminal{};
  }

  testing::TempHome home_;
  std::shared_ptr<agent::Adapter> adapter_;
  std::unique_ptr<testing::StandinCore> core_;
  std::shared_ptr<testing::coreClient> client_;
  std::shared_ptr<clientTerminals> terms_;
  std::string dir_;
  std::vector<std::shared_ptr<hostConn>> conns_;
  std::vector<pid_t> hosts_;  // the agent hosts' processes
  std::list<collector> followers_;
};

TEST_F(CoreHosts, StartedLeftRejoinedTakenAgainAndStopped) {
  const auto s = spec("t1");
  auto c = start(s, place());
  ASSERT_TRUE(c);

  // The terminal as started: its name, labels and command line, and the spec file it reads.
  auto t = terminal(c->Terminal());
  EXPECT_TRUE(t.Live());
  EXPECT_EQ(t.name, hostTerminalName("t1"));
  EXPECT_EQ(t.labels, (tc::Labels{{"velna-thread", "t1"},
                                  {"velna-agent", "claude"},
                                  {"velna-dir", dir_},
                                  {"velna-hub", "box"},
                                  {"velna-session", "t1"}}));
  auto exe = std::filesystem::canonical(*sys::Executable()).string();
  EXPECT_EQ(t.argv, hostRunFor(exe, "claude", s, place().agents, "box").Argv);
  EXPECT_EQ(t.cwd, dir_);
  struct stat st;
  ASSERT_EQ(stat(hostSpec(place().agents, "t1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  agent::Spec written;
  ASSERT_FALSE(json::Unmarshal(*sys::ReadFile(hostSpec(place().agents, "t1")), written));
  EXPECT_EQ(written.Command, s.Command);

  auto& got = follow(*c, 1);
  turn(*c, got, "hello world");
  turn(*c, got, "again");

  // Leaving ends this connection only: the host and its terminal go on.
  const auto procs = family(static_cast<pid_t>(t.pid));
  ASSERT_GE(procs.size(), 2u);  // the agent host and its agent
  c->Leave();
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  const auto first = c->Records();
  ASSERT_FALSE(first.empty());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i]->Seq, int64_t(i) + 1);
  EXPECT_TRUE(exited(got.all().back()->Event));
  EXPECT_TRUE(terminal(c->Terminal()).Live());
  for (pid_t p : procs) EXPECT_FALSE(testing::Gone(p)) << p;

  // A new connection from 1 replays them all, then follows.
  auto again = dial(c->Terminal(), "t1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Replayed().WaitFor(kWait));
  EXPECT_EQ(seqs(again->Records()), seqs(first));
  auto& more = follow(*again, 1);
  turn(*again, more, "third");
  again->Leave();

  // Starting the thread once more takes the host running under its name.
  auto taken = start(s, place());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Terminal(), c->Terminal());
  ASSERT_TRUE(taken->Replayed().WaitFor(kWait));
  auto all = taken->Records();
  ASSERT_GT(all.size(), first.size());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]->Seq, int64_t(i) + 1);

  // Stopping kills the terminal and every process in it.
  auto& last = follow(*taken, int64_t(all.size()) + 1);
  taken->Stop();
  ASSERT_TRUE(taken->Done().WaitFor(kWait));
  EXPECT_GE(last.wait(exited), 0);
  // The core marks it ended once it has reaped it, which may come after the socket closed.
  EXPECT_TRUE(eventually([&] { return !terminal(c->Terminal()).Live(); }));
  EXPECT_TRUE(eventually([&] { return allGone(procs); }));

  // The name is free again: the next start runs a new host, with an empty session.
  auto fresh = start(s, place());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->Terminal(), c->Terminal());
  auto& anew = follow(*fresh, 1);
  turn(*fresh, anew, "new");
  EXPECT_EQ(anew.all().front()->Seq, 1);
}

TEST_F(CoreHosts, TheCoreDroppingItsClientsLeavesTheSessionAlone) {
  auto c = start(spec("t2"), place());
  ASSERT_TRUE(c);
  auto& got = follow(*c, 1);
  turn(*c, got, "before");

  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  auto client = (*client_)(ctx);
  ASSERT_TRUE(client);
  core_->DropClients();
  ASSERT_TRUE((*client)->Done().WaitFor(kWait));

  // The session socket is no client of the core: the session goes on as it was.
  turn(*c, got, "after");
  auto recs = got.all();
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i]->Seq, int64_t(i) + 1);
  EXPECT_FALSE(c->Done().IsSet());

  // The next call to the core dials it again.
  c->Stop();
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  // The core marks it ended once it has reaped it, which may come after the socket closed.
  EXPECT_TRUE(eventually([&] { return !terminal(c->Terminal()).Live(); }));
}

TEST_F(CoreHosts, AdoptionFindsTheNodesRunningHostsByTheirHubLabel) {
  auto mine = start(spec("t3"), place());
  auto theirs = start(spec("t4"), place("elsewhere"));
  ASSERT_TRUE(mine && theirs);
  auto& got = follow(*mine, 1);
  turn(*mine, got, "hello there");
  mine->Leave();
  ASSERT_TRUE(mine->Done().WaitFor(kWait));
  const auto before = mine->Records();

  // A thread the node holds already is left alone.
  int calls = 0;
  adoptHosts(
      place(), [](const std::string&) { return true; },
      [&](hostToAdopt, std::shared_ptr<hostConn> c) {
        ++calls;
        c->Leave();
      });
  EXPECT_EQ(calls, 0);

  std::vector<std::pair<hostToAdopt, std::shared_ptr<hostConn>>> adopted;
  adoptHosts(
      place(), [](const std::string&) { return false; },
      [&](hostToAdopt h, std::shared_ptr<hostConn> c) {
        conns_.push_back(c);
        adopted.emplace_back(std::move(h), std::move(c));
      });
  ASSERT_EQ(adopted.size(), 1u);
  auto& [h, c] = adopted[0];
  EXPECT_EQ(h.ID, "t3");
  EXPECT_EQ(h.Agent, "claude");
  EXPECT_EQ(h.Address, mine->Terminal());
  EXPECT_EQ(h.Spec.Dir, dir_);
  EXPECT_EQ(h.Spec.Command, spec("t3").Command);

  // Followed from its next record, it goes on in the same host.
  auto& after = followers_.emplace_back();
  c->WaitReplayed();
  auto cancel = c->SubscribeRuns(before.back()->Seq + 1, after.runs());
  EXPECT_EQ(seqs(c->Records()), seqs(before));
  EXPECT_EQ(after.size(), 0u);
  turn(*c, after, "and now");
  EXPECT_EQ(after.all().front()->Seq, before.back()->Seq + 1);
  cancel();
  c->Stop();
  theirs->Stop();
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  ASSERT_TRUE(theirs->Done().WaitFor(kWait));
}

}  // namespace
}  // namespace velna::node

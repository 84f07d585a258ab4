// Threads with a stub session: the state machine, the log limit, subscriptions, starts.
#include "node/threads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>

#include "claude/adapter.h"
#include "mcpkeep/keep.h"
#include "node/mcp.h"
#include "node/node.h"
#include "node/test_session.h"
#include "sys/files.h"
#include "testing/temp_home.h"
#include "testing/test_adapter.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;

class stubNode : public Node {
 public:
  stubNode() : Node("stub") {}
  base::Result<std::shared_ptr<agentSession>> startSession(const std::shared_ptr<agent::Adapter>&,
                                                           const agent::Spec& spec) override {
    ++starts;
    entered->Set();
    if (gate) gate->Wait();
    auto s = std::make_shared<stubSession>();
    if (endAtOnce) s->Emit({.Kind = "exited", .Text = "gone at once"});
    std::lock_guard lock(smu);
    specs.push_back(spec);
    sessions.push_back(s);
    return s;
  }
  std::shared_ptr<stubSession> last() {
    std::lock_guard lock(smu);
    return sessions.back();
  }
  std::atomic<int> starts{0};
  std::shared_ptr<base::Signal> entered = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> gate;
  bool endAtOnce = false;
  std::mutex smu;
  std::vector<agent::Spec> specs;
  std::vector<std::shared_ptr<stubSession>> sessions;
};

class Threads : public ::testing::Test {
 protected:
  Threads() : home_("vt") {
    static std::once_flag once;
    std::call_once(once, [] { agent::Register(std::make_shared<testing::TestAdapter>("stub")); });
    dir_ = home_.Path() + "/work";
    sys::MkdirAll(dir_, 0700);
  }
  pool::ThreadSpec spec(std::string id) {
    return pool::ThreadSpec{.ID = std::move(id), .Dir = dir_, .Agent = "stub"};
  }
  // The first thread as threads.list answers it, which is made once until a thread changes: it
  // must show every change at once.
  ThreadInfo listed() {
    std::vector<ThreadInfo> got;
    EXPECT_FALSE(json::Unmarshal(n_->listing()->json, got));
    EXPECT_EQ(json::Marshal(got).value(), json::Marshal(n_->Threads()).value());
    return got.empty() ? ThreadInfo{} : got[0];
  }
  std::shared_ptr<stubNode> n_ = std::make_shared<stubNode>();
  testing::TempHome home_;
  std::string dir_;
};

model::Event askEvent(const std::string& id, const std::string& title) {
  auto a = std::make_shared<model::Ask>();
  a->ID = id;
  a->Title = title;
  return {.Kind = "ask", .ID = id, .Ask = a};
}

TEST_F(Threads, StatesAndWaitingTexts) {
  auto info = n_->StartThread(spec("t"), {});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->State, "idle");
  EXPECT_EQ(info->Agent, "stub");
  auto s = n_->last();
  auto state = [&] { return listed(); };
  s->Emit({.Kind = "turn", .Working = true});
  EXPECT_EQ(state().State, "working");
  // "waiting" shows the oldest pending ask, the one an answer takes, whatever the ids.
  s->Emit(askEvent("z1", "Run ls"));
  s->Emit(askEvent("a2", "Run pwd"));
  EXPECT_EQ(state().State, "asking");
  EXPECT_EQ(state().Waiting, "Run ls");
  s->Emit(askEvent("m3", "Edit y"));
  EXPECT_EQ(state().Waiting, "Run ls");
  s->Emit({.Kind = "ask_gone", .ID = "z1"});
  EXPECT_EQ(state().State, "asking");
  EXPECT_EQ(state().Waiting, "Run pwd");
  s->Emit({.Kind = "ask_gone", .ID = "a2"});
  EXPECT_EQ(state().Waiting, "Edit y");
  s->Emit({.Kind = "ask_gone", .ID = "m3"});
  EXPECT_EQ(state().State, "working");
  EXPECT_EQ(state().Waiting, "");
  s->Emit({.Kind = "started", .Model = "opus", .Session = "s-1"});
  s->Emit({.Kind = "title", .Text = "Hello"});
  s->Emit({.Kind = "turn"});
  EXPECT_EQ(state().State, "idle");
  EXPECT_EQ(state().Model, "opus");
  EXPECT_EQ(state().Session, "s-1");
  EXPECT_EQ(state().Title, "Hello");
  s->Emit(askEvent("a3", "Edit x"));
  s->Emit({.Kind = "exited", .Text = "Claude Code exited: boom"});
  EXPECT_EQ(state().State, "exited");
  EXPECT_EQ(state().Problem, "Claude Code exited: boom");
  EXPECT_EQ(state().Waiting, "");
  // A turn's end after the exit leaves it exited; the ask went with the session.
  s->Emit({.Kind = "turn"});
  EXPECT_EQ(state().State, "exited");
  EXPECT_EQ(n_->Answer("t", "a3", true, false, "", {}).Text(), "thread t has no ask a3");

  // A message restarts it: idle, no problem, then the message; the session id is kept.
  ASSERT_FALSE(n_->SendFrom("t", "m1", "hi", "app"));
  EXPECT_EQ(n_->starts, 2);
  EXPECT_EQ(n_->specs.back().Session, "s-1");
  EXPECT_EQ(state().State, "idle");
  EXPECT_EQ(state().Problem, "");
  auto in = n_->last()->Inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Kind, "send");
  EXPECT_EQ(in[0].ID, "m1");
  EXPECT_EQ(in[0].Origin, "app");
}

TEST_F(Threads, AnswersModesAndStops) {
  ASSERT_TRUE(n_->StartThread(spec("t"), {}));
  auto s = n_->last();
  s->Emit(askEvent("k", "Run ls"));
  struct {
    bool allow, always;
    std::map<std::string, std::string> answers;
    std::string how;
  } cases[] = {{false, true, {}, "deny"},
               {true, false, {}, "allow"},
               {true, true, {}, "always"},
               {false, false, {{"q", "a"}}, "answer"}};
  for (auto& c : cases) ASSERT_FALSE(n_->Answer("t", "k", c.allow, c.always, "why", c.answers));
  auto in = s->Inputs();
  ASSERT_EQ(in.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(in[i].How, cases[i].how);
    EXPECT_EQ(in[i].Ask, "k");
    EXPECT_EQ(in[i].Note, "why");
  }
  EXPECT_EQ(n_->Answer("t", "other", true, false, "", {}).Text(), "thread t has no ask other");
  ASSERT_FALSE(n_->StopThread("t"));
  EXPECT_EQ(listed().State, "exited");
  // Not live: stop, interrupt and the model change succeed; the next start takes the model.
  EXPECT_FALSE(n_->StopThread("t"));
  EXPECT_FALSE(n_->Interrupt("t"));
  EXPECT_FALSE(n_->SetModel("t", "haiku"));
  EXPECT_FALSE(n_->SetMode("t", "plan"));
  EXPECT_EQ(listed().Model, "haiku");
  EXPECT_EQ(listed().Mode, "plan");
  ASSERT_FALSE(n_->SendFrom("t", "", "again", ""));
  EXPECT_EQ(n_->specs.back().Model, "haiku");
  EXPECT_EQ(n_->specs.back().Mode, "plan");
  EXPECT_FALSE(n_->last()->Inputs().at(0).ID.empty());
  EXPECT_EQ(n_->StopThread("nope").Text(), "no thread nope on stub");
}

TEST_F(Threads, StartsAndTheirFailures) {
  // A live thread's start sends the prompt and starts nothing.
  ASSERT_TRUE(n_->StartThread(spec("t"), {}));
  auto again = spec("t");
  again.Prompt = "more";
  ASSERT_TRUE(n_->StartThread(again, {}));
  EXPECT_EQ(n_->starts, 1);
  EXPECT_EQ(n_->last()->Inputs().at(0).Text, "more");

  auto failed = [&](pool::ThreadSpec s) {
    auto r = n_->StartThread(s, {});
    return r ? std::string("started") : r.error().Text();
  };
  auto bad = spec("u");
  bad.Agent = "nope";
  EXPECT_EQ(failed(bad), "stub doesn't run nope threads");
  n_->fakeAgent = [] { return std::vector<std::string>{}; };
  bad.Agent = "fake";
  EXPECT_EQ(failed(bad), "this node can't run the fake agent");
  bad.Agent = "stub";
  bad.Dir = dir_ + "/missing";
  EXPECT_EQ(failed(bad), dir_ + "/missing isn't a folder on stub");
  bad.Dir = "";
  EXPECT_EQ(failed(bad), "a thread needs a dir");
  for (std::string id :
       std::vector<std::string>{"../x", "a/b", ".", "..", "a\\b", std::string("a\0b", 3)}) {
    auto s = spec(id);
    EXPECT_TRUE(failed(s).ends_with("can't be a thread id: it must name a file")) << id;
  }
  EXPECT_TRUE(checkThreadID(""));
  // Nothing was written anywhere: the home holds only the folders the test made.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.Path()))
    EXPECT_TRUE(e.is_directory()) << e.path();
  // None of those left a record behind: the list and the load count only "t".
  EXPECT_EQ(n_->Threads().size(), 1u);
  EXPECT_EQ(n_->Load().Sessions, 1);
  EXPECT_EQ(n_->starts, 1);

  // A "~" folder is the home folder.
  auto home = spec("h");
  home.Dir = "~";
  auto info = n_->StartThread(home, {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Dir, home_.Path());
  // A resume without a saved session begins with the fresh-start note.
  auto resumed = spec("r");
  resumed.Resume = true;
  ASSERT_TRUE(n_->StartThread(resumed, {}));
  std::vector<std::shared_ptr<const model::Event>> seen;
  auto cancel = n_->SubscribeThread("r", [&](const auto& ev) { seen.push_back(ev); });
  ASSERT_TRUE(cancel);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]->ID.starts_with("fresh-"));
  EXPECT_EQ(seen[0]->Kind, "note");
  (*cancel)();

  // An ended thread's start makes a new session under the same record, with a new log and
  // description.
  auto t = n_->sessions.at(0);
  t->Emit({.Kind = "note", .Text = "before"});
  t->Emit({.Kind = "exited", .Text = "gone"});
  auto renamed = spec("t");
  renamed.Title = "new";
  auto restarted = n_->StartThread(renamed, {});
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->Title, "new");
  EXPECT_EQ(restarted->State, "idle");
  EXPECT_EQ(restarted->Problem, "");
  EXPECT_EQ(n_->specs.back().ID, "t");
  seen.clear();
  cancel = n_->SubscribeThread("t", [&](const auto& ev) { seen.push_back(ev); });
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(seen.empty());
  (*cancel)();
}

TEST_F(Threads, OneSessionForConcurrentStarts) {
  n_->gate = std::make_shared<base::Signal>();
  auto a = std::async(std::launch::async, [&] { return n_->StartThread(spec("t"), {}); });
  ASSERT_TRUE(n_->entered->WaitFor(10s));
  auto b = std::async(std::launch::async, [&] { return n_->StartThread(spec("t"), {}); });
  // The second start waits for the first instead of starting a session of its own.
  (void)b.wait_for(200ms);
  n_->gate->Set();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(n_->starts, 1);

  // Two messages to an ended thread start one session between them.
  n_->last()->Emit({.Kind = "exited"});
  n_->gate = std::make_shared<base::Signal>();
  n_->entered = std::make_shared<base::Signal>();
  auto c = std::async(std::launch::async, [&] { return n_->SendFrom("t", "", "one", ""); });
  ASSERT_TRUE(n_->entered->WaitFor(10s));
  auto d = std::async(std::launch::async, [&] { return n_->SendFrom("t", "", "two", ""); });
  (void)d.wait_for(200ms);
  n_->gate->Set();
  EXPECT_FALSE(c.get());
  EXPECT_FALSE(d.get());
  EXPECT_EQ(n_->starts, 2);
  EXPECT_EQ(n_->last()->Inputs().size(), 2u);
}

TEST_F(Threads, ASessionThatEndsWhileStartingIsNotLive) {
  n_->endAtOnce = true;
  auto info = n_->StartThread(spec("t"), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->State, "exited");
  EXPECT_EQ(info->Problem, "gone at once");
  // Not live, so a message starts another session rather than going to the dead one.
  n_->endAtOnce = false;
  ASSERT_FALSE(n_->SendFrom("t", "", "hi", ""));
  EXPECT_EQ(n_->starts, 2);
  EXPECT_EQ(n_->last()->Inputs().size(), 1u);
}

TEST_F(Threads, ATranscriptFoundElsewhereIsCopiedPrivately) {
  std::string other = home_.Path() + "/other";
  ASSERT_FALSE(sys::MkdirAll(other, 0700));
  std::string from = claude::ProjectDir(other);
  ASSERT_FALSE(sys::MkdirAll(from, 0700));
  ASSERT_FALSE(sys::WriteFile(from + "/t.jsonl", "{}\n", 0644));
  EXPECT_FALSE(Resumable("u", dir_));
  EXPECT_FALSE(Resumable("../t", dir_));
  ASSERT_TRUE(Resumable("t", dir_));
  std::string project = claude::ProjectDir(dir_);
  struct stat st;
  ASSERT_EQ(::stat((project + "/t.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(project.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*sys::ReadFile(project + "/t.jsonl"), "{}\n");
  // Now it is in the folder's own project: found there, nothing copied again.
  EXPECT_TRUE(Resumable("t", dir_));

  // The copy is written through a name of its own: a link planted beside it leads nowhere.
  ASSERT_FALSE(sys::WriteFile(from + "/v.jsonl", "{}\n", 0644));
  std::string outside = home_.Path() + "/outside";
  ASSERT_FALSE(sys::WriteFile(outside, "keep", 0644));
  ASSERT_EQ(symlink(outside.c_str(), (project + "/v.jsonl.tmp").c_str()), 0);
  ASSERT_TRUE(Resumable("v", dir_));
  EXPECT_EQ(*sys::ReadFile(project + "/v.jsonl"), "{}\n");
  EXPECT_EQ(*sys::ReadFile(outside), "keep");
}

std::string promptLine(int i) {
  return fmt::format(
      R"({{"type":"user","uuid":"p{}","message":{{"role":"user","content":"prompt {}"}}}})"
      "\n",
      i, i);
}

// The ids of the user entries among events.
template <typename List>
std::vector<std::string> userIDs(const List& events) {
  std::vector<std::string> ids;
  for (const auto& e : events)
    if (e->Kind == "user" && e->Entry) ids.push_back(e->Entry->ID);
  return ids;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(fmt::format("p{}", i));
  return ids;
}

TEST_F(Threads, TheLogComesFromTheTranscriptAndCatchesUpWhileNotLive) {
  setenv("CLAUDE_CONFIG_DIR", (home_.Path() + "/.claude").c_str(), 1);
  claude::Register();
  std::string path = sys::Join({claude::ProjectDir(dir_), "c.jsonl"});
  ASSERT_FALSE(sys::MkdirAll(sys::DirName(path), 0700));
  std::string text;
  for (int i = 0; i < 25; ++i) text += promptLine(i);
  ASSERT_FALSE(sys::WriteFile(path, text, 0600));
  auto append = [&](const std::string& more) {
    auto f = sys::OpenAppend(path, 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(sys::WriteAll(f->get(), more));
  };
  using Events = std::vector<std::shared_ptr<const model::Event>>;
  auto subscribe = [&](Events& into) {
    auto cancel = n_->SubscribeThread("c", [&into](const auto& ev) { into.push_back(ev); });
    EXPECT_TRUE(cancel);
    return cancel ? *cancel : base::CancelFunc([] {});
  };

  // A resumed start loads the last page of 20 prompts, and says where in the file it begins.
  auto s = spec("c");
  s.Agent = "claude";
  s.Resume = true;
  ASSERT_TRUE(n_->StartThread(s, {}));
  EXPECT_TRUE(n_->specs.back().Resume);
  Events first;
  auto cancelFirst = subscribe(first);
  EXPECT_EQ(userIDs(first), range(5, 25));
  EXPECT_EQ(n_->LogStart("c"), static_cast<int64_t>(5 * promptLine(0).size()));

  // While live, the session reports for itself: what the file gains is not read.
  append(promptLine(25));
  Events live;
  subscribe(live)();
  EXPECT_EQ(userIDs(live), range(5, 25));

  // Ended, a subscription reloads the newest page silently, then catches up with the lines added
  // since: those go to every subscriber once.
  n_->last()->Emit({.Kind = "exited"});
  first.clear();
  Events second;
  auto cancelSecond = subscribe(second);
  EXPECT_EQ(userIDs(second), range(6, 26));
  EXPECT_EQ(userIDs(first), std::vector<std::string>{});
  append(promptLine(26) + promptLine(27));
  Events third;
  subscribe(third)();
  EXPECT_EQ(userIDs(third), range(6, 28));
  EXPECT_EQ(userIDs(first), range(26, 28));
  EXPECT_EQ(userIDs(second), range(6, 28));

  // A file cut shorter is read again from its start.
  ASSERT_FALSE(sys::WriteFile(path, promptLine(0) + promptLine(1), 0600));
  Events cut;
  subscribe(cut)();
  EXPECT_EQ(userIDs(cut), range(0, 2));
  EXPECT_EQ(n_->LogStart("c"), 0);
  EXPECT_EQ(userIDs(first), range(26, 28));
  // One that can't be read leaves the log as it was.
  ASSERT_FALSE(sys::Remove(path));
  ASSERT_FALSE(sys::MkdirAll(path, 0700));
  Events unread;
  subscribe(unread)();
  EXPECT_EQ(userIDs(unread), range(0, 2));
  cancelFirst();
  cancelSecond();
  unsetenv("CLAUDE_CONFIG_DIR");
}

TEST_F(Threads, NoSavedConversationStartsAfreshWithTheSameMessage) {
  setenv("CLAUDE_CONFIG_DIR", (home_.Path() + "/.claude").c_str(), 1);
  claude::Register();
  std::string path = sys::Join({claude::ProjectDir(dir_), "r.jsonl"});
  ASSERT_FALSE(sys::MkdirAll(sys::DirName(path), 0700));
  ASSERT_FALSE(sys::WriteFile(path, promptLine(0), 0600));
  auto s = spec("r");
  s.Agent = "claude";
  s.Prompt = "hi";
  ASSERT_TRUE(n_->StartThread(s, {}));
  ASSERT_TRUE(n_->specs.back().Resume);
  auto first = n_->last();
  const std::string said = first->Inputs().at(0).ID;

  n_->entered = std::make_shared<base::Signal>();
  first->Emit({.Kind = "turn", .Working = true});
  first->Emit({.Kind = "note", .Text = "No conversation found with session ID: r"});
  first->Emit({.Kind = "turn"});
  first->Emit({.Kind = "note", .Text = "kept"});
  first->Emit(
      {.Kind = "exited", .Text = "Claude Code exited: No conversation found with session ID: r"});
  // The message goes again, with its id, to a session that starts afresh.
  ASSERT_TRUE(n_->entered->WaitFor(10s));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (n_->last() == first || n_->last()->Inputs().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(n_->specs.back().Resume);
  auto again = n_->last()->Inputs();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ID, said);
  EXPECT_EQ(again[0].Text, "hi");
  EXPECT_EQ(n_->starts, 2);

  // The log: the transcript's, what the session said but the missing conversation, one note.
  std::vector<std::string> seen;
  auto cancel = n_->SubscribeThread("r", [&](const auto& ev) {
    seen.push_back(ev->Kind + (ev->ID.starts_with("fresh-") ? ":fresh" : ":" + ev->Text));
  });
  ASSERT_TRUE(cancel);
  EXPECT_EQ(seen, (std::vector<std::string>{"user:", "turn:", "note:kept", "note:fresh"}));
  EXPECT_EQ(n_->Threads().size(), 1u);
  EXPECT_EQ(n_->Threads().at(0).State, "idle");
  (*cancel)();
  unsetenv("CLAUDE_CONFIG_DIR");
}

// A node whose sessions are agent hosts running the stand-in agent with the given steps.
class standinNode : public Node {
 public:
  explicit standinNode(std::vector<std::string> steps) : Node("n"), steps_(std::move(steps)) {}
  base::Result<std::shared_ptr<agentSession>> startSession(const std::shared_ptr<agent::Adapter>& a,
                                                           const agent::Spec& spec) override {
    agent::Spec s = spec;
    s.Command = testing::Standin(steps_);
    return Node::startSession(a, s);
  }

 private:
  std::vector<std::string> steps_;
};

// The id of this process's child whose command line holds the text, or -1.
pid_t childWith(const std::string& text) {
  for (const auto& tid : sys::ReadDir("/proc/self/task").value_or(std::vector<std::string>{})) {
    std::istringstream kids(sys::ReadFile("/proc/self/task/" + tid + "/children").value_or(""));
    for (pid_t kid; kids >> kid;) {
      std::string words = sys::ReadFile(fmt::format("/proc/{}/cmdline", kid)).value_or("");
      if (words.find(text) != std::string::npos) return kid;
    }
  }
  return -1;
}

// A session whose records can't be followed, for want of a task, is stopped, and its thread
// says why rather than waiting for it for ever.
TEST_F(Threads, ASessionThatCannotBeFollowedIsStoppedAndSaysWhy) {
  auto n = std::make_shared<standinNode>(std::vector<std::string>{"read", "exit 0"});
  agent::Host::FailSubscriptionTasksForTests(true);
  auto info = n->StartThread(spec("t"), {});
  agent::Host::FailSubscriptionTasksForTests(false);
  ASSERT_TRUE(info) << info.error().Text();
  auto t = n->Threads().at(0);
  EXPECT_EQ(t.State, "exited");
  EXPECT_EQ(t.Problem,
            "can't follow the session: a subscription's task: Resource temporarily unavailable");
  // Its agent is not left running.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (childWith("standin_agent") > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(childWith("standin_agent"), -1);
}

TEST_F(Threads, ASessionThatOutrunsItsThreadIsStillFollowedToItsEnd) {
  // Far more lines than the host keeps, written while the thread is held up by a subscriber:
  // the thread gets them all, or, when the host lets a subscriber fall less far behind than
  // that, what the host still kept, up to the last line.
  constexpr int kLines = 70000;
  // (When the agent has ended, the host has read all but a pipe's worth of its lines.)
  for (size_t lag : {size_t(0), size_t(55000)}) {
    SCOPED_TRACE(lag);
    agent::Host::SetLagForTests(lag);
    auto n = std::make_shared<standinNode>(
        std::vector<std::string>{"read", fmt::format("outs {} n", kLines), "exit 0"});
    ASSERT_TRUE(n->StartThread(spec("t"), {}));
    pid_t agent = childWith("standin_agent");
    ASSERT_GT(agent, 0);
    int gone = static_cast<int>(syscall(SYS_pidfd_open, agent, 0));
    ASSERT_GE(gone, 0);

    base::Signal go, ended;
    std::vector<std::string> notes;
    bool first = true;
    auto cancel = n->SubscribeThread("t", [&](const auto& ev) {
      if (std::exchange(first, false)) go.Wait();
      if (ev->Kind == "note") notes.push_back(ev->Text);
      if (ev->Kind == "exited") ended.Set();
    });
    ASSERT_TRUE(cancel);
    ASSERT_FALSE(n->SendFrom("t", "", "go", ""));
    pollfd p{.fd = gone, .events = POLLIN};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ::close(gone);
    go.Set();
    ASSERT_TRUE(ended.WaitFor(20s));
    EXPECT_EQ(n->Threads().at(0).State, "exited");
    // Each came once and in order.
    ASSERT_FALSE(notes.empty());
    if (lag == 0)
      EXPECT_EQ(notes.size(), static_cast<size_t>(kLines));
    else
      EXPECT_LT(notes.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(notes.back(), fmt::format("n{}", kLines));
    for (size_t i = 1; i < notes.size(); ++i)
      ASSERT_LT(std::stoi(notes[i - 1].substr(1)), std::stoi(notes[i].substr(1))) << i;
    (*cancel)();
  }
  agent::Host::SetLagForTests(0);
}

TEST(ThreadLog, TrimsTheOlderHalfsDeltasFirst) {
  thread t;
  for (int i = 0; i < 20001; ++i)
    t.emit({.Kind = i % 2 ? "delta" : "block", .ID = std::to_string(i)});
  auto log = t.log.copy();
  // The 5000 deltas among the first 10000 positions went.
  ASSERT_EQ(log.size(), 15001u);
  EXPECT_EQ(log[0].event()->ID, "0");
  EXPECT_EQ(log[1].event()->ID, "2");
  EXPECT_EQ(log[4999].event()->ID, "9998");
  EXPECT_EQ(log[5000].event()->ID, "10000");
  EXPECT_EQ(log.back().event()->ID, "20000");

  thread plain;
  for (int i = 0; i < 20005; ++i) plain.emit({.Kind = "block", .ID = std::to_string(i)});
  auto kept = plain.log.copy();
  ASSERT_EQ(kept.size(), 20000u);
  EXPECT_EQ(kept.front().event()->ID, "5");
  EXPECT_EQ(kept.back().event()->ID, "20004");
}

TEST_F(Threads, ARestartedAgentIsHandedThePortTheNodeListensOn) {
  const std::string keeper = home_.Path() + "/sock";
  SetMCPDirForTest(keeper);
  ASSERT_FALSE(n_->StartMCP());
  // Adopted with what an earlier node handed it: a port this one doesn't listen on.
  const std::string earlier =
      R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer x"},"type":"http",)"
      R"("url":"http://127.0.0.1:1/mcp/a1"}}})";
  auto t = std::make_shared<thread>();
  t->info = ThreadInfo{.ID = "a1", .Dir = dir_, .Agent = "stub", .State = "idle"};
  t->described = true;
  t->opts = {
      .ID = "a1",
      .Dir = dir_,
      .MCP = std::make_shared<const agent::MCP>(agent::MCP{.Name = "velna", .Config = earlier})};
  t->agent = agent::Get("stub");
  {
    std::lock_guard lock(n_->mu);
    n_->threads.emplace("a1", t);
  }
  auto adopted = std::make_shared<stubSession>();
  {
    std::lock_guard start(t->startMu);
    adopted->SubscribeRuns(1, takeSession(*n_, t, adopted));
  }
  adopted->Emit({.Kind = "exited"});

  // Its next agent is handed the port the node listens on, with the thread's own token.
  ASSERT_FALSE(n_->SendFrom("a1", "", "hi", ""));
  const agent::Spec spec = n_->specs.back();
  ASSERT_TRUE(spec.MCP);
  const std::string port = sys::ReadFile(keeper + "/mcp.port").value_or("");
  EXPECT_EQ(spec.MCP->Config,
            R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer )" +
                mcpkeep::Token(sys::ReadFile(keeper + "/mcp.key").value_or(""), "a1") +
                R"("},"type":"http","url":"http://127.0.0.1:)" + port + R"(/mcp/a1"}}})");
  {
    std::lock_guard lock(t->mu);
    EXPECT_EQ(t->opts.MCP, spec.MCP);
  }
  n_->HandOffMCP(0s);
  SetMCPDirForTest("");
}

TEST(ThreadLog, ASubscriberJoiningMidStreamSeesEachEventOnceInOrder) {
  auto n = std::make_shared<stubNode>();
  auto t = std::make_shared<thread>();
  t->described = true;
  n->threads["t"] = t;
  constexpr int kEvents = 20000;
  std::jthread producer([&] {
    for (int i = 0; i < kEvents; ++i) t->emit({.Kind = "block", .ID = std::to_string(i)});
  });
  for (;;) {
    std::lock_guard lock(t->mu);
    if (t->log.size() > 0) break;
  }
  std::vector<std::string> seen;
  std::mutex mu;
  auto cancel = n->SubscribeThread("t", [&](const auto& ev) {
    std::lock_guard lock(mu);
    seen.push_back(ev->ID);
  });
  ASSERT_TRUE(cancel);
  producer.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], std::to_string(i));
}

}  // namespace
}  // namespace velna::node

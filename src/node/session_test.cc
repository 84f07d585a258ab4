#include "node/session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "node/test_client.h"
#include "node/test_node.h"
#include "node/threads.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/poller.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

using Client = TestClient;

// The methods that read no params.
const std::set<std::string> kNoParams = {"node.app",     "node.ping",     "node.load",
                                         "node.info",    "node.shutdown", "mcp.changed",
                                         "threads.list", "terminals.list"};

TEST(Session, MethodTable) {
  testing::TempHome home("velna-sess");
  unsetenv("VELNA_TEST_NODE_OLD");
  auto n = std::make_shared<StubNode>();
  Client c(n);
  struct Row {
    std::string method, params, call, result;
  } rows[] = {
      {"node.ping", "", "", "{}"},
      {"node.ping", "[1,2]", "", "{}"},
      {"node.ping", "\"text\"", "", "{}"},
      {"node.load", "", "Threads()", "*"},
      {"node.info", "", "", "*"},
      {"node.app", "", "appCame()", "{}"},
      {"node.shutdown", "", "", "error:1:this node runs in the app"},
      {"mcp.changed", "", "NotifyAll()", "null"},
      {"git.fetch", R"({"dir":"/r","remote":"up"})", "Fetch(/r,up)", "{}"},
      {"git.worktree", R"({"dir":"/r","branch":"b/x"})", "Worktree(/r,b/x)", R"({"dir":"/w/b/x"})"},
      {"git.commit-wip", R"({"dir":"/r"})", "CommitWIP(/r,)", R"({"branch":"lane","sha":"abc"})"},
      {"git.push-branch", R"({"dir":"/r","branch":"b"})", "PushBranch(/r,b,)", "{}"},
      {"git.take-branch", R"({"dir":"~/r","branch":"b"})",
       "TakeBranch(" + home.Path() + "/r,b,refs/velna/in/b)", "{}"},
      {"git.init-checkout", R"({"origin":"h/o/r"})", "InitCheckout(h/o/r)", R"({"dir":"/c"})"},
      {"git.ensure-checkout", R"({"origin":"h/o/r","branch":"b"})", "EnsureCheckout(h/o/r,b)",
       R"({"dir":"/c/b"})"},
      {"files.list", R"({"dir":"~"})", "ListDir(~)",
       R"([{"name":"a","dir":true,"size":0,"mod_time":"0001-01-01T00:00:00Z"}])"},
      {"files.read", R"({"path":"/f","offset":3,"max":4})", "ReadFile(/f,3,4)",
       R"({"data":"YWJj","size":10})"},
      {"files.attach", R"({"id":"i","name":"n","offset":2,"data":"aGk="})", "Attach(i,n,2,hi)",
       R"({"dir":"/att/i/n"})"},
      {"threads.list", "", "Threads()", "[]"},  // a list, never null
      {"threads.start",
       R"({"id":"t","dir":"/d","agent":"fake","instructions":"brief","allowed":["Bash","Read"]})",
       "StartThread(t,/d,fake,brief,Bash+Read,none)",
       R"({"id":"t","dir":"/d","state":"idle","started":"0001-01-01T00:00:00Z"})"},
      {"threads.start", R"({"ID":"t2","Dir":"/e","MCP":true})", "StartThread(t2,/e,,,,tools)", "*"},
      {"threads.send", R"({"thread":"t","id":"m","text":"hi","origin":"o"})", "SendFrom(t,m,hi,o)",
       "{}"},
      {"threads.read", R"({"id":"t","dir":"/d","agent":"codex","session":"s"})",
       "ReadThreadOf(t,/d,codex,s)", "[]"},
      {"threads.page", R"({"thread":"t","id":"ignored"})", "PageThreadOf(t,,,,-1,0)",
       R"({"events":[{"kind":"user","id":"u1"}],"before":5})"},
      {"threads.page", R"({"thread":"t","before":0,"turns":3})", "PageThreadOf(t,,,,0,3)", "*"},
      {"threads.stop", "", "StopThread()", "error:-32000:no thread  on stub"},
      {"threads.stop", "null", "StopThread()", "error:-32000:no thread  on stub"},
      {"threads.stop", R"({"id":"a"})", "StopThread(a)", "{}"},
      {"threads.stop", R"({"id":"a","thread":"b"})", "StopThread(b)", "{}"},
      {"threads.interrupt", R"({"id":"a"})", "Interrupt(a)", "{}"},
      {"threads.answer",
       R"({"thread":"t","ask":"k","allow":true,"always":true,"why":"w","answers":{"q":"a"}})",
       "Answer(t,k,true,true,w,q=a)", "{}"},
      {"threads.set-mode", R"({"thread":"t","mode":"plan"})", "SetMode(t,plan)", "{}"},
      {"threads.set-model", R"({"thread":"t","id":"x","model":"opus"})", "SetModel(t,opus)", "{}"},
      {"threads.subscribe", R"({"id":"t"})", "SubscribeThread(t)", R"({"before":7})"},
      {"threads.unsubscribe", R"({"id":"t"})", "", "{}"},
      {"threads.unsubscribe", R"({"id":"never"})", "", "{}"},
      {"threads.get-transcript", R"({"id":"t","dir":"/d"})", "GetTranscript(t,/d)",
       R"({"data":"cmF3"})"},
      {"threads.put-transcript", R"({"id":"t","dir":"/d","data":"cmF3"})",
       "PutTranscript(t,/d,raw)", "{}"},
      {"terminals.list", "", "Terminals()", "[]"},
      {"terminals.open",
       R"({"command":["sh","-c"],"dir":"/d","env":["A=1"],"cols":80,"rows":24,"cell_width":8,"cell_height":16,"thread":"t"})",
       "OpenTerminal(sh+-c,/d,A=1,80,24,8,16,t)", R"({"id":"t1-00000000"})"},
      {"terminals.input", R"({"id":"x","data":"aGk="})", "TerminalInput(x,hi)", "{}"},
      {"terminals.resize", R"({"id":"x","cols":1,"rows":2,"cell_width":3,"cell_height":4})",
       "ResizeTerminal(x,1,2,3,4)", "{}"},
      {"terminals.subscribe", R"({"id":"x","thread":"ignored"})", "SubscribeTerminalView(x,-1)",
       "{}"},
      {"terminals.input", R"({"id":"x","data":"aGk="})", "view.Input(hi)", "{}"},
      {"terminals.resize", R"({"id":"x","cols":1,"rows":2})", "view.Resize(1,2,0,0)", "{}"},
      {"terminals.unsubscribe", R"({"id":"x"})", "cancel(x)", "{}"},
      {"terminals.input", R"({"id":"x","data":"aGk="})", "TerminalInput(x,hi)", "{}"},
      {"terminals.subscribe", R"({"id":"y","from":0})", "SubscribeTerminalView(y,0)", "{}"},
      {"terminals.close", R"({"id":"y"})", "cancel(y)", "{}"},
      {"app.threads.list", R"({"project":"p"})", R"(appClosed(app.threads.list,{"project":"p"}))",
       "\"closed\""},
      {"queue.list", "", "appClosed(queue.list,null)", "\"closed\""},
      {"nope", "", "", "error:-32601:no method nope"},
      {"app", "", "", "error:-32601:no method app"},
  };
  std::set<std::string> names;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.params);
    listChanged();  // the stub's list is read anew for each row
    n->take();
    std::string got = c.Call(r.method, r.params);
    if (r.result != "*") {
      EXPECT_EQ(got, r.result);
    }
    auto calls = n->take();
    if (!r.call.empty()) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front(), r.call);
    } else if (r.method != "node.info") {
      EXPECT_TRUE(calls.empty()) << calls.front();
    }
    if (r.method.find('.') != std::string::npos && !r.method.starts_with("app.") &&
        !r.method.starts_with("queue."))
      names.insert(r.method);
  }
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(n->appSession() != nullptr, true);
  EXPECT_EQ(n->live(), 0u);  // threads.unsubscribe let the one subscription go

  // Params as a list or a text are refused by every method that reads params.
  for (const auto& m : names) {
    if (kNoParams.count(m)) continue;
    for (std::string bad : {"[1]", "\"x\"", "3"}) {
      std::string got = c.Call(m, bad);
      EXPECT_TRUE(got.starts_with("error:-32602:")) << m << " " << bad << ": " << got;
    }
  }
  auto calls = n->take();
  EXPECT_TRUE(calls.empty()) << calls.front();
  EXPECT_EQ(c.Call("threads.page", R"({"before":"x"})").substr(0, 13), "error:-32602:");
}

TEST(Session, UnbuiltPartsSayTheyAreMissing) {
  auto n = Node::New("n");
  Client c(n);
  EXPECT_EQ(c.Call("threads.send", R"({"thread":"x"})"), "error:-32000:no thread x on n");
  EXPECT_EQ(c.Call("terminals.subscribe", R"({"id":"x"})"), "error:-32000:no terminal x on n");
  EXPECT_EQ(c.Call("terminals.list"), "[]");
  EXPECT_EQ(c.Call("mcp.changed"), "null");
}

TEST(Session, ClosedWhileReplaying) {
  auto n = std::make_shared<StubNode>();
  for (int i = 1; i <= 3; ++i) n->emit(note(i));
  Client c(n);
  // The replay of "t" finishes only once the connection's end has cancelled "other".
  base::Signal otherCancelled, replaying;
  EXPECT_EQ(c.Call("threads.subscribe", R"({"id":"other"})"), R"({"before":7})");
  {
    std::lock_guard lock(n->m);
    n->cancelled = [&](const std::string& t) {
      if (t == "other") otherCancelled.Set();
    };
    n->duringReplay = [&] {
      replaying.Set();
      otherCancelled.Wait();
    };
  }
  std::jthread subscriber([&] { c.Call("threads.subscribe", R"({"id":"t"})"); });
  ASSERT_TRUE(replaying.WaitFor(kWait));
  c.Hangup();
  subscriber = {};
  EXPECT_EQ(n->live(), 0u);
}

TEST(Session, AppRole) {
  auto n = std::make_shared<StubNode>();
  auto echo = [](const std::string& m, const json::Raw& p) -> base::Result<jsonrpc::Any> {
    if (m != "app.call") return std::unexpected(base::Error("unexpected " + m));
    if (base::Contains(p.text, "app.fail"))
      return std::unexpected(jsonrpc::Error{7, "the app says no"}.Err());
    return json::Raw{R"({"echo":)" + p.text + "}"};
  };
  auto app = std::make_unique<Client>(n, echo);
  Client other(n);
  EXPECT_EQ(other.Call("app.threads.list", R"({"x":1})"), "\"closed\"");
  EXPECT_EQ(app->Call("node.app"), "{}");
  EXPECT_EQ(other.Call("app.threads.list", R"({"x":1})"),
            R"({"echo":{"method":"app.threads.list","params":{"x":1}}})");
  EXPECT_EQ(other.Call("pool.machines"), R"({"echo":{"method":"pool.machines","params":null}})");
  EXPECT_EQ(other.Call("queue.fail", R"({"app.fail":1})"), "error:7:the app says no");
  n->take();
  // The app's own calls are answered by the node.
  EXPECT_EQ(app->Call("app.threads.list"), "\"closed\"");
  EXPECT_EQ(n->take(), std::vector<std::string>{"appClosed(app.threads.list,null)"});

  // A later app takes the role; the first one's end leaves it in place.
  auto second = std::make_unique<Client>(n, echo);
  EXPECT_EQ(second->Call("node.app"), "{}");
  app->Close();
  EXPECT_NE(n->appSession(), nullptr);
  EXPECT_EQ(other.Call("app.x"), R"({"echo":{"method":"app.x","params":null}})");
  second->Close();
  EXPECT_EQ(n->appSession(), nullptr);
  EXPECT_EQ(other.Call("app.x"), "\"closed\"");
}

// The threads of this process now.
int threadCount() {
  auto status = sys::ReadFile("/proc/self/status");
  if (!status) return -1;
  size_t at = status->find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status->c_str() + at + 8);
}

TEST(Session, APipeliningClientThatDoesNotReadHoldsBackOnlyItself) {
  constexpr int kRequests = 50000;
  auto n = std::make_shared<StubNode>();
  Client other(n);
  EXPECT_EQ(other.Call("node.ping"), "{}");
  // The poller's pool is counted apart: it grows with the turns that run at once, not with the
  // requests.
  auto others = [] { return threadCount() - sys::Poller::Get().Threads(); };
  const int before = others();
  std::atomic<int> most{0}, pool{0};
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), others());
      pool = std::max(pool.load(), sys::Poller::Get().Threads());
      std::this_thread::yield();
    }
  });

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  sys::Fd mine(fds[0]);
  std::jthread server([n, fd = fds[1]] { Serve(n, sys::Fd(fd)); });
  std::jthread writer([&] {
    std::string batch;
    for (int i = 1; i <= kRequests; ++i) {
      batch += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"nope"}})"
                           "\n",
                           i);
      if (i % 100 == 0) {
        EXPECT_FALSE(sys::WriteAll(mine.get(), batch));
        batch.clear();
      }
    }
  });
  struct hangup {  // also when the test fails, so that the writer ends
    int fd;
    ~hangup() { ::shutdown(fd, SHUT_RDWR); }
  } atEnd{mine.get()};
  // The other client is answered all along, by a task as well as inline.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(other.Call("node.ping"), "{}");
    EXPECT_EQ(other.Call("nope"), "error:-32601:no method nope");
  }
  // Then the first reads, and gets every answer once.
  sys::LineReader lines(mine.get());
  std::vector<bool> seen(kRequests + 1);
  int got = 0;
  for (; got < kRequests; ++got) {
    auto line = lines.Next();
    ASSERT_TRUE(line);
    jsonrpc::Message m;
    ASSERT_FALSE(json::Unmarshal(*line, m));
    ASSERT_TRUE(m.ID && *m.ID >= 1 && *m.ID <= kRequests && !seen[*m.ID]) << *line;
    seen[*m.ID] = true;
  }
  writer.join();
  sampling = false;
  sampler.join();
  // Its requests in flight, and a few threads of the session's own.
  EXPECT_LE(most, before + static_cast<int>(jsonrpc::kMaxInFlight) + 8);
  EXPECT_LE(pool, 64);
}

// The rule that keeps connections from waiting on each other: a reader never waits for a reply.
// A notification for the app goes on as a notification; a call waits in a task of its own.
TEST(Session, ForwardingNeverHoldsAReader) {
  auto n = std::make_shared<StubNode>();
  base::Signal release;
  std::atomic<int> notes{0}, calls{0};
  auto slowApp = [&](const std::string& m, const json::Raw& p) -> base::Result<jsonrpc::Any> {
    EXPECT_EQ(m, "app.call");
    if (jsonrpc::Notifying()) {
      EXPECT_EQ(p.text, R"({"method":"app.note","params":{"a":1}})");
      ++notes;
    } else {
      ++calls;
    }
    release.Wait();
    return json::Raw{"1"};
  };
  Client app(n, slowApp);
  EXPECT_EQ(app.Call("node.app"), "{}");
  Client other(n);
  other.Notify("app.note", R"({"a":1})");
  std::string forwarded;
  std::jthread call([&] { forwarded = other.Call("app.x"); });
  // Both wait on the app, and the connection they came on is answered all the same.
  EXPECT_EQ(other.Call("node.ping"), "{}");
  EXPECT_EQ(other.Call("node.load").substr(0, 1), "{");
  release.Set();
  call.join();
  EXPECT_EQ(forwarded, "1");
  // The notification reaches the app on a task of its own, perhaps after the call's answer.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       notes == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(calls, 1);

  // Two connections that take the app role in turn and pass calls and notifications to each
  // other at once, from inside their own answers.
  std::unique_ptr<Client> a, b;
  Client *selfA = nullptr, *selfB = nullptr;
  std::atomic<int> answered{0};
  auto bounce = [&answered](Client** self) {
    return [&answered, self](const std::string&, const json::Raw&) -> base::Result<jsonrpc::Any> {
      (*self)->Notify("app.back", "{}");
      ++answered;
      return json::Raw{"2"};
    };
  };
  a = std::make_unique<Client>(n, bounce(&selfA));
  b = std::make_unique<Client>(n, bounce(&selfB));
  selfA = a.get();
  selfB = b.get();
  std::vector<std::jthread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i] {
      Client* me = i % 2 ? b.get() : a.get();
      for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(me->Call("node.app"), "{}");
        me->Notify("app.there", "{}");
        std::string r = me->Call("app.y");
        EXPECT_TRUE(r == "2" || r == "\"closed\"") << r;
      }
    });
  }
  load.clear();
  EXPECT_EQ(a->Call("node.ping"), "{}");
  EXPECT_EQ(b->Call("node.ping"), "{}");
  EXPECT_GT(answered, 0);
  a->Close();
  b->Close();
}

TEST(Session, ToolHostForwards) {
  auto n = std::make_shared<StubNode>();
  std::mutex m;
  std::string forwarded;
  auto c = std::make_unique<Client>(
      n, [&](const std::string& method, const json::Raw& p) -> base::Result<jsonrpc::Any> {
        std::lock_guard lock(m);
        forwarded = method + " " + p.text;
        return json::Raw{R"({"status":200,"body":{"jsonrpc":"2.0","id":1,"result":{}}})"};
      });
  EXPECT_NE(c->Call("threads.start", R"({"id":"t","dir":"/","mcp":true})").substr(0, 5), "error");
  ASSERT_NE(n->tools, nullptr);
  auto reply = n->tools->Forward(base::Context(), "t",
                                 json::Raw{R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body.text, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  {
    std::lock_guard lock(m);
    EXPECT_EQ(
        forwarded,
        R"(mcp.forward {"thread":"t","body":{"jsonrpc":"2.0","id":1,"method":"tools/list"}})");
  }
  auto* s = dynamic_cast<ConnSession*>(n->tools.get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->ended().IsSet());
  c->Close();
  // Its descriptor is gone: nothing is written to it any more.
  EXPECT_TRUE(s->ended().IsSet());
  EXPECT_FALSE(n->tools->Forward(base::Context(), "t", json::Raw{"{}"}));
  s->notifyEvents("t", StubNode::runOf(std::make_shared<const model::Event>(note(1))));
  s->notifyOutput("x", "late");
}

// A replay waits for room in the queue rather than letting the client go.
TEST(Session, ReplayLongerThanTheBound) {
  ConnSession::SetMaxHeldForTest(4 << 10);
  auto n = std::make_shared<StubNode>();
  for (int i = 0; i < 1000; ++i) n->emit(note(i));
  Client c(n);
  EXPECT_EQ(c.Call("threads.subscribe", R"({"id":"t"})"), R"({"before":7})");
  auto notes = c.Notes(0);
  ASSERT_EQ(notes.size(), 1000u);
  EXPECT_NE(notes[999].find(R"("id":"e999")"), std::string::npos);
  EXPECT_FALSE(c.Served());
  ConnSession::SetMaxHeldForTest(0);
}

// The far end of a connection that asks for a thread's events and then reads nothing.
TEST(Session, ClientThatDoesNotRead) {
  constexpr size_t kBound = 2048;
  ConnSession::SetMaxHeldForTest(64 << 10);
  ConnSession::SetCutOffGraceForTest(std::chrono::minutes(5));
  auto n = std::make_shared<StubNode>();
  Client reader(n);
  EXPECT_EQ(reader.Call("threads.subscribe", R"({"id":"t"})"), R"({"before":7})");

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  sys::Fd stuck(fds[0]);
  base::Signal stuckServed;
  std::jthread server([n, fd = fds[1], &stuckServed] {
    Serve(n, sys::Fd(fd));
    stuckServed.Set();
  });
  ASSERT_FALSE(sys::WriteAll(
      stuck.get(), R"({"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{"id":"t"}})"
                   "\n"));
  ASSERT_TRUE(n->waitLive(2));

  // The agent goes on, the reading client gets every event, the stuck one is let go.
  const int total = static_cast<int>(kBound) + 2000;
  for (int i = 0; i < total; i += 200) {
    for (int j = i; j < i + 200; ++j) n->emit(note(j));
    ASSERT_EQ(reader.Notes(static_cast<size_t>(i + 200)).size(), static_cast<size_t>(i + 200));
  }
  // Once it reads, it gets what was written before the cut, then why, then the end.
  sys::LineReader lines(stuck.get());
  std::string last;
  for (auto line = lines.Next(); line; line = lines.Next()) last = *line;
  EXPECT_TRUE(cutOffLine(last)) << last;
  EXPECT_TRUE(stuckServed.WaitFor(kWait));
  EXPECT_EQ(n->live(), 1u);
  EXPECT_FALSE(reader.Served());
  ConnSession::SetMaxHeldForTest(0);
  ConnSession::SetCutOffGraceForTest({});
}

// A client that subscribes and reads nothing while the thread goes on: the replay stops at the
// connection's bound, the thread keeps the subscriber's place while its events go on, and once
// the connection has held more than its bound for longer than the grace the subscription goes
// and the client is told so and let go, rather than left open without its events.
TEST(Session, ASubscriberTheThreadLetsGoIsCutOff) {
  constexpr size_t kSubBound = 256;
  ConnSession::SetMaxHeldForTest(64 << 10);
  ConnSession::SetLagGraceForTest(100ms);
  ConnSession::SetCutOffGraceForTest(std::chrono::minutes(5));
  auto n = Node::New("n");
  auto t = threadOf(*n);
  // More than the socket holds, so that the replay waits.
  const std::string text(1024, 'x');
  constexpr int kLogged = 2000;
  for (int i = 0; i < kLogged; ++i)
    t->emit({.Kind = "note", .ID = std::to_string(i), .Text = text});

  rawClient stuck(n);
  stuck.subscribe();
  // The subscriber is in the thread's list once its replay is under way.
  for (auto deadline = std::chrono::steady_clock::now() + kWait;;) {
    {
      std::lock_guard lock(t->mu);
      if (!t->subs.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  for (size_t i = 0; i <= kSubBound; ++i)
    t->emit({.Kind = "note", .ID = "live" + std::to_string(i)});
  // Held past its bound for longer than the grace, the subscription is let go.
  for (auto deadline = std::chrono::steady_clock::now() + kWait;;) {
    {
      std::lock_guard lock(t->mu);
      if (t->subs.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }

  // What was written before the cut comes in order, then why, then the end. The answer to the
  // subscription, if it got out, goes its own way: before the reason or after it.
  auto answer = [](const std::string& line) {
    return line.starts_with(R"({"jsonrpc":"2.0","id":1,)");
  };
  std::string last;
  int events = 0;
  for (auto line = stuck.next(); line; line = stuck.next()) {
    if (answer(*line)) continue;
    if (line->starts_with(R"({"jsonrpc":"2.0","method":"threads.event")")) {
      ASSERT_NE(line->find(fmt::format(R"("id":"{}")", events)), std::string::npos) << events;
      ++events;
      continue;
    }
    last = *line;
    break;
  }
  EXPECT_LT(events, kLogged);
  EXPECT_TRUE(cutOffLine(last)) << last;
  auto after = stuck.next();
  if (after && answer(*after)) after = stuck.next();
  EXPECT_FALSE(after) << *after;
  EXPECT_TRUE(stuck.served.WaitFor(kWait));
  ConnSession::SetMaxHeldForTest(0);
  ConnSession::SetLagGraceForTest({});
  ConnSession::SetCutOffGraceForTest({});
}

// Two connections follow one thread, one reading as the events come, the other nothing until
// the end: the lines of each run of events both are sent are encoded once and held once between
// them, and each connection gets every event once, whole and in order, the replayed log first.
TEST(Session, TwoSessionsShareTheLinesTheyAreSent) {
  auto n = Node::New("n");
  auto t = threadOf(*n);
  // What the sessions were handed, seen by a subscriber of the thread that follows them.
  std::mutex m;
  std::vector<EventRunPtr> runs;
  // Small lines that fill shared blocks, and now and then one too large for a block.
  auto text = [](int i) { return std::string(i % 97 == 0 ? 3000 : i % 40, 'a' + i % 26); };
  auto want = [&](int i) {
    std::string x = text(i);
    return fmt::format(R"({{"thread":"t","event":{{"kind":"note","id":"e{}"{}}}}})", i,
                       x.empty() ? "" : fmt::format(R"(,"text":"{}")", x));
  };
  constexpr int kLogged = 100, kEvents = 6000;
  for (int i = 0; i < kLogged; ++i)
    t->emit({.Kind = "note", .ID = "e" + std::to_string(i), .Text = text(i)});

  TestClient fast(n);
  EXPECT_EQ(fast.Call("threads.subscribe", R"({"id":"t"})"), R"({"before":0})");
  rawClient slow(n);
  slow.subscribe();
  std::vector<std::string> slowGot;
  for (int i = 0; i < kLogged; ++i) slowGot.push_back(slow.next().value_or(""));
  EXPECT_EQ(slow.next().value_or(""), R"({"jsonrpc":"2.0","id":1,"result":{"before":0}})");

  auto cancel = n->SubscribeRuns("t", [&](const EventRunPtr& run) {
    std::lock_guard lock(m);
    runs.push_back(run);
  });
  ASSERT_TRUE(cancel);
  // Runs of 1 to 7 events, as an agent's records come together.
  for (int i = kLogged; i < kEvents;) {
    std::vector<thread::incoming> run;
    for (int k = 0; k <= i % 7 && i < kEvents; ++k, ++i)
      run.push_back({std::make_shared<const model::Event>(
          model::Event{.Kind = "note", .ID = "e" + std::to_string(i), .Text = text(i)})});
    t->emit(std::move(run), 0);
  }
  auto notes = fast.Notes(kEvents);
  ASSERT_EQ(notes.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(notes[i], "threads.event " + want(i)) << i;
  for (int i = kLogged; i < kEvents; ++i) slowGot.push_back(slow.next().value_or(""));
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(slowGot[i], R"({"jsonrpc":"2.0","method":"threads.event","params":)" + want(i) + "}")
        << i;
  (*cancel)();
  // Each live run was encoded once, as one stretch of lines that both sessions queued.
  std::lock_guard lock(m);
  int i = kLogged;
  for (const auto& run : runs) {
    if (run->events.front()->ID == "e0") continue;  // the replay, to this subscriber alone
    std::string lines;
    for (size_t k = 0; k < run->events.size(); ++k, ++i)
      lines += R"({"jsonrpc":"2.0","method":"threads.event","params":)" + want(i) + "}\n";
    std::lock_guard cached(run->linesMu);
    ASSERT_TRUE(run->lines) << i;
    EXPECT_EQ(run->lines->count, run->events.size());
    ASSERT_EQ(run->lines->bytes, lines) << i;
  }
  EXPECT_EQ(i, kEvents);
}

// Lines queued while a client reads nothing are kept together when small and shared when
// large; once it reads, every event comes whole and in order.
TEST(Session, EventsQueuedBehindAClientComeWholeAndInOrder) {
  auto n = std::make_shared<StubNode>();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  sys::Fd slow(fds[0]);
  std::jthread server([n, fd = fds[1]] { Serve(n, sys::Fd(fd)); });
  // Ends the connection before the server is joined, however the test ends.
  struct hangup {
    int fd;
    ~hangup() { ::shutdown(fd, SHUT_RDWR); }
  } atEnd{slow.get()};
  // A line that never comes fails the test rather than hang it.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(setsockopt(slow.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  sys::LineReader lines(slow.get());
  ASSERT_FALSE(sys::WriteAll(
      slow.get(), R"({"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{"id":"t"}})"
                  "\n"));
  EXPECT_EQ(lines.Next().value_or(""), R"({"jsonrpc":"2.0","id":1,"result":{"before":7}})");
  // Sizes around the small-line limit and the block of small lines, mostly small.
  auto size = [](int i) -> size_t {
    switch (i % 9) {
      case 3: return ConnSession::kSmallLine;
      case 6: return 3 * ConnSession::kSmallLine;
      case 8: return ConnSession::kLineChunk + 1;
      default: return static_cast<size_t>(i % 50);
    }
  };
  constexpr int kEvents = 4000;  // far more than the socket holds
  for (int i = 0; i < kEvents; ++i)
    n->emit(model::Event{.Kind = "note",
                         .ID = "e" + std::to_string(i),
                         .Text = std::string(size(i), static_cast<char>('a' + i % 26))});
  for (int i = 0; i < kEvents; ++i) {
    auto line = lines.Next();
    ASSERT_TRUE(line) << i;
    auto want = fmt::format(
        R"({{"jsonrpc":"2.0","method":"threads.event","params":{{"thread":"t","event":)"
        R"({{"kind":"note","id":"e{}"{}}}}}}})",
        i, size(i) ? fmt::format(R"(,"text":"{}")", std::string(size(i), 'a' + i % 26)) : "");
    ASSERT_EQ(*line, want) << i;
  }
}

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The threads of this process beside the poller's pool.
int others() { return countEntries("/proc/self/task") - sys::Poller::Get().Threads(); }
// The same once it holds still: the pool counts a thread a moment before it starts, and no
// longer a moment before an idle one ends.
int settledOthers() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int last = others();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = others();
    if (now == last || std::chrono::steady_clock::now() > deadline) return now;
    last = now;
  }
}
// The count once it is want, or after a generous while: threads that have done their work may
// take a moment to end on a loaded machine.
int othersComeTo(int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int now;
  while ((now = others()) != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return now;
}

// Many connections at once, each with its requests in flight together.
void hammer(const std::shared_ptr<Node>& n, int conns, int requests, int window) {
  std::vector<std::jthread> clients;
  std::atomic<int> failures{0};
  for (int k = 0; k < conns; ++k) {
    clients.emplace_back([&, n] {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ++failures, void();
      sys::Fd mine(fds[0]);
      std::jthread server([n, fd = fds[1]] { Serve(n, sys::Fd(fd)); });
      sys::LineReader lines(mine.get());
      std::set<int64_t> seen;
      for (int id = 1; id <= requests; id += window) {
        std::string batch;
        int last = std::min(requests, id + window - 1);
        for (int i = id; i <= last; ++i)
          batch += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})"
                               "\n",
                               i, i % 10 == 0 ? "nope" : "node.ping");
        if (sys::WriteAll(mine.get(), batch)) return ++failures, void();
        for (int i = id; i <= last; ++i) {
          auto line = lines.Next();
          if (!line) return ++failures, void();
          jsonrpc::Message m;
          if (json::Unmarshal(*line, m) || !m.ID || *m.ID < id || *m.ID > last ||
              !seen.insert(*m.ID).second || (*m.ID % 10 == 0) != m.Error.has_value())
            ++failures;
        }
      }
      if (static_cast<int>(seen.size()) != requests) ++failures;
      ::shutdown(mine.get(), SHUT_RDWR);
    });
  }
  clients.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Session, ManyConnectionsAtOnce) {
  auto n = Node::New("n");
  hammer(n, 1, 10, 5);  // the process's lasting threads (timers, loggers) start here
  // The poller's pool grows with the load and keeps its threads a while: they are not left over.
  int fds = countEntries("/proc/self/fd"), threads = settledOthers();
  hammer(n, 100, 1000, 4);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(othersComeTo(threads), threads);
  EXPECT_EQ(n->clients.load(), 0);
}

// An idle connection costs its socket and nothing else: no thread of its own, no descriptor.
TEST(Session, IdleConnectionsHoldNoThreadNorDescriptor) {
  constexpr int kConns = 300;
  auto n = Node::New("n");
  std::vector<sys::Fd> clients;
  struct count {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto served = std::make_shared<count>();
  auto connect = [&] {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clients.emplace_back(fds[0]);
    StartServing(n, sys::Fd(fds[1]), [served] {
      std::lock_guard lock(served->mu);
      ++served->n;
      served->cv.notify_all();
    });
    ASSERT_FALSE(sys::WriteAll(fds[0], R"({"jsonrpc":"2.0","id":1,"method":"node.ping"})"
                                       "\n"));
    sys::LineReader reply(fds[0]);
    EXPECT_EQ(reply.Next().value_or(""), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  };
  connect();  // the process's lasting threads start here
  const int threads = settledOthers(), fds = countEntries("/proc/self/fd");
  for (int i = 1; i < kConns; ++i) connect();
  EXPECT_EQ(othersComeTo(threads), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds + 2 * (kConns - 1));  // both ends of each pair
  EXPECT_LT(sys::Poller::Get().Threads(), 64);
  for (auto& c : clients) ::shutdown(c.get(), SHUT_RDWR);
  std::unique_lock lock(served->mu);
  EXPECT_TRUE(
      served->cv.wait_for(lock, std::chrono::seconds(10), [&] { return served->n == kConns; }));
  EXPECT_EQ(n->clients.load(), 0);
}

}  // namespace
}  // namespace velna::node

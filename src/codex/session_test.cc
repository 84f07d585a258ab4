// Whole Codex sessions through the agent host, served over a WebSocket, with the stand-in
// app-server playing Codex's side from a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/host.h"
#include "base/strings.h"
#include "codex/adapter.h"
#include "codex/test_env.h"
#include "codex/test_events.h"
#include "sys/files.h"
#include "testing/session_events.h"

namespace velna::codex {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

// Bounds the wait for the host's end, both in the teardown and in the failed-start test.
constexpr auto kDeadline = std::chrono::seconds(60);
// Path of the scripted app-server program, set at build time through this macro.
const std::string kStandin = VELNA_STANDIN_APPSERVER;

using Collector = testing::SessionEvents<describe>;

// A stand-in session: its script (with @DIR@ for the working folder) and the messages it read.
struct Served {
  // Replaces every @DIR@ in the script with the working folder, writes the script, and exports its
  // path and the log path in the environment. The environment is process-wide, so only one Served
  // can be live at a time.
  explicit Served(const std::string& script) {
    dir = env.Path() + "/work";
    log = env.Path() + "/log";
    EXPECT_FALSE(sys::MkdirAll(dir, 0700));
    std::string text = script;
    // 5 is the length of "@DIR@". Each search starts from the beginning again.
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
    std::string path = env.Path() + "/script";
    EXPECT_FALSE(sys::WriteFile(path, text, 0600));
    setenv("STANDIN_APPSERVER_SCRIPT", path.c_str(), 1);
    setenv("STANDIN_APPSERVER_LOG", log.c_str(), 1);
  }
  // Stops the host and waits for its end before unsubscribing and clearing the environment.
  ~Served() {
    if (h) {
      h->Stop();
      EXPECT_TRUE(h->Done().WaitFor(kDeadline));
    }
    if (cancel) cancel();
    unsetenv("STANDIN_APPSERVER_SCRIPT");
    unsetenv("STANDIN_APPSERVER_LOG");
  }
  void start(agent::Spec spec) {
    spec.Dir = dir;
    spec.Command = {kStandin};
    auto started = agent::Host::Start(std::make_shared<Adapter>(), "", spec);
    // A failed ASSERT here returns from start only. h stays null, so the destructor skips stopping
    // the host.
    ASSERT_TRUE(started) << started.error().Text();
    h = *started;
    cancel = h->Subscribe(1, c.Callback());
  }
  void input(agent::Input in) {
    auto err = h->Input(in);
    EXPECT_FALSE(err) << err.Text();
  }
  // The messages the stand-in read, in order.
  std::vector<json> received() {
    std::vector<json> out;
    // The log holds one JSON message per line. Empty lines are skipped, and a missing log reads as
    // no messages.
    for (const auto& line : base::Split(sys::ReadFile(log).value_or(""), "\n"))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& m : received())
      out.push_back(m.contains("method") ? m["method"].get<std::string>()
                                         : "reply " + m["id"].dump());
    return out;
  }
  // Returns the first message with that method, or null when there is none.
  json find(const std::string& method) {
    for (const auto& m : received())
      if (m.value("method", "") == method) return m;
    return nullptr;
  }
  // Looks only at messages without a method, which are the replies.
  json replyTo(int id) {
    for (const auto& m : received())
      if (!m.contains("method") && m["id"] == id) return m;
    return nullptr;
  }

  TestEnv env;
  std::string dir, log;
  Collector c;
  std::shared_ptr<agent::Host> h;
  std::function<void()> cancel;
};

// The opening exchange that most sessions here share: initialize, then a new thread "th" on gpt-5.
constexpr const char* kOpen = R"(expect initialize
reply {"userAgent":"codex/0.177.3"}
expect thread/start
reply {"thread":{"id":"th","model":"gpt-5","name":""},"model":"gpt-5"}
)";

// One turn that allows a command, denies a file edit with a note and answers a question. It checks
// both the events and what Codex received.
TEST(CodexSession, ATurnWithApprovalsAndAQuestion) {
  Served s(std::string(kOpen) + R"(expect turn/start
send {"method":"turn/started","params":{"threadId":"th","turn":{"id":"tu","items":[],"status":"inProgress"}}}
reply {"turn":{"id":"tu","items":[],"status":"inProgress"}}
send {"method":"item/started","params":{"threadId":"th","turnId":"tu","item":{"type":"userMessage","id":"u1","clientId":"m1","content":[{"type":"text","text":"run the tests"}]}}}
send {"method":"item/started","params":{"threadId":"th","turnId":"tu","item":{"type":"agentMessage","id":"a1","text":""}}}
send {"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"tu","itemId":"a1","delta":"On "}}
send {"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"tu","itemId":"a1","delta":"it."}}
send {"method":"item/completed","params":{"threadId":"th","turnId":"tu","item":{"type":"agentMessage","id":"a1","text":"On it."}}}
send {"method":"item/started","params":{"threadId":"th","turnId":"tu","item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'make test'","cwd":"@DIR@","status":"inProgress","commandActions":[]}}}
send {"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th","turnId":"tu","itemId":"c1","command":"/bin/bash -lc 'make test'","reason":"Run the tests"}}
await 0
send {"method":"serverRequest/resolved","params":{"threadId":"th","requestId":0}}
send {"method":"item/commandExecution/outputDelta","params":{"threadId":"th","turnId":"tu","itemId":"c1","delta":"ok\n"}}
send {"method":"item/completed","params":{"threadId":"th","turnId":"tu","item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'make test'","cwd":"@DIR@","status":"completed","exitCode":0,"aggregatedOutput":"ok\n"}}}
send {"method":"item/started","params":{"threadId":"th","turnId":"tu","item":{"type":"fileChange","id":"f1","status":"inProgress","changes":[{"path":"@DIR@/src/a.go","kind":{"type":"update","move_path":null},"diff":"@@ -1 +1 @@\n-a\n+b\n"}]}}}
send {"id":1,"method":"item/fileChange/requestApproval","params":{"threadId":"th","turnId":"tu","itemId":"f1","reason":null}}
await 1
expect turn/steer
reply {"turnId":"tu"}
send {"method":"item/completed","params":{"threadId":"th","turnId":"tu","item":{"type":"fileChange","id":"f1","status":"declined","changes":[{"path":"@DIR@/src/a.go","kind":{"type":"update","move_path":null},"diff":""}]}}}
send {"id":2,"method":"item/tool/requestUserInput","params":{"threadId":"th","turnId":"tu","itemId":"q1","questions":[{"id":"q_pick","header":"Pick","question":"Which one?","isOther":false,"options":[{"label":"A","description":""},{"label":"B","description":""}]}]}}
await 2
send {"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"tu","tokenUsage":{"total":{"totalTokens":120,"inputTokens":100,"cachedInputTokens":40,"outputTokens":20,"reasoningOutputTokens":0},"last":{"totalTokens":120,"inputTokens":100,"cachedInputTokens":40,"outputTokens":20,"reasoningOutputTokens":0},"modelContextWindow":272000}}}
send {"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","items":[],"status":"completed","error":null,"durationMs":1234}}}
)");
  s.start({.ID = "t1"});
  // Each wait paces the next input against the script's matching await.
  ASSERT_TRUE(s.c.WaitFor("started gpt-5 th"));
  s.input({.Kind = "send", .ID = "m1", .Text = "run the tests"});
  ASSERT_TRUE(s.c.WaitFor("ask codex-0 Run the tests?"));
  // "allow" on an item/... approval becomes the decision "accept" (checked below).
  s.input({.Kind = "answer", .Ask = "codex-0", .How = "allow"});
  ASSERT_TRUE(s.c.WaitFor("ask codex-1 Edit a.go?"));
  // The denial is sent as "decline". Because turn tu is known, the note also goes as a turn/steer.
  s.input({.Kind = "answer", .Ask = "codex-1", .How = "deny", .Note = "not that file"});
  ASSERT_TRUE(s.c.WaitFor("ask codex-2 A question for you"));
  // The answer is keyed by question text, and answer turns it into Codex's id q_pick.
  s.input({.Kind = "answer", .Ask = "codex-2", .How = "answer", .Answers = {{"Which one?", "B"}}});
  ASSERT_TRUE(s.c.WaitFor("turn tu done"));

  // "user m1" appears twice: once as sent and once when Codex echoes the userMessage item. The c1
  // and f1 blocks also appear twice, at started and at completed. The serverRequest/resolved for
  // request 0 adds nothing, because the ask was already answered.
  EXPECT_THAT(
      s.c.Described(),
      ElementsAre("started gpt-5 th", "user m1 run the tests", "turn working", "turn tu working",
                  "user m1 run the tests", "block a1 assistant streaming", "delta a1 On ",
                  "delta a1 it.", "block a1 assistant On it.", "block c1 tool make test",
                  "ask codex-0 Run the tests?", "ask_gone codex-0 allowed", "delta c1 output ok\n",
                  "block c1 tool make test", "result c1 done ok\n", "block f1 tool src/a.go",
                  "ask codex-1 Edit a.go?", "ask_gone codex-1 denied", "block f1 tool src/a.go",
                  "result f1 denied", "ask codex-2 A question for you", "ask_gone codex-2 answered",
                  "turn tu done"));
  EXPECT_EQ(s.replyTo(0)["result"], json({{"decision", "accept"}}));
  EXPECT_EQ(s.replyTo(1)["result"], json({{"decision", "decline"}}));
  EXPECT_EQ(s.replyTo(2)["result"], json::parse(R"({"answers":{"q_pick":{"answers":["B"]}}})"));
  json steer = s.find("turn/steer")["params"];
  EXPECT_EQ(steer["expectedTurnId"], "tu");
  EXPECT_EQ(steer["input"][0]["text"], "not that file");
  // The stand-in's session took no initialized notification and needed none.
  EXPECT_THAT(s.methods(), ElementsAre("initialize", "thread/start", "turn/start", "reply 0",
                                       "reply 1", "turn/steer", "reply 2"));
}

// A second send during a running turn goes as a turn/steer. It is first shown as waiting, then as
// sent when Codex echoes item u2.
TEST(CodexSession, ASteerDuringATurn) {
  Served s(std::string(kOpen) + R"(expect turn/start
send {"method":"turn/started","params":{"threadId":"th","turn":{"id":"tu","items":[],"status":"inProgress"}}}
reply {"turn":{"id":"tu","items":[],"status":"inProgress"}}
expect turn/steer
reply {"turnId":"tu"}
send {"method":"item/started","params":{"threadId":"th","turnId":"tu","item":{"type":"userMessage","id":"u2","clientId":"m2","content":[{"type":"text","text":"and the docs"}]}}}
send {"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","items":[],"status":"completed","durationMs":5}}}
)");
  s.start({.ID = "t1"});
  ASSERT_TRUE(s.c.WaitFor("started gpt-5 th"));
  s.input({.Kind = "send", .ID = "m1", .Text = "fix it"});
  ASSERT_TRUE(s.c.WaitFor("turn tu working"));
  s.input({.Kind = "send", .ID = "m2", .Text = "and the docs"});
  ASSERT_TRUE(s.c.WaitFor("turn tu done"));
  EXPECT_THAT(s.c.Described(), Contains("user m2 waiting and the docs"));
  EXPECT_THAT(s.c.Described(), Contains("user m2 and the docs"));
  json steer = s.find("turn/steer")["params"];
  EXPECT_EQ(steer["threadId"], "th");
  EXPECT_EQ(steer["expectedTurnId"], "tu");
  EXPECT_EQ(steer["clientUserMessageId"], "m2");
}

TEST(CodexSession, AnInterruptBeforeTheTurnIsKnown) {
  // The question holds the turn/start reply back until the interrupt has been given.
  Served s(std::string(kOpen) + R"(expect turn/start
send {"id":7,"method":"item/tool/requestUserInput","params":{"threadId":"th","turnId":"tu","itemId":"q","questions":[{"id":"q1","header":"","question":"Sure?","options":[]}]}}
await 7
reply {"turn":{"id":"tu","items":[],"status":"inProgress"}}
expect turn/interrupt
reply {}
send {"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","items":[],"status":"interrupted","durationMs":9}}}
)");
  s.start({.ID = "t1"});
  ASSERT_TRUE(s.c.WaitFor("started gpt-5 th"));
  s.input({.Kind = "send", .ID = "m1", .Text = "go"});
  ASSERT_TRUE(s.c.WaitFor("ask codex-7 A question for you"));
  // The turn id arrives only with the turn/start reply, which the script sends after await 7. So
  // turn/interrupt goes out after "reply 7", carrying turnId tu.
  s.input({.Kind = "interrupt"});
  s.input({.Kind = "answer", .Ask = "codex-7", .How = "answer", .Answers = {{"Sure?", "yes"}}});
  ASSERT_TRUE(s.c.WaitFor("turn tu interrupted"));
  EXPECT_THAT(s.methods(),
              ElementsAre("initialize", "thread/start", "turn/start", "reply 7", "turn/interrupt"));
  EXPECT_EQ(s.find("turn/interrupt")["params"], json({{"threadId", "th"}, {"turnId", "tu"}}));
}

// A resume that finds no thread is tried again after thread/list, then falls back to thread/start
// with a "fresh-t1" note.
TEST(CodexSession, AResumeThatFindsNoThreadStartsAfresh) {
  Served s(R"(expect initialize
reply {"userAgent":"codex/0.177.3"}
expect thread/resume
error -32600 no rollout found for thread id gone
expect thread/list
reply {"data":[],"nextCursor":null}
expect thread/resume
error -32600 no rollout found for thread id gone
expect thread/start
reply {"thread":{"id":"th2","model":"gpt-5"},"model":""}
)");
  // Session names the thread to resume.
  s.start({.ID = "t1", .Session = "gone", .Resume = true});
  ASSERT_TRUE(s.c.WaitFor("started gpt-5 th2"));
  EXPECT_THAT(s.c.Described(),
              ElementsAre("note fresh-t1 Codex had no saved session for this thread, so it starts "
                          "afresh: it won't remember what's above.",
                          "started gpt-5 th2"));
  EXPECT_THAT(s.methods(), ElementsAre("initialize", "thread/resume", "thread/list",
                                       "thread/resume", "thread/start"));
}

// A thread/start error ends the session: the host keeps exactly one "exited" record, and its
// socket file is removed.
TEST(CodexSession, AThreadThatCannotStartEndsTheSession) {
  Served s(R"(expect initialize
reply {"userAgent":"codex/0.177.3"}
expect thread/start
error 1 not signed in
)");
  s.start({.ID = "t1"});
  // The program is stopped and the host's own end is the one "exited" record, with the reason.
  ASSERT_TRUE(s.h->Done().WaitFor(kDeadline));
  EXPECT_THAT(s.c.Described(), ElementsAre("exited Codex couldn't start a thread: not signed in"));
  auto recs = s.h->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->Event.Kind, "exited");
  // The socket path for session id t1 must no longer exist once the host is done.
  EXPECT_FALSE(sys::Exists(agent::SocketPath("t1")));
}

}  // namespace
}  // namespace velna::codex

// Whole sessions through the agent host, with the stand-in agent playing Tandril's side of the
// Agent Client Protocol, and history read by letting it replay a saved session.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/host.h"
#include "base/base64.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"
#include "tandril/adapter.h"
#include "tandril/test_env.h"
#include "tandril/test_events.h"
#include "testing/session_events.h"

namespace velna::tandril {
namespace {

using ::testing::ElementsAre;

// Upper bound on waiting for the host to finish after Stop.
constexpr auto kDeadline = std::chrono::seconds(60);

using Collector = testing::SessionEvents<describe>;

// The methods of the lines the stand-in read, in order, and those lines by method.
struct Received {
  // One entry per JSON line: the request or notification method, or "reply" plus the outcome the
  // host sent back.
  std::vector<std::string> methods;
  // The parsed lines, indexed in the same order as methods.
  std::vector<nlohmann::json> lines;
};
Received received(const std::string& log) {
  Received r;
  // A missing log reads as empty, which yields no lines rather than an error.
  for (const auto& line : base::Split(sys::ReadFile(log).value_or(""), "\n")) {
    if (!line.starts_with("{")) continue;
    auto j = nlohmann::json::parse(line);
    r.lines.push_back(j);
    // A line with "result" is the host answering one of the agent's requests, such as a permission
    // ask. Its outcome is dumped as JSON, so the expected strings below carry quoted keys.
    if (j.contains("method"))
      r.methods.push_back(j["method"]);
    else
      r.methods.push_back(j.contains("result") ? "reply " + j["result"]["outcome"].dump() : "?");
  }
  return r;
}

std::string writeScript(const std::string& dir, const std::string& text) {
  std::string path = dir + "/script";
  // WriteFile returns an error value, so false means the write worked.
  EXPECT_FALSE(sys::WriteFile(path, text, 0600));
  return path;
}

// One session with two turns: the first has thinking, a streamed reply, an info note, an allowed
// edit, a denied command and a failed command; the second is interrupted while an ask is open.
TEST(TandrilSession, ThroughTheHost) {
  TestEnv env;
  std::string dir = env.Path() + "/work", log = env.Path() + "/log";
  ASSERT_FALSE(sys::MkdirAll(dir, 0700));
  // These bytes come back base64-encoded in the prompt's image block, checked against the wire log
  // at the end.
  ASSERT_FALSE(sys::WriteFile(dir + "/cat.png", "cat pixels", 0600));
  // Lines beginning with "?ok" or "?no" run only after the matching answer. The expected events
  // show "result e1 done" after allow and a denied x1 after deny. The chunk with no messageId
  // becomes the note "S1:info1", and the second prompt's "not reached" chunk never shows up.
  std::string script =
      writeScript(env.Path(), fmt::format(R"(log {log}
models m1 m1 gpt-5
modes https://t/modes#agent https://t/modes#agent https://t/modes#plan
session S1
prompt
update {{"sessionUpdate":"agent_thought_chunk","messageId":"r1","content":{{"type":"text","text":"Looking"}}}}
update {{"sessionUpdate":"agent_message_chunk","messageId":"r1","content":{{"type":"text","text":"It is"}}}}
update {{"sessionUpdate":"agent_message_chunk","messageId":"r1","content":{{"type":"text","text":" a cat."}}}}
update {{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"Info: Using 1 image"}}}}
update {{"sessionUpdate":"tool_call","toolCallId":"e1","title":"Editing {dir}/a.txt","kind":"edit","status":"pending","locations":[{{"path":"{dir}/a.txt"}}]}}
ask {{"toolCall":{{"toolCallId":"e1","title":"Edit a.txt","kind":"edit","rawInput":{{"path":"{dir}/a.txt"}}}},"options":[{{"optionId":"ok","name":"Allow","kind":"allow_once"}},{{"optionId":"no","name":"Reject","kind":"reject_once"}}]}}
?ok update {{"sessionUpdate":"tool_call_update","toolCallId":"e1","status":"completed","content":[{{"type":"diff","path":"{dir}/a.txt","oldText":"a","newText":"b"}}]}}
update {{"sessionUpdate":"tool_call","toolCallId":"x1","title":"Remove build","kind":"execute","status":"pending","rawInput":{{"command":"rm -rf build"}}}}
ask {{"toolCall":{{"toolCallId":"x1","title":"Remove build?","kind":"execute","rawInput":{{"command":"rm -rf build"}}}},"options":[{{"optionId":"ok","kind":"allow_once"}},{{"optionId":"no","kind":"reject_once"}}]}}
?no update {{"sessionUpdate":"tool_call_update","toolCallId":"x1","status":"failed","rawOutput":{{"code":"rejected","message":"User refused"}}}}
update {{"sessionUpdate":"tool_call","toolCallId":"x2","title":"Run make","kind":"execute","status":"completed","rawInput":{{"command":"make"}},"content":[{{"type":"content","content":{{"type":"text","text":"boom\n<shellId: 2 completed with exit code 3>"}}}}]}}
update {{"sessionUpdate":"usage_update","used":1200,"size":100000}}
stop end_turn {{"inputTokens":30,"outputTokens":7}}
prompt
ask {{"toolCall":{{"toolCallId":"e2","title":"Edit b.txt","kind":"edit"}},"options":[{{"optionId":"ok","kind":"allow_once"}}]}}
update {{"sessionUpdate":"agent_message_chunk","messageId":"r2","content":{{"type":"text","text":"not reached"}}}}
)",
                                          fmt::arg("log", log), fmt::arg("dir", dir)));
  // Model and Mode appear in the "started gpt-5 plan S1" event. The MCP config's headers object
  // must reach session/new as a name/value list (checked on r.lines[1]).
  agent::Spec spec{
      .ID = "t1",
      .Dir = dir,
      .Model = "gpt-5",
      .Mode = "plan",
      .MCP = std::make_shared<agent::MCP>(agent::MCP{
          .Name = "velna",
          .Config =
              R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer tok"},"type":"http","url":"http://127.0.0.1:7/mcp/t1"}}})"}),
      .Command = {kStandin, script}};
  auto started = agent::Host::Start(std::make_shared<Adapter>(), "", spec);
  ASSERT_TRUE(started) << started.error().Text();
  auto h = *started;
  Collector c;
  auto cancel = h->Subscribe(1, c.Callback());

  // Sent before the session is up: it goes after the set-up.
  ASSERT_FALSE(h->Input(
      {.Kind = "send", .ID = "m1", .Text = "what is this?", .Pictures = {dir + "/cat.png"}}));
  // Ask IDs count up from 0 across the whole session, not per turn, giving tandril-0, tandril-1
  // and then tandril-2 in the second turn.
  ASSERT_TRUE(c.WaitFor("ask tandril-0 Edit a.txt?"));
  // "allow" goes to the agent as the option with kind allow_once ("ok"), as the wire check shows.
  ASSERT_FALSE(h->Input({.Kind = "answer", .Ask = "tandril-0", .How = "allow"}));
  ASSERT_TRUE(c.WaitFor("ask tandril-1 Remove build?"));
  // "deny" picks the reject_once option ("no"), which makes the script report x1 as failed with
  // code "rejected".
  ASSERT_FALSE(h->Input({.Kind = "answer", .Ask = "tandril-1", .How = "deny"}));
  ASSERT_TRUE(c.WaitFor("turn m1 done"));
  ASSERT_FALSE(h->Input({.Kind = "send", .ID = "m2", .Text = "again"}));
  ASSERT_TRUE(c.WaitFor("ask tandril-2 Edit b.txt?"));
  // The agent waits for the open ask even once cancelled: the interrupt must answer it.
  ASSERT_FALSE(h->Input({.Kind = "interrupt"}));
  // The ask is withdrawn and answered with outcome "cancelled" after session/cancel, and only then
  // does the turn end as interrupted.
  ASSERT_TRUE(c.WaitFor("turn m2 interrupted"));
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  // Unsubscribe only after Done, so the final "exited" event is collected.
  cancel();

  // The session may come up before or after the first send is taken; either way the prompt
  // goes after the set-up (the agent's log below shows the order of the wire).
  auto events = c.Events();
  // The "started" event's position depends on timing, so it is found, checked and removed before
  // comparing the rest in order.
  std::vector<std::string> lines = describeAll(events);
  auto up = std::find(lines.begin(), lines.end(), "started gpt-5 plan S1");
  ASSERT_NE(up, lines.end());
  lines.erase(up);
  // These lines show the codec's rules. The second chunk with the same messageId is a delta.
  // "Info:" is stripped from the note. The edit's title is shortened to a path relative to Dir. A
  // rejected failure becomes "denied" with the agent's message. The shell trailer gives exit=3 and
  // is cut from "boom". The expected ask titles show a "?" only where the agent's title had none.
  EXPECT_THAT(
      lines,
      ElementsAre("user m1 what is this? images=1 turn=m1", "turn m1 working",
                  "block think-r1 thinking Looking turn=m1", "block r1 assistant It is turn=m1",
                  "delta r1  a cat.", "note S1:info1 Using 1 image turn=m1",
                  "block e1 tool Editing a.txt turn=m1", "ask tandril-0 Edit a.txt?",
                  "ask_gone tandril-0 allowed", "result e1 done",
                  "block x1 tool Remove build turn=m1", "ask tandril-1 Remove build?",
                  "ask_gone tandril-1 denied", "result x1 denied User refused",
                  "block x2 tool Run make turn=m1", "result x2 failed exit=3 boom", "turn m1 done",
                  "user m2 again turn=m2", "turn m2 working", "ask tandril-2 Edit b.txt?",
                  "ask_gone tandril-2 withdrawn", "turn m2 interrupted", "exited"));
  for (const auto& ev : events) {
    // The diff's newText ends up as the single hunk's New.
    if (ev.Kind == "result" && ev.ID == "e1") {
      ASSERT_EQ(ev.Edits.size(), 1u);
      EXPECT_EQ(ev.Edits[0].Hunks.at(0).New, "b");
    }
    // Usage combines the stop line's token counts (30 in, 7 out) with the last usage_update's
    // used/size as Context/Window.
    if (ev.Kind == "turn" && ev.Turn == "m1" && ev.TurnEnd) {
      ASSERT_TRUE(ev.TurnEnd->Usage);
      EXPECT_EQ(json::Marshal(*ev.TurnEnd->Usage).value(),
                R"({"In":30,"Out":7,"CacheRead":0,"CacheWrite":0,"Context":1200,"Window":100000})");
    }
  }

  // What the agent was given, in order: the set-up before the first prompt, the answers, and
  // the cancel with the open ask answered.
  Received r = received(log);
  // The host sends set_model and set_mode before the first prompt, even though the first send was
  // queued earlier. Each answer follows the prompt it belongs to.
  EXPECT_THAT(r.methods,
              ElementsAre("initialize", "session/new", "session/set_model", "session/set_mode",
                          "session/prompt", R"(reply {"optionId":"ok","outcome":"selected"})",
                          R"(reply {"optionId":"no","outcome":"selected"})", "session/prompt",
                          "session/cancel", R"(reply {"outcome":"cancelled"})"));
  // lines[1] is session/new. The headers map in the MCP config is rewritten as an array of {name,
  // value} objects.
  EXPECT_EQ(
      r.lines[1]["params"]["mcpServers"].dump(),
      R"([{"headers":[{"name":"Authorization","value":"Bearer tok"}],"name":"velna","type":"http","url":"http://127.0.0.1:7/mcp/t1"}])");
  // lines[4] is the first session/prompt: a text block, then an image block whose type comes from
  // the ".png" extension.
  EXPECT_EQ(
      r.lines[4]["params"]["prompt"].dump(),
      fmt::format(
          R"([{{"text":"what is this?","type":"text"}},{{"data":"{}","mimeType":"image/png","type":"image"}}])",
          base::Base64Encode("cat pixels")));
  // lines[5] is the reply to the agent's first ask; its id being 0 shows the agent numbers its own
  // requests from zero.
  EXPECT_EQ(r.lines[5]["id"], 0);  // the agent's first request
}

// Resume tries session/load first. "old" is saved in the script and replays its history, while
// "gone" fails the load, so a new session is made with a note.
TEST(TandrilSession, ResumeLoadsTheSavedSession) {
  TestEnv env;
  std::string dir = env.Path() + "/work", log = env.Path() + "/log";
  ASSERT_FALSE(sys::MkdirAll(dir, 0700));
  std::string script = writeScript(env.Path(), fmt::format(R"(log {}
saved old
replay {{"sessionUpdate":"user_message_chunk","content":{{"type":"text","text":"Earlier"}}}}
replay {{"sessionUpdate":"agent_message_chunk","messageId":"a1","content":{{"type":"text","text":"Answer"}}}}
prompt
update {{"sessionUpdate":"agent_message_chunk","messageId":"a2","content":{{"type":"text","text":"Again"}}}}
)",
                                                           log));
  // One script serves both passes; only Session differs.
  for (std::string session : {"old", "gone"}) {
    SCOPED_TRACE(session);
    // Each pass starts with an empty log so received() sees only its own wire traffic.
    std::filesystem::remove(log);
    agent::Spec spec{
        .ID = "t1", .Session = session, .Dir = dir, .Resume = true, .Command = {kStandin, script}};
    auto h = agent::Host::Start(std::make_shared<Adapter>(), "", spec).value();
    Collector c;
    auto cancel = h->Subscribe(1, c.Callback());
    ASSERT_TRUE(c.WaitFor(session == "old" ? "started old" : "started sess-1"));
    ASSERT_FALSE(h->Input({.Kind = "send", .ID = "m1", .Text = "go on"}));
    ASSERT_TRUE(c.WaitFor("turn m1 done"));
    h->Stop();
    ASSERT_TRUE(h->Done().WaitFor(kDeadline));
    cancel();
    if (session == "old") {
      // Replayed history arrives before "started". The replayed user chunk opens turn "old:u1",
      // and the agent chunk is tagged with it.
      EXPECT_THAT(
          describeAll(c.Events()),
          ElementsAre("user old:u1 Earlier turn=old:u1", "block a1 assistant Answer turn=old:u1",
                      "started old", "user m1 go on turn=m1", "turn m1 working",
                      "block a2 assistant Again turn=m1", "turn m1 done", "exited"));
      // Loading needs no session/new, and no model or mode is set because the spec names neither.
      EXPECT_THAT(received(log).methods,
                  ElementsAre("initialize", "session/load", "session/prompt"));
    } else {
      // The note's ID is built from the thread ID, and it is the first event, ahead of "started".
      EXPECT_THAT(describeAll(c.Events()),
                  ElementsAre("note fresh-t1 Tandril had no saved session for this thread, so it "
                              "starts afresh: it won't remember what's above.",
                              "started sess-1", "user m1 go on turn=m1", "turn m1 working",
                              "block a2 assistant Again turn=m1", "turn m1 done", "exited"));
      // The failed load is followed by session/new on the same connection.
      EXPECT_THAT(received(log).methods,
                  ElementsAre("initialize", "session/load", "session/new", "session/prompt"));
    }
  }
}

// If session/new fails, the host ends with the agent's error message instead of a started event.
TEST(TandrilSession, FailedSetUps) {
  TestEnv env;
  std::string dir = env.Path() + "/work";
  ASSERT_FALSE(sys::MkdirAll(dir, 0700));
  std::string script = writeScript(env.Path(), "new-error out of seats\n");
  auto h = agent::Host::Start(std::make_shared<Adapter>(), "",
                              {.ID = "t1", .Dir = dir, .Command = {kStandin, script}})
               .value();
  Collector c;
  auto cancel = h->Subscribe(1, c.Callback());
  ASSERT_TRUE(c.WaitFor("exited Tandril couldn't start a session: out of seats"));
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  cancel();
}

TEST(TandrilSession, StandinRefusesASessionBeforeInitializeIsAnswered) {
  // The check the set-up order rests on: requests pipelined behind initialize are refused.
  TestEnv env;
  std::string script = writeScript(env.Path(), "hold 200\n");
  auto p = sys::Process::Start(sys::Cmd{.Args = {kStandin, script},
                                        .In = sys::Stdio::Piped(),
                                        .Out = sys::Stdio::Piped()})
               .value();
  // Both requests go in one write so the second is pipelined behind the first.
  ASSERT_FALSE(sys::WriteAll(
      p->Stdin().get(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})"
      "\n"));
  sys::LineReader reader(p->Stdout().get());
  auto first = nlohmann::json::parse(reader.Next().value());
  auto second = nlohmann::json::parse(reader.Next().value());
  // The refusal of request 2 arrives before the answer to request 1.
  EXPECT_EQ(first["id"], 2);
  // -32600 is JSON-RPC's invalid-request code.
  EXPECT_EQ(first["error"]["code"], -32600);
  EXPECT_EQ(first["error"]["message"], "ACP connection must be initialized before 'session/new'");
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["result"]["protocolVersion"], 1);
  p->Stdin().Close();
  EXPECT_TRUE(p->Wait().ok());
}

// History starts the agent itself, so the script is given by environment variable, not by command
// line.
TEST(TandrilHistory, ReplaysTheSavedSession) {
  TestEnv env;
  std::string dir = env.Path() + "/work", log = env.Path() + "/log";
  ASSERT_FALSE(sys::MkdirAll(dir, 0700));
  setenv("STANDIN_TANDRIL_SCRIPT",
         writeScript(env.Path(), fmt::format(R"(log {}
saved s9
replay {{"sessionUpdate":"session_info_update","title":"Tidy up"}}
replay {{"sessionUpdate":"available_commands_update","availableCommands":[{{"name":"init","description":"Set up"}}]}}
replay {{"sessionUpdate":"user_message_chunk","content":{{"type":"text","text":"Tidy the repo"}}}}
replay {{"sessionUpdate":"tool_call","toolCallId":"c1","title":"List","kind":"execute","status":"completed","rawInput":{{"command":"ls"}},"content":[{{"type":"content","content":{{"type":"text","text":"a b"}}}}]}}
replay {{"sessionUpdate":"agent_message_chunk","messageId":"a1","content":{{"type":"text","text":"Done"}}}}
)",
                                             log))
             .c_str(),
         1);
  // Restored to kHistoryLimit at the end, because the limit is global to the process.
  SetHistoryLimitForTest(std::chrono::minutes(10));  // every end below is one it knows of
  Adapter a;
  // If a real tandril is on the machine, the check below that none is found cannot hold.
  if (!Binary().empty()) GTEST_SKIP() << "tandril is installed on this machine";
  // Before Install the PATH holds no tandril, so History fails with errNoTandril.
  EXPECT_TRUE(
      base::Is(a.History({.ID = "t1", .Session = "s9", .Dir = dir}, 0, 0).error(), errNoTandril));
  env.Install();

  // Both 0 arguments are passed unchanged to each History call here; the page starts at 0.
  auto page = a.History({.ID = "t1", .Session = "s9", .Dir = dir}, 0, 0);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Start, 0);
  // Only entries remain: the replayed title and command list produce no event on the page, and a
  // finished tool call gives both a block and a result.
  EXPECT_THAT(describeAll(page->Events),
              ElementsAre("user s9:u1 Tidy the repo turn=s9:u1", "block c1 tool List turn=s9:u1",
                          "result c1 done a b", "block a1 assistant Done turn=s9:u1"));
  Received r = received(log);
  EXPECT_THAT(r.methods, ElementsAre("initialize", "session/load"));
  // The session asked for is the one sent to session/load.
  EXPECT_EQ(r.lines[1]["params"]["sessionId"], "s9");

  // A session it can't load ends the call at once.
  auto missing = a.History({.ID = "t1", .Session = "nope", .Dir = dir}, 0, 0);
  EXPECT_EQ(missing.error().Text(), "tandril didn't load the session");
  // With no Session at all, the error is ErrNotExist.
  EXPECT_TRUE(base::Is(base::ErrOf(a.History({.ID = "t1", .Dir = dir}, 0, 0)), base::ErrNotExist));
  // A program that ends without answering.
  EXPECT_EQ(a.History({.ID = "t1", .Session = "s9", .Dir = dir, .Command = {"/bin/true"}}, 0, 0)
                .error()
                .Text(),
            "tandril didn't load the session");
  // Puts back the default for later tests.
  SetHistoryLimitForTest(kHistoryLimit);
}

// A program that never replies is stopped by the history limit. Here that is 200ms against a 600s
// sleep, and the result is the same load error.
TEST(TandrilHistory, DeadlineEndsASilentProgram) {
  TestEnv env;
  SetHistoryLimitForTest(std::chrono::milliseconds(200));
  Adapter a;
  auto page = a.History(
      {.ID = "t1", .Session = "s9", .Dir = env.Path(), .Command = {"/bin/sleep", "600"}}, 0, 0);
  EXPECT_EQ(page.error().Text(), "tandril didn't load the session");
  SetHistoryLimitForTest(kHistoryLimit);
}

}  // namespace
}  // namespace velna::tandril

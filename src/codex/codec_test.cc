/*
 * Tests the codec that turns agent inputs into JSON-RPC request lines for a thread-and-turn
 * server, and turns that server's replies, notifications and requests into agent events. The
 * Session fixture builds the codec through Adapter, feeds it lines with parse and inputs with
 * encode, and reaches into the concrete codex::codec to check its state (thread, waiting, working,
 * turn, items, parts, streaming). Request ids are counted per session: initialize is 1 and the
 * thread start or resume is 2, so the first turn request is 3, and the tests answer or refuse by
 * those numbers. Outgoing lines are compared as exact strings, so their key order (sorted, as
 * nlohmann::json objects keep it) and which fields are present both matter.
 */
#include "codex/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/adapter.h"
#include "codex/test_events.h"

namespace velna::codex {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A codec fed lines directly, as the host would.
struct Session {
  // The default spec gives ID "t1" and Dir "/w". c is declared before codec, so it is built first
  // and the static_cast can dereference it. That cast assumes Adapter().Codec returns a
  // codex::codec. Moving a Session keeps codec valid, because it refers to the heap object and not
  // to c.
  explicit Session(agent::Spec spec = {.ID = "t1", .Dir = "/w"})
      : c(Adapter().Codec(spec)), codec(*static_cast<codex::codec*>(c.get())) {}

  std::vector<std::string> open() { return c->Open(); }
  agent::Parsed parse(const std::string& line) { return c->Parse(line); }
  // Encode is expected to succeed here: a failure records a test failure with its error text and
  // returns an empty Encoded, so the test goes on. Inputs meant to fail call c->Encode directly
  // instead.
  agent::Encoded encode(agent::Input in) {
    auto r = c->Encode(in);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(agent::Encoded{});
  }
  agent::Encoded send(const std::string& id, const std::string& text) {
    return encode({.Kind = "send", .ID = id, .Text = text});
  }
  // Opens the session and answers the thread request with thread "th".
  void ready() {
    open();
    // Id 2 is the thread request sent by open(). Its reply is what sets codec.thread; p is not
    // needed.
    auto p = parse(R"({"id":2,"result":{"thread":{"id":"th","model":"gpt-5"}}})");
    ASSERT_EQ(codec.thread, "th");
  }
  // The reply to the codec's request with that id.
  agent::Parsed answer(int64_t id, const std::string& result) {
    // result is pasted in as raw JSON text, with no escaping, so it must already be valid JSON.
    return parse(R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + "}");
  }
  agent::Parsed refuse(int64_t id, const std::string& message) {
    // The message goes unescaped into a JSON string, so it must hold no quotes or backslashes. The
    // error code is always -1.
    return parse(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-1,"message":")" + message +
                 R"("}})");
  }

  std::unique_ptr<agent::Codec> c;
  codex::codec& codec;
};

// What a line asks for: its method and id.
std::string method(const std::string& line) {
  // j["id"] on a non-const json adds a null when the key is absent; that is not a number, so the
  // result falls back to "-".
  auto j = json::parse(line);
  // For example, a turn/start request with id 3 gives "turn/start 3". A reply has no method, so a
  // reply to string id "q" gives " -".
  return j.value("method", "") + " " + (j["id"].is_number() ? j["id"].dump() : "-");
}
std::vector<std::string> methods(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(method(l));
  return out;
}

TEST(CodexCodec, OpenStartsOrResumesAThread) {
  Session s({.ID = "t1",
             .Session = "old",
             .Dir = "/w",
             .Model = "gpt-5",
             .Mode = "acceptEdits",
             .Instructions = "be nice"});
  // The acceptEdits mode maps to approvalPolicy "on-request" with sandbox "workspace-write".
  // Resume is set but ignored here, because the expected second line is a thread/start.
  EXPECT_THAT(
      s.open(),
      ElementsAre(
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"velna","title":"Velna","version":"1"}}})",
          R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"on-request","cwd":"/w","developerInstructions":"be nice","model":"gpt-5","sandbox":"workspace-write"}})"));

  Session resume({.ID = "t1",
                  .Session = "old",
                  .Dir = "/w",
                  .Model = "opus",
                  .Mode = "bypassPermissions",
                  .Resume = true,
                  .Instructions = "be nice"});
  // With Resume set, the thread/resume carries the old session as threadId. It leaves out model
  // and developerInstructions, and bypassPermissions maps to "never" with "danger-full-access".
  EXPECT_EQ(
      resume.open()[1],
      R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"approvalPolicy":"never","cwd":"/w","sandbox":"danger-full-access","threadId":"old"}})");

  // Resume without a stored session has nothing to resume, so the second request is a fresh
  // thread/start.
  Session noSession({.ID = "t1", .Dir = "/w", .Resume = true});
  EXPECT_EQ(method(noSession.open()[1]), "thread/start 2");
}

TEST(CodexCodec, ThreadReplyStartsTheSession) {
  Session s({.ID = "t1", .Dir = "/w", .Mode = "plan"});
  s.open();
  auto p =
      s.parse(R"({"id":2,"result":{"thread":{"id":"th","model":"gpt-5","name":""},"model":""}})");
  // An empty top-level model falls back to the thread's model, and an empty name gives no title
  // event. The mode appears in the started event only when the spec sets one.
  EXPECT_THAT(EventJSONs(p.Events),
              ElementsAre(R"({"kind":"started","model":"gpt-5","mode":"plan","session":"th"})"));
  EXPECT_THAT(p.Lines, IsEmpty());

  Session named;
  named.open();
  p = named.parse(
      R"({"id":2,"result":{"thread":{"id":"th","model":"a","name":"Fix it"},"model":"b"}})");
  // When both are present, the top-level model ("b") wins over the thread's ("a"). A non-empty
  // name adds a title event after started.
  EXPECT_THAT(EventJSONs(p.Events), ElementsAre(R"({"kind":"started","model":"b","session":"th"})",
                                                R"({"kind":"title","text":"Fix it"})"));

  // A resumed thread shows its stored turns first.
  Session resumed({.ID = "t1", .Session = "th", .Dir = "/w", .Resume = true});
  resumed.open();
  p = resumed.parse(R"({"id":2,"result":{"thread":{"id":"th","turns":[{"id":"t0",
      "status":"completed","items":[{"type":"agentMessage","id":"a","text":"before"}]}]}}})");
  // Stored turns are replayed as blocks tagged with their turn, each followed by a turn end, and
  // all of them come before the started event.
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"a","kind":"assistant","text":"before","turn":"t0"}})",
          R"({"kind":"turn","turn":"t0","turn_end":{"id":"t0","outcome":"done"}})",
          R"({"kind":"started","session":"th"})"));
}

TEST(CodexCodec, MessagesBeforeTheThreadWaitThenStartAndSteer) {
  Session s;
  s.open();
  auto first = s.send("m1", "one");
  auto second = s.send("m2", "two");
  // Before a thread exists, neither message can go out. Each still shows at once as a user entry,
  // not marked waiting, plus a working turn event.
  for (const auto* e : {&first, &second}) {
    EXPECT_THAT(e->Lines, IsEmpty());
    ASSERT_EQ(e->Events.size(), 2u);
    EXPECT_EQ(e->Events[0].Kind, "user");
    EXPECT_FALSE(e->Events[0].Entry->Waiting);
    EXPECT_EQ(EventJSON(e->Events[1]), R"({"kind":"turn","working":true})");
  }
  auto p = s.parse(R"({"id":2,"result":{"thread":{"id":"th"}}})");
  // Only the first held message starts a turn, with id 3. With no Mode in the spec, approvalPolicy
  // is "on-request" and sandboxPolicy is readOnly.
  ASSERT_THAT(methods(p.Lines), ElementsAre("turn/start 3"));
  EXPECT_EQ(
      p.Lines[0],
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"on-request","clientUserMessageId":"m1","input":[{"text":"one","text_elements":[],"type":"text"}],"sandboxPolicy":{"type":"readOnly"},"summary":"detailed","threadId":"th"}})");
  // The second message stays in waiting until the turn's id is known.
  EXPECT_EQ(s.codec.waiting.size(), 1u);

  // The turn/start reply brings the turn id. The waiting message then steers with expectedTurnId
  // "turn-1" and takes the next id, 4.
  p = s.answer(3, R"({"turn":{"id":"turn-1"}})");
  ASSERT_THAT(methods(p.Lines), ElementsAre("turn/steer 4"));
  EXPECT_EQ(
      p.Lines[0],
      R"({"id":4,"jsonrpc":"2.0","method":"turn/steer","params":{"clientUserMessageId":"m2","expectedTurnId":"turn-1","input":[{"text":"two","text_elements":[],"type":"text"}],"threadId":"th"}})");

  // While it runs, a message steers at once and says it was queued.
  auto third = s.send("m3", "three");
  EXPECT_THAT(methods(third.Lines), ElementsAre("turn/steer 5"));
  // A steered message is marked waiting and tagged with the running turn. It is followed by a
  // "queued" note whose id is "queued-" plus the message id.
  EXPECT_THAT(
      EventJSONs(third.Events),
      ElementsAre(
          R"({"kind":"user","entry":{"id":"m3","kind":"user","text":"three","waiting":true,"turn":"turn-1"}})",
          R"({"kind":"note","id":"queued-m3","text":"Sent while it worked","entry":{"id":"queued-m3","kind":"note","text":"Sent while it worked","turn":"turn-1","note_kind":"queued"}})"));
}

TEST(CodexCodec, InterruptWaitsForTheTurnID) {
  // The reply brings the id: the interrupt goes first, then the waiting message steers.
  Session s;
  s.ready();
  // The thread is ready, so the first send starts turn 3. The second has no turn id to steer by
  // yet and is held, and so is the interrupt.
  EXPECT_THAT(methods(s.send("m1", "go").Lines), ElementsAre("turn/start 3"));
  EXPECT_THAT(s.send("m2", "more").Lines, IsEmpty());
  EXPECT_THAT(s.encode({.Kind = "interrupt"}).Lines, IsEmpty());
  auto p = s.answer(3, R"({"turn":{"id":"tu"}})");
  // The reply releases both held actions. The interrupt takes id 4 before the steer's id 5, so the
  // steer is sent after the interrupt request.
  ASSERT_THAT(methods(p.Lines), ElementsAre("turn/interrupt 4", "turn/steer 5"));
  EXPECT_EQ(
      p.Lines[0],
      R"({"id":4,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"th","turnId":"tu"}})");

  // turn/started comes before the reply (its id only inside the turn): the interrupt acts on it,
  // and the late reply sends nothing more.
  Session early;
  early.ready();
  early.send("m1", "go");
  early.encode({.Kind = "interrupt"});
  // The started notification supplies the id the pending interrupt needed, so it goes out as id 4
  // and the turn is marked working under "tu".
  p = early.parse(R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"tu"}}})");
  EXPECT_THAT(methods(p.Lines), ElementsAre("turn/interrupt 4"));
  EXPECT_THAT(EventJSONs(p.Events), ElementsAre(R"({"kind":"turn","working":true,"turn":"tu"})"));
  // The interrupt has already been sent and nothing is waiting, so the late reply to request 3
  // adds no line.
  EXPECT_THAT(early.answer(3, R"({"turn":{"id":"tu"}})").Lines, IsEmpty());

  // Once known, an interrupt goes at once; when idle it does nothing.
  EXPECT_THAT(methods(early.encode({.Kind = "interrupt"}).Lines), ElementsAre("turn/interrupt 5"));
  early.parse(
      R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"interrupted"}}})");
  // Once turn/completed clears the turn, there is nothing to interrupt and no line is produced.
  EXPECT_THAT(early.encode({.Kind = "interrupt"}).Lines, IsEmpty());
}

TEST(CodexCodec, TurnStartedFromTheTerminalUI) {
  Session s;
  s.ready();
  // This turn/started matches no request of this codec. It is still adopted as the running turn,
  // which later sends and interrupts use.
  auto p = s.parse(R"({"method":"turn/started","params":{"turn":{"id":"ui-turn"}}})");
  EXPECT_THAT(EventJSONs(p.Events),
              ElementsAre(R"({"kind":"turn","working":true,"turn":"ui-turn"})"));
  // It can be steered and interrupted.
  EXPECT_THAT(methods(s.send("m1", "also").Lines), ElementsAre("turn/steer 3"));
  EXPECT_EQ(json::parse(s.encode({.Kind = "interrupt"}).Lines[0])["params"]["turnId"], "ui-turn");
}

TEST(CodexCodec, RefusedSteers) {
  // Refused while the turn runs: the message waits, and starts the next turn when it ends.
  Session s;
  s.ready();
  s.send("m1", "go");
  s.answer(3, R"({"turn":{"id":"tu"}})");
  EXPECT_THAT(methods(s.send("m2", "more").Lines), ElementsAre("turn/steer 4"));
  // A refused steer while the turn is still running emits nothing. The message goes back to
  // waiting for the next turn.
  auto p = s.refuse(4, "no active turn to steer");
  EXPECT_THAT(p.Lines, IsEmpty());
  EXPECT_THAT(p.Events, IsEmpty());
  // The turn's end releases the refused message as a new turn/start with id 5, and the codec is
  // working again.
  p = s.parse(R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"completed"}}})");
  ASSERT_THAT(methods(p.Lines), ElementsAre("turn/start 5"));
  EXPECT_EQ(json::parse(p.Lines[0])["params"]["clientUserMessageId"], "m2");
  EXPECT_TRUE(s.codec.working);

  // Refused after the turn ended: the message starts a turn of its own.
  Session late;
  late.ready();
  late.send("m1", "go");
  late.answer(3, R"({"turn":{"id":"tu"}})");
  late.send("m2", "more");
  late.parse(R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"completed"}}})");
  // The turn ended before the refusal came, so the refused steer starts a turn at once instead of
  // waiting.
  p = late.refuse(4, "turn already ended");
  ASSERT_THAT(methods(p.Lines), ElementsAre("turn/start 5"));
  EXPECT_EQ(json::parse(p.Lines[0])["params"]["clientUserMessageId"], "m2");
}

TEST(CodexCodec, FailedRequests) {
  Session s;
  s.open();
  // Refusing the thread request (id 2) ends the session with an exited event carrying the server's
  // message.
  EXPECT_THAT(EventJSONs(s.refuse(2, "no model").Events),
              ElementsAre(R"({"kind":"exited","text":"Codex couldn't start a thread: no model"})"));

  Session t;
  t.ready();
  t.send("m1", "go");
  t.send("m2", "waits for the turn");
  // A refused turn/start becomes a failed, retryable turn end.
  auto p = t.refuse(3, "busy");
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"turn","text":"Codex couldn't start the turn: busy","failed":true,"turn_end":{"outcome":"error","retryable":true}})"));
  // The message that waited to steer it is not stranded.
  ASSERT_THAT(methods(p.Lines), ElementsAre("turn/start 4"));
  // The message that waited to steer turn 3 is sent as a new turn/start with id 4.
  EXPECT_EQ(json::parse(p.Lines[0])["params"]["clientUserMessageId"], "m2");

  // Other failures are notes; unknown ids and ids in quotes are ignored.
  Session o;
  o.open();
  // A refusal of any other request becomes a note with id "error-" plus the request id, here
  // initialize with id 1.
  EXPECT_THAT(
      EventJSONs(o.refuse(1, "bad client").Events),
      ElementsAre(
          R"({"kind":"note","id":"error-1","text":"bad client","entry":{"id":"error-1","kind":"note","text":"bad client"}})"));
  // The string id "2" does not match the numeric request 2. Id 9 matches no request, and a line
  // that is not JSON yields nothing, so no thread is set.
  EXPECT_THAT(o.parse(R"({"id":"2","result":{"thread":{"id":"th"}}})").Events, IsEmpty());
  EXPECT_THAT(o.parse(R"({"id":9,"result":{}})").Events, IsEmpty());
  EXPECT_THAT(o.parse("not json").Events, IsEmpty());
  EXPECT_EQ(o.codec.thread, "");
}

TEST(CodexCodec, ResumeRetriesThenStartsAfresh) {
  Session s({.ID = "t1", .Session = "gone", .Dir = "/w", .Resume = true, .Instructions = "hi"});
  s.open();
  s.send("m1", "hello");
  // A "no rollout found" refusal of the resume is not shown to the user. It triggers a thread/list
  // of one (id 3) and a second resume (id 4).
  auto p = s.refuse(2, "no rollout found for thread id gone");
  EXPECT_THAT(p.Events, IsEmpty());
  ASSERT_THAT(methods(p.Lines), ElementsAre("thread/list 3", "thread/resume 4"));
  EXPECT_EQ(
      p.Lines[0],
      R"({"id":3,"jsonrpc":"2.0","method":"thread/list","params":{"limit":1,"useStateDbOnly":false}})");
  // The list reply is empty and yields nothing here. The refusal of the retried resume is what
  // decides the fallback.
  s.answer(3, R"({"data":[]})");
  p = s.refuse(4, "no rollout found for thread id gone");
  // A second "no rollout found" gives up on the old session. A note with id "fresh-" plus the spec
  // ID tells the user the history is gone.
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"note","id":"fresh-t1","text":"Codex had no saved session for this thread, so it starts afresh: it won't remember what's above.","entry":{"id":"fresh-t1","kind":"note","text":"Codex had no saved session for this thread, so it starts afresh: it won't remember what's above.","note_kind":"resumed"}})"));
  ASSERT_THAT(methods(p.Lines), ElementsAre("thread/start 5"));
  // The fresh thread keeps the spec's instructions.
  EXPECT_EQ(json::parse(p.Lines[0])["params"]["developerInstructions"], "hi");
  p = s.parse(R"({"id":5,"result":{"thread":{"id":"new"}}})");
  // Once the new thread exists, the message sent during all this starts its turn with id 6.
  EXPECT_THAT(methods(p.Lines), ElementsAre("turn/start 6"));
}

// A session Codex has but can't resume now (another program of Codex holds it) is not started
// afresh: that would be a second conversation, and the note would be untrue. The message that
// waited fails and the session ends, so that the next message tries again.
TEST(CodexCodec, AResumeRefusedForAnotherReasonIsNoFreshStart) {
  Session s({.ID = "t1", .Session = "th", .Dir = "/w", .Resume = true});
  s.open();
  s.send("m1", "hello");
  // The first refusal is handled the same as "no rollout found": a list and a retry resume are
  // sent whatever the message says.
  auto p = s.refuse(2, "thread th is in use");
  EXPECT_THAT(p.Events, IsEmpty());
  ASSERT_THAT(methods(p.Lines), ElementsAre("thread/list 3", "thread/resume 4"));
  // Only the retry's refusal looks at the reason. A reason other than "no rollout found" sends
  // nothing more.
  p = s.refuse(4, "thread th is in use");
  EXPECT_THAT(p.Lines, IsEmpty());
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"turn","text":"Codex couldn't resume its session: thread th is in use","failed":true,"turn_end":{"outcome":"error","retryable":true}})",
          R"({"kind":"exited","text":"Codex couldn't resume its session: thread th is in use"})"));
  // The waiting message is failed with the session and removed, so nothing is left to send later.
  EXPECT_THAT(s.codec.waiting, IsEmpty());

  // Nothing waited: only the end.
  Session idle({.ID = "t1", .Session = "th", .Dir = "/w", .Resume = true});
  idle.open();
  idle.refuse(2, "busy");
  // Id 4 is the retry resume, as above. With no waiting message, only the exited event remains.
  EXPECT_THAT(EventJSONs(idle.refuse(4, "busy").Events),
              ElementsAre(R"({"kind":"exited","text":"Codex couldn't resume its session: busy"})"));
}

TEST(CodexCodec, SettingsApplyFromTheNextTurn) {
  Session s({.ID = "t1", .Dir = "/w", .Model = "gpt-5", .Effort = "max"});
  s.ready();
  auto start = json::parse(s.send("m1", "go").Lines[0])["params"];
  EXPECT_EQ(start["model"], "gpt-5");
  // The effort value "max" is sent as "xhigh".
  EXPECT_EQ(start["effort"], "xhigh");
  s.answer(3, R"({"turn":{"id":"tu"}})");
  // Each setting change during a running turn is accepted silently: it produces no line and no
  // event.
  for (agent::Input in : {agent::Input{.Kind = "mode", .Value = "bypassPermissions"},
                          agent::Input{.Kind = "model", .Value = "sonnet"},
                          agent::Input{.Kind = "effort", .Value = "low"}}) {
    auto e = s.encode(in);
    EXPECT_THAT(e.Lines, IsEmpty());
    EXPECT_THAT(e.Events, IsEmpty());
  }
  s.parse(R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"completed"}}})");
  start = json::parse(s.send("m2", "again").Lines[0])["params"];
  // The new mode shows in the next turn/start as approval "never" and a full-access sandbox
  // policy.
  EXPECT_EQ(start["approvalPolicy"], "never");
  EXPECT_EQ(start["sandboxPolicy"], json({{"type", "dangerFullAccess"}}));
  // The changed model leaves the model key out of the turn/start, while the new effort "low" is
  // sent.
  EXPECT_FALSE(start.contains("model"));
  EXPECT_EQ(start["effort"], "low");

  auto r = s.c->Encode({.Kind = "rewind"});
  ASSERT_FALSE(r);
  // An input kind the codec does not know fails with an error naming it.
  EXPECT_EQ(r.error().Text(), R"(codex: no input "rewind")");
}

TEST(CodexCodec, PicturesAndImageMentions) {
  Session s;
  s.ready();
  auto e = s.encode({.Kind = "send", .ID = "m1", .Text = "look", .Pictures = {"/p/a.png"}});
  // Each picture is added after the text as a localImage input with its path.
  EXPECT_EQ(json::parse(e.Lines[0])["params"]["input"],
            json::parse(R"([{"type":"text","text":"look","text_elements":[]},
                            {"type":"localImage","path":"/p/a.png"}])"));
  // The user entry counts the images and names each picture by its file's base name.
  EXPECT_EQ(e.Events[0].Entry->Images, 1);
  EXPECT_EQ(e.Events[0].Entry->Pictures[0].Name, "a.png");
}

// A session with a running turn "tu".
Session running() {
  // The thread is "th", m1 starts turn 3 and the reply names it "tu". The session's next request
  // id is 4.
  Session s;
  s.ready();
  s.send("m1", "go");
  s.answer(3, R"({"turn":{"id":"tu"}})");
  return s;
}

// Each case gives a server request and the title, detail and tool the ask should show.
TEST(CodexCodec, ApprovalAsks) {
  struct {
    std::string request, title, detail, tool;
  } cases[] = {
      {R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"itemId":"c1",
          "command":"/bin/bash -lc 'rm -rf build'","reason":"Clean up?"}})",
       "Clean up?", "rm -rf build", "shell"},
      {R"({"id":"r7","method":"execCommandApproval","params":{"command":"ls",
          "reason":"Look around"}})",
       "Look around?", "ls", "shell"},
      {R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})",
       "Run a command?", "ls", "shell"},
      {R"({"id":2,"method":"item/fileChange/requestApproval","params":{"itemId":"f1"}})",
       "Edit main.go?", "src/main.go", "apply_patch"},
      {R"({"id":3,"method":"item/fileChange/requestApproval","params":{"itemId":"f2"}})",
       "Edit files?", "a.go, /elsewhere/b.go", "apply_patch"},
      {R"({"id":4,"method":"applyPatchApproval","params":{"itemId":"none","reason":"why"}})",
       "Edit files?", "why", "apply_patch"},
      {R"({"id":5,"method":"item/permissions/requestApproval","params":{"reason":"net"}})",
       "Allow more access?", "net", "permissions"},
  };
  // Each case gets a fresh running session that has already seen file-change items f1 and f2.
  for (const auto& c : cases) {
    Session s = running();
    s.parse(R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1",
        "changes":[{"path":"/w/src/main.go","kind":{"type":"update"}}]}}})");
    s.parse(R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f2",
        "changes":[{"path":"/w/a.go"},{"path":"/elsewhere/b.go"}]}}})");
    auto p = s.parse(c.request);
    EXPECT_THAT(p.Lines, IsEmpty());
    ASSERT_EQ(p.Events.size(), 1u) << c.request;
    const auto& ask = *p.Events[0].Ask;
    EXPECT_EQ(ask.Title, c.title) << c.request;
    EXPECT_EQ(ask.Detail, c.detail) << c.request;
    EXPECT_EQ(ask.Tool, c.tool) << c.request;
    // Every ask offers the "session" suggestions.
    EXPECT_EQ(ask.Suggestions, "session");
    // The ask's Input is the request's params exactly as received.
    EXPECT_EQ(json::parse(ask.Input), json::parse(c.request)["params"]);  // as received
  }

  Session s = running();
  // Ask ids are "codex-" plus the request id, whether that id is a number or a string.
  EXPECT_EQ(s.parse(cases[0].request).Events[0].Ask->ID, "codex-0");
  EXPECT_EQ(s.parse(cases[1].request).Events[0].Ask->ID, "codex-r7");
  auto p = s.parse(R"({"id":"x","method":"item/unknown/request","params":{}})");
  EXPECT_THAT(p.Events, IsEmpty());
  // A server request with an unknown method gets a JSON-RPC method-not-found error (-32601) at
  // once and no event.
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"error":{"code":-32601,"message":"Velna doesn't handle item/unknown/request"},"id":"x","jsonrpc":"2.0"})"));
}

TEST(CodexCodec, Answers) {
  struct {
    std::string method, how, reply, resolution;
  } cases[] = {
      {"execCommandApproval", "allow", R"({"decision":"approved"})", "allowed"},
      {"execCommandApproval", "always", R"({"decision":"approved_for_session"})", "always"},
      {"applyPatchApproval", "deny", R"({"decision":"denied"})", "denied"},
      {"item/commandExecution/requestApproval", "allow", R"({"decision":"accept"})", "allowed"},
      {"item/commandExecution/requestApproval", "always", R"({"decision":"acceptForSession"})",
       "always"},
      {"item/fileChange/requestApproval", "deny", R"({"decision":"decline"})", "denied"},
      {"item/permissions/requestApproval", "allow",
       R"({"permissions":{"network":true},"scope":"turn"})", "allowed"},
      {"item/permissions/requestApproval", "always",
       R"({"permissions":{"network":true},"scope":"session"})", "always"},
      {"item/permissions/requestApproval", "deny", R"({"permissions":{},"scope":"turn"})",
       "denied"},
  };
  for (const auto& c : cases) {
    Session s = running();
    // Each request uses id 0, so its ask is "codex-0". The params carry network permissions for
    // the permission cases to echo.
    s.parse(R"({"id":0,"method":")" + c.method + R"(","params":{"permissions":{"network":true}}})");
    auto e = s.encode({.Kind = "answer", .Ask = "codex-0", .How = c.how, .By = "ana"});
    ASSERT_EQ(e.Lines.size(), 1u);
    EXPECT_EQ(e.Lines[0], R"({"id":0,"jsonrpc":"2.0","result":)" + c.reply + "}") << c.method;
    ASSERT_EQ(e.Events.size(), 1u);
    // Answering removes the ask with its resolution and who answered.
    EXPECT_EQ(EventJSON(e.Events[0]), R"({"kind":"ask_gone","id":"codex-0","resolution":{"how":")" +
                                          c.resolution + R"(","by":"ana"}})");
  }

  // A denial with a note steers the running turn with it; without a turn only the reply goes.
  Session s = running();
  s.parse(R"({"id":"q","method":"item/fileChange/requestApproval","params":{}})");
  auto e = s.encode({.Kind = "answer", .Ask = "codex-q", .How = "deny", .Note = "not that file"});
  // The reply has no method and a string id, so it shows as " -". The note steers the running turn
  // as request 4, with id "note-" plus the ask id.
  ASSERT_THAT(methods(e.Lines), ElementsAre(" -", "turn/steer 4"));
  EXPECT_EQ(e.Lines[0], R"({"id":"q","jsonrpc":"2.0","result":{"decision":"decline"}})");
  auto steer = json::parse(e.Lines[1])["params"];
  EXPECT_EQ(steer["clientUserMessageId"], "note-codex-q");
  EXPECT_EQ(steer["input"][0]["text"], "not that file");
  EXPECT_EQ(e.Events[0].Resolution->Note, "not that file");

  Session idle;
  idle.ready();
  idle.parse(R"({"id":1,"method":"execCommandApproval","params":{}})");
  // With no turn running, the note is not sent anywhere: only the decline goes out.
  e = idle.encode({.Kind = "answer", .Ask = "codex-1", .How = "deny", .Note = "no"});
  EXPECT_EQ(e.Lines.size(), 1u);

  // The ask was removed when it was first answered, so a second answer is an error.
  auto r = idle.c->Encode({.Kind = "answer", .Ask = "codex-1", .How = "allow"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "there's no ask codex-1");
}

TEST(CodexCodec, Questions) {
  Session s = running();
  auto p = s.parse(
      R"({"id":12,"method":"item/tool/requestUserInput","params":{"itemId":"i","questions":[{"id":"q_color","header":"Color","question":"Which colors?","options":[{"label":"red"},{"label":"blue"}]},{"id":"q_name","question":"Name?"}]}})");
  ASSERT_EQ(p.Events.size(), 1u);
  // Options are flattened to their labels, and a question without options gets null. Input keeps
  // the raw params as a JSON string.
  EXPECT_EQ(
      json::parse(EventJSON(p.Events[0])),
      json::parse(
          R"({"kind":"ask","ask":{"id":"codex-12","tool_id":"i","tool":"request_user_input","title":"A question for you",
          "input":"{\"itemId\":\"i\",\"questions\":[{\"id\":\"q_color\",\"header\":\"Color\",\"question\":\"Which colors?\",\"options\":[{\"label\":\"red\"},{\"label\":\"blue\"}]},{\"id\":\"q_name\",\"question\":\"Name?\"}]}",
          "questions":[{"header":"Color","question":"Which colors?","options":["red","blue"]},
                       {"question":"Name?","options":null}]}})"));
  // Answers are keyed by question text. "Which colors?" maps back to the id q_color and its ",
  // "-separated value is split into a list. A key that matches no question ("Other") is sent as
  // is.
  auto e = s.encode({.Kind = "answer",
                     .Ask = "codex-12",
                     .How = "allow",
                     .Answers = {{"Which colors?", "red, blue"}, {"Other", "x"}}});
  EXPECT_THAT(
      e.Lines,
      ElementsAre(
          R"({"id":12,"jsonrpc":"2.0","result":{"answers":{"Other":{"answers":["x"]},"q_color":{"answers":["red","blue"]}}}})"));
  // A question ask resolves as "answered" and keeps the answers as given.
  EXPECT_EQ(e.Events[0].Resolution->How, "answered");
  EXPECT_EQ(e.Events[0].Resolution->Answers.at("Which colors?"), "red, blue");
}

TEST(CodexCodec, TurnEnds) {
  // Usage is the difference of the totals, never below zero; the asks still open go first.
  Session s = running();
  // These totals arrive before turn/started and are the base. The later update gives In
  // 150-100=50, Out 40-30=10, CacheRead 10-20 held at 0 and CacheWrite 5-0=5.
  s.parse(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{
      "total":{"totalTokens":130,"inputTokens":100,"cachedInputTokens":20,"outputTokens":30},
      "last":{"inputTokens":100,"outputTokens":30},"modelContextWindow":200000}}})");
  s.parse(R"({"method":"turn/started","params":{"turn":{"id":"tu"}}})");
  s.parse(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{
      "total":{"totalTokens":190,"inputTokens":150,"cachedInputTokens":10,"outputTokens":40,
      "cacheWriteInputTokens":5},
      "last":{"inputTokens":50,"outputTokens":10},"modelContextWindow":200000}}})");
  s.parse(R"({"id":7,"method":"execCommandApproval","params":{}})");
  auto p = s.parse(
      R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"completed","durationMs":2000}}})");
  // The open ask is withdrawn before the turn ends. Context is 60 (50+10), Window comes from
  // modelContextWindow, and 2000 ms becomes 2000000000 ns.
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"ask_gone","id":"codex-7","resolution":{"how":"withdrawn"}})",
          R"({"kind":"turn","turn":"tu","turn_end":{"id":"tu","outcome":"done","took":2000000000,"usage":{"In":50,"Out":10,"CacheRead":0,"CacheWrite":5,"Context":60,"Window":200000}}})"));
  EXPECT_FALSE(s.codec.working);
  EXPECT_EQ(s.codec.turn, "");
  // The withdrawn ask is gone, so answering it fails.
  EXPECT_FALSE(s.c->Encode({.Kind = "answer", .Ask = "codex-7", .How = "allow"}));

  struct {
    std::string turn, want;
  } cases[] = {
      {R"({"id":"tu","status":"failed","durationMs":5,"error":{"message":""}})",
       R"({"kind":"turn","text":"The turn failed.","failed":true,"turn":"tu","turn_end":{"id":"tu","outcome":"error","took":5000000,"retryable":true}})"},
      {R"({"id":"tu","status":"failed","durationMs":5,"error":{"message":"rate limited"}})",
       R"({"kind":"turn","text":"rate limited","failed":true,"turn":"tu","turn_end":{"id":"tu","outcome":"error","took":5000000,"retryable":true}})"},
      {R"({"id":"tu","status":"interrupted","durationMs":5})",
       R"({"kind":"turn","turn":"tu","turn_end":{"id":"tu","outcome":"interrupted","took":5000000}})"},
  };
  for (const auto& c : cases) {
    Session t = running();
    p = t.parse(R"({"method":"turn/completed","params":{"turn":)" + c.turn + "}}");
    EXPECT_THAT(EventJSONs(p.Events), ElementsAre(c.want));
  }

  // Without a duration the time since turn/started counts.
  Session d = running();
  d.parse(R"({"method":"turn/started","params":{"turn":{"id":"tu"}}})");
  p = d.parse(R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"completed"}}})");
  // The time is measured from turn/started, so it is above zero. No token update was seen, so
  // there is no usage.
  EXPECT_GT(p.Events.back().TurnEnd->Took.count(), 0);
  EXPECT_FALSE(p.Events.back().TurnEnd->Usage);
}

TEST(CodexCodec, StreamedItems) {
  Session s = running();
  auto evs = [&](const std::string& line) { return EventJSONs(s.parse(line).Events); };
  EXPECT_THAT(
      evs(R"({"method":"item/started","params":{"turnId":"tu","item":{"type":"userMessage",
          "id":"u","clientId":"m1","content":[{"type":"text","text":"go"}]}}})"),
      ElementsAre(R"({"kind":"user","entry":{"id":"m1","kind":"user","text":"go","turn":"tu"}})"));
  EXPECT_THAT(
      evs(R"({"method":"item/started","params":{"turnId":"tu","item":{"type":"reasoning","id":"r"}}})"),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"r","kind":"thinking","streaming":true,"turn":"tu"}})"));
  std::vector<std::string> deltas;
  // Two deltas for summary 0 and one for summary 1: the first delta of a new summary index is
  // preceded by a "\n\n" delta.
  for (int i : {0, 0, 1})
    for (auto& d : evs(R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r",
        "delta":"p)" + std::to_string(i) +
                       R"(","summaryIndex":)" + std::to_string(i) + "}}"))
      deltas.push_back(d);
  EXPECT_THAT(deltas, ElementsAre(R"({"kind":"delta","id":"r","text":"p0"})",
                                  R"({"kind":"delta","id":"r","text":"p0"})",
                                  R"({"kind":"delta","id":"r","text":"\n\n"})",
                                  R"({"kind":"delta","id":"r","text":"p1"})"));
  // The completed item's text is its summaries joined by "\n\n", and the parts buffered for "r"
  // are dropped.
  EXPECT_THAT(
      evs(R"({"method":"item/completed","params":{"turnId":"tu","item":{"type":"reasoning","id":"r",
          "summary":["p0p0","p1"]}}})"),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"r","kind":"thinking","text":"p0p0\n\np1","turn":"tu"}})"));
  EXPECT_FALSE(s.codec.parts.count("r"));

  // A command becomes a running shell tool block, with "$ " before the command as its input; args
  // is compared as the exact encoded text.
  EXPECT_THAT(
      evs(R"({"method":"item/started","params":{"turnId":"tu","item":{"type":"commandExecution",
          "id":"c","command":"ls","status":"inProgress"}}})"),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"c","kind":"tool","tool":{"id":"c","name":"shell","summary":"ls","input":"$ ls","args":"eyJjb21tYW5kIjoibHMiLCJjd2QiOiIifQ==","kind":"shell","state":"running"},"turn":"tu"}})"));
  // The tool call stays in items until its item/completed arrives.
  EXPECT_TRUE(s.codec.items.count("c"));
  EXPECT_THAT(
      evs(R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c","delta":"a\n"}})"),
      ElementsAre(R"({"kind":"delta","id":"c","text":"a\n","field":"output"})"));
  auto done = evs(R"({"method":"item/completed","params":{"turnId":"tu","item":{
      "type":"commandExecution","id":"c","command":"ls","status":"completed","exitCode":0,
      "aggregatedOutput":"a\n"}}})");
  ASSERT_EQ(done.size(), 2u);
  // Completion adds a result event with the aggregated output and exit code, and removes the call
  // from items.
  EXPECT_EQ(done[1], R"({"kind":"result","id":"c","text":"a\n","exit_code":0,"state":"done"})");
  EXPECT_FALSE(s.codec.items.count("c"));

  // An empty message text is left out of the entry.
  EXPECT_THAT(
      evs(R"({"method":"item/completed","params":{"turnId":"tu","item":{"type":"agentMessage",
          "id":"a0","text":""}}})"),
      ElementsAre(R"({"kind":"block","entry":{"id":"a0","kind":"assistant","turn":"tu"}})"));
  // An item that is not an object, or one of a type the codec does not show (plan), gives no
  // event.
  EXPECT_THAT(evs(R"({"method":"item/started","params":{"item":"not an item"}})"), IsEmpty());
  EXPECT_THAT(evs(R"({"method":"item/started","params":{"item":{"type":"plan","id":"p"}}})"),
              IsEmpty());
}

TEST(CodexCodec, StreamingBlocksCloseWhenTheTurnCompletes) {
  // An interrupted turn's message never completes: it ends with the text received so far.
  Session s = running();
  s.parse(R"({"method":"item/started","params":{"turnId":"tu","item":{"type":"agentMessage",
      "id":"a","text":""}}})");
  s.parse(R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"Hel"}})");
  s.parse(R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"lo"}})");
  s.parse(R"({"method":"item/started","params":{"turnId":"tu","item":{"type":"agentMessage",
      "id":"b","text":""}}})");
  s.parse(R"({"method":"item/completed","params":{"turnId":"tu","item":{"type":"agentMessage",
      "id":"b","text":"done"}}})");
  auto p = s.parse(
      R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"interrupted","durationMs":1}}})");
  // Message "a" only got deltas, so it is closed with the text so far, "Hel"+"lo". "b" already
  // completed and is not repeated. The block comes before the turn end.
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"a","kind":"assistant","text":"Hello","turn":"tu"}})",
          R"({"kind":"turn","turn":"tu","turn_end":{"id":"tu","outcome":"interrupted","took":1000000}})"));
  EXPECT_TRUE(s.codec.streaming.empty());
}

TEST(CodexCodec, ToolCallsCloseWhenTheTurnCompletes) {
  // An interrupted turn's command never completes: it ends as failed, never running for ever.
  Session s = running();
  s.parse(R"({"method":"item/started","params":{"turnId":"tu","item":{"type":"commandExecution",
      "id":"c","command":"sleep 60","status":"inProgress"}}})");
  auto p = s.parse(
      R"({"method":"turn/completed","params":{"turn":{"id":"tu","status":"interrupted","durationMs":1}}})");
  // The running command is closed as failed before the turn end event, and items is emptied.
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"result","id":"c","failed":true,"state":"failed"})",
          R"({"kind":"turn","turn":"tu","turn_end":{"id":"tu","outcome":"interrupted","took":1000000}})"));
  EXPECT_TRUE(s.codec.items.empty());
}

TEST(CodexCodec, Notifications) {
  Session s = running();
  auto evs = [&](const std::string& line) { return EventJSONs(s.parse(line).Events); };
  // The plan becomes a tool block with id "plan-" plus the turn id and a step count summary.
  // "inProgress" is shown as "in_progress".
  EXPECT_THAT(
      evs(R"({"method":"turn/plan/updated","params":{"turnId":"tu","plan":[
          {"step":"read","status":"completed"},{"step":"fix","status":"inProgress"}]}})"),
      ElementsAre(
          R"({"kind":"block","entry":{"id":"plan-tu","kind":"tool","tool":{"id":"plan-tu","name":"update_plan","summary":"2 steps","done":true,"kind":"plan","state":"done","plan":[{"text":"read","status":"completed"},{"text":"fix","status":"in_progress"}]},"turn":"tu"}})"));
  EXPECT_THAT(evs(R"({"method":"thread/name/updated","params":{"threadName":"Fixing"}})"),
              ElementsAre(R"({"kind":"title","text":"Fixing"})"));
  // An empty thread name gives no title event.
  EXPECT_THAT(evs(R"({"method":"thread/name/updated","params":{"threadName":""}})"), IsEmpty());
  // Compaction notes are numbered per turn, so the next one is "compacted-tu-2", even without
  // params.
  EXPECT_THAT(
      evs(R"({"method":"thread/compacted","params":{}})"),
      ElementsAre(
          R"({"kind":"note","id":"compacted-tu-1","text":"Earlier messages were compacted","entry":{"id":"compacted-tu-1","kind":"note","text":"Earlier messages were compacted","turn":"tu","note_kind":"compacted"}})"));
  EXPECT_EQ(s.parse(R"({"method":"thread/compacted"})").Events[0].ID, "compacted-tu-2");
  // The note id is "model-" plus the new model.
  EXPECT_THAT(
      evs(R"({"method":"model/rerouted","params":{"toModel":"gpt-5-mini"}})"),
      ElementsAre(
          R"({"kind":"note","id":"model-gpt-5-mini","text":"Now on gpt-5-mini","entry":{"id":"model-gpt-5-mini","kind":"note","text":"Now on gpt-5-mini","turn":"tu","note_kind":"model"}})"));
  std::string retry =
      R"({"method":"error","params":{"turnId":"tu","willRetry":true,"error":{"message":"overloaded"}}})";
  // Errors that will be retried count attempts per turn. Both notes share the id "retry-tu", with
  // the count rising 1, 2.
  EXPECT_EQ(s.parse(retry).Events[0].Text, "Retrying (attempt 1): overloaded");
  auto second = s.parse(retry).Events[0];
  EXPECT_EQ(second.ID, "retry-tu");
  EXPECT_EQ(second.Text, "Retrying (attempt 2): overloaded");
  // An error that won't be retried gives no event here.
  EXPECT_THAT(evs(R"({"method":"error","params":{"willRetry":false,"error":{"message":"x"}}})"),
              IsEmpty());

  s.parse(R"({"id":"r1","method":"execCommandApproval","params":{}})");
  // A resolved notification withdraws the matching open ask. A second one for the same id finds
  // nothing, and an unknown notification is ignored.
  EXPECT_THAT(
      evs(R"({"method":"serverRequest/resolved","params":{"requestId":"r1"}})"),
      ElementsAre(R"({"kind":"ask_gone","id":"codex-r1","resolution":{"how":"withdrawn"}})"));
  EXPECT_THAT(evs(R"({"method":"serverRequest/resolved","params":{"requestId":"r1"}})"), IsEmpty());
  EXPECT_THAT(evs(R"({"method":"something/new","params":{}})"), IsEmpty());
}

}  // namespace
}  // namespace velna::codex

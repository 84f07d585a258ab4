/*
 * Drives the tandril codec as its host would: Open, then Parse on the agent's lines and Encode on
 * the host's inputs, comparing the emitted JSON-RPC lines and the reported events with exact
 * strings. The Session fixture brings a codec past initialize and session/new, so most tests start
 * from a ready, idle session whose next request id is 3. Cases cover set-up (resume, refused
 * loads, model and plan mode), turn ends, queued sends, prompt pictures, permission asks and their
 * answers, interrupts, refused agent requests and the MCP endpoint helpers. Expected lines list
 * their keys in sorted order, so each match compares a whole line.
 */
#include "tandril/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "claude/mentions.h"
#include "sys/files.h"
#include "tandril/test_events.h"
#include "testing/temp_home.h"

namespace velna::tandril {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Id 1 because Open's initialize is the codec's first request; parsing this answer is what makes
// the codec ask for the session.
constexpr char kInitAnswer[] = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})";
// One HTTP server whose url and "Bearer" token mcpURL extracts, as MCPEndpoint checks; its headers
// object becomes a name/value list in session requests.
constexpr char kNodeConfig[] =
    R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer tok"},"type":"http","url":"http://127.0.0.1:5/mcp/t1"}}})";

// The thread id t1 shows up in note ids such as fresh-t1, and /work/app is the cwd of every
// session request and the folder that paths are shortened against.
agent::Spec spec() { return {.ID = "t1", .Dir = "/work/app"}; }

// A codec past its set-up: initialize and session/new answered with `session`.
struct Session {
  // The default answer names session S with current model m1 and offers no models or modes, so
  // offered-model and plan-mode tests pass their own answer.
  explicit Session(agent::Spec s = spec(),
                   std::string answer = R"({"sessionId":"S","models":{"currentModelId":"m1"}})")
      : c(std::move(s)) {
    // The order is required: initialize goes out as id 1, its answer makes session/new id 2, and
    // only the answer to id 2 starts the session; started keeps that Parse so tests can inspect
    // the set_model lines and the started event.
    c.Open();
    c.Parse(kInitAnswer);
    started = c.Parse(R"({"jsonrpc":"2.0","id":2,"result":)" + answer + "}");
  }
  // Sends a message and answers its prompt so; gives what the answer made.
  agent::Parsed turn(const std::string& id, const std::string& answer) {
    // On a ready, idle session the send is prompted at once; c.prompt then holds that request's id
    // (3 on a fresh Session), so the canned answer is addressed to it.
    auto enc = c.Encode({.Kind = "send", .ID = id, .Text = "hi"});
    EXPECT_TRUE(enc);
    return c.Parse(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", c.prompt, answer));
  }
  codec c;
  agent::Parsed started;
};

TEST(TandrilCodec, OpenAsksForTheSessionOnceInitializeIsAnswered) {
  auto s = spec();
  s.MCP = std::make_shared<agent::MCP>(agent::MCP{.Name = "velna", .Config = kNodeConfig});
  codec c(s);
  // The capabilities sent are all false, so the agent is told it may not read or write files or
  // run a terminal through the client.
  EXPECT_THAT(
      c.Open(),
      ElementsAre(
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"protocolVersion":1}})"));
  // Nothing the node sends before the answer can slip a request in ahead of the session's.
  EXPECT_FALSE(c.Encode({.Kind = "model", .Value = "gpt-5"}).value().Lines.size());
  // Before initialize is answered, model changes and interrupts produce no lines, so nothing goes
  // out ahead of the session request with id 2.
  EXPECT_FALSE(c.Encode({.Kind = "interrupt"}).value().Lines.size());
  auto p = c.Parse(kInitAnswer);
  EXPECT_THAT(p.Events, IsEmpty());
  // The session request takes its cwd from the spec's Dir and its server from the MCP config, with
  // the Authorization header turned into a name/value pair.
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work/app","mcpServers":[{"headers":[{"name":"Authorization","value":"Bearer tok"}],"name":"velna","type":"http","url":"http://127.0.0.1:5/mcp/t1"}]}})"));
  // A repeated answer asks for nothing more.
  EXPECT_THAT(c.Parse(kInitAnswer).Lines, IsEmpty());
}

// A failed initialize becomes a note with id error-<request id>, yet set-up continues; with Resume
// and a saved session id the codec sends session/load and adopts that id before any answer
// arrives.
TEST(TandrilCodec, ResumeLoadsTheSavedSessionEvenAfterAFailedInitialize) {
  auto s = spec();
  s.Resume = true;
  s.Session = "old";
  codec c(s);
  c.Open();
  auto p = c.Parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"slow start"}})");
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"note","id":"error-1","text":"slow start","entry":{"id":"error-1","kind":"note","text":"slow start"}})"));
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":"/work/app","mcpServers":[],"sessionId":"old"}})"));
  EXPECT_EQ(c.session, "old");

  // No saved session: a note, and a fresh one.
  p = c.Parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"Resource not found"}})");
  // The failed load yields a note of kind resumed with id fresh-<thread id>, followed by
  // session/new as id 3; loadRefused records that the saved session was dropped.
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"note","id":"fresh-t1","text":"Tandril had no saved session for this thread, so it starts afresh: it won't remember what's above.","entry":{"id":"fresh-t1","kind":"note","text":"Tandril had no saved session for this thread, so it starts afresh: it won't remember what's above.","note_kind":"resumed"}})"));
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"id":3,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work/app","mcpServers":[]}})"));
  EXPECT_TRUE(c.loadRefused);
  // When session/new fails as well, the only event is exited carrying the agent's message, and the
  // codec never becomes ready.
  p = c.Parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"no room"}})");
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(R"({"kind":"exited","text":"Tandril couldn't start a session: no room"})"));
  EXPECT_FALSE(c.ready);
}

TEST(TandrilCodec, SetUpAppliesModelAndPlanModeBeforeTheFirstPrompt) {
  auto s = spec();
  s.Model = "gpt-5";
  s.Mode = "plan";
  codec c(s);
  c.Open();
  c.Parse(kInitAnswer);
  // A send before the session is up is shown at once and waits.
  auto enc = c.Encode({.Kind = "send", .ID = "m1", .Text = "plan it"});
  ASSERT_TRUE(enc);
  // No lines, because the session is not up yet; the send is shown at once as the running turn m1,
  // not as waiting, since it will be the first prompt.
  EXPECT_THAT(enc->Lines, IsEmpty());
  EXPECT_THAT(describeAll(enc->Events), ElementsAre("user m1 plan it turn=m1", "turn m1 working"));
  // The answer offers gpt-5 and two modes whose ids are URLs; the wanted "plan" is sent as the
  // offered id ending in #plan.
  auto p = c.Parse(
      R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"S","models":{"currentModelId":"m1","availableModels":[{"modelId":"m1"},{"modelId":"gpt-5"}]},"modes":{"currentModeId":"x#agent","availableModes":[{"id":"https://m/modes#agent"},{"id":"https://m/modes#plan"}]}}})");
  // Ids 3, 4 and 5 in this order: the model and mode are set before the waiting send is prompted,
  // so the first prompt already runs under them.
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"id":3,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"gpt-5","sessionId":"S"}})",
          R"({"id":4,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"https://m/modes#plan","sessionId":"S"}})",
          R"({"id":5,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"plan it","type":"text"}],"sessionId":"S"}})"));
  // The started event reports the wanted model and mode rather than the answer's current ids (m1
  // and x#agent).
  EXPECT_THAT(EventJSONs(p.Events),
              ElementsAre(R"({"kind":"started","model":"gpt-5","mode":"plan","session":"S"})"));
  EXPECT_EQ(c.prompt, 5);
  // Live changes of mode: "default" is the agent's "agent" mode.
  enc = c.Encode({.Kind = "mode", .Value = "default"});
  ASSERT_TRUE(enc);
  // The host's "default" mode is sent as the offered id ending in #agent.
  EXPECT_THAT(
      enc->Lines,
      ElementsAre(
          R"({"id":6,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"https://m/modes#agent","sessionId":"S"}})"));
  // No offered mode matches acceptEdits, so the change is refused with ErrLive and no line is
  // sent.
  EXPECT_TRUE(base::Is(c.Encode({.Kind = "mode", .Value = "acceptEdits"}).error(), agent::ErrLive));
}

TEST(TandrilCodec, WantedModelsTheAgentDoesNotOffer) {
  struct Case {
    std::string model, want;  // want: the set_model line's model, empty for none
    std::string started;
  };
  const std::string answer =
      R"({"sessionId":"S","models":{"currentModelId":"m1","availableModels":[{"modelId":"m1"},{"modelId":"opus"}]}})";
  // Per the table, a wanted model goes out as set_model when offered or when not a Claude name; a
  // Claude name not offered, the current model or no model sends nothing, and started then reports
  // m1.
  for (const Case& tc : std::vector<Case>{
           {"opus", "opus", "opus"},  // offered: even a Claude name goes
           {"sonnet", "", "m1"},      // a Claude name not offered is dropped
           {"gpt-9", "gpt-9", "gpt-9"},
           {"m1", "", "m1"},  // already current
           {"", "", "m1"},
       }) {
    auto s = spec();
    s.Model = tc.model;
    // A fresh Session per case keeps the set_model request at id 3.
    Session sess(s, answer);
    std::vector<std::string> want;
    if (!tc.want.empty())
      want.push_back(fmt::format(
          R"({{"id":3,"jsonrpc":"2.0","method":"session/set_model","params":{{"modelId":"{}","sessionId":"S"}}}})",
          tc.want));
    EXPECT_EQ(sess.started.Lines, want) << tc.model;
    // started reports the model the session will actually use, which is m1 whenever no set_model
    // was sent.
    EXPECT_EQ(sess.started.Events.at(0).Model, tc.started) << tc.model;
  }
}

TEST(TandrilCodec, TurnEnds) {
  struct Case {
    std::string answer, want;
  };
  // stopReason end_turn and max_tokens end the turn done, cancelled ends it interrupted and drops
  // its usage, refusal ends it as a retryable error. Usage keys are renamed, and Context and
  // Window come from the earlier usage_update (900 of 200000), not from the answer.
  for (
      const Case& tc : std::vector<Case>{
          {R"({"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,"cachedReadTokens":3,"cachedWriteTokens":2}})",
           R"({"kind":"turn","turn":"m1","turn_end":{"id":"m1","outcome":"done","usage":{"In":10,"Out":5,"CacheRead":3,"CacheWrite":2,"Context":900,"Window":200000}}})"},
          {R"({"stopReason":"max_tokens"})",
           R"({"kind":"turn","turn":"m1","turn_end":{"id":"m1","outcome":"done"}})"},
          {R"({"stopReason":"cancelled","usage":{"inputTokens":10}})",
           R"({"kind":"turn","turn":"m1","turn_end":{"id":"m1","outcome":"interrupted"}})"},
          {R"({"stopReason":"refusal"})",
           R"({"kind":"turn","text":"Tandril refused to go on.","failed":true,"turn":"m1","turn_end":{"id":"m1","outcome":"error","retryable":true}})"},
      }) {
    Session s;
    // This usage_update before the turn is what sets context to 900 and window to 200000 for the
    // end_turn usage.
    s.c.Parse(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S","update":{"sessionUpdate":"usage_update","used":900,"size":200000}}})");
    auto p = s.turn("m1", tc.answer);
    EXPECT_THAT(EventJSONs(p.Events), ElementsAre(tc.want)) << tc.answer;
    // Every turn end clears prompt back to 0, meaning no prompt is running.
    EXPECT_EQ(s.c.prompt, 0);
  }

  Session s;
  ASSERT_TRUE(s.c.Encode({.Kind = "send", .ID = "m1", .Text = "hi"}));
  // An error answer to the prompt (id 3) ends turn m1 as a retryable error, its text being the
  // agent's message after "Tandril: ".
  auto p =
      s.c.Parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error"}})");
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"turn","text":"Tandril: Internal error","failed":true,"turn":"m1","turn_end":{"id":"m1","outcome":"error","retryable":true}})"));
  // An error to anything else is a note in the current turn.
  ASSERT_TRUE(s.c.Encode({.Kind = "send", .ID = "m2", .Text = "again"}));
  // m2 is prompted as id 4 and the model change becomes id 5; an error to a non-prompt request is
  // a note with id error-5 attached to the running turn m2.
  ASSERT_TRUE(s.c.Encode({.Kind = "model", .Value = "m9"}));
  p = s.c.Parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"no model m9"}})");
  EXPECT_THAT(describeAll(p.Events), ElementsAre("note error-5 no model m9 turn=m2"));
}

TEST(TandrilCodec, SendsDuringATurnWaitAndGoOneByOne) {
  Session s;
  auto enc = s.c.Encode({.Kind = "send", .ID = "m1", .Text = "first", .Origin = "app"});
  ASSERT_TRUE(enc);
  EXPECT_THAT(
      enc->Lines,
      ElementsAre(
          R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"first","type":"text"}],"sessionId":"S"}})"));
  EXPECT_THAT(describeAll(enc->Events), ElementsAre("user m1 first turn=m1", "turn m1 working"));
  // While m1 runs, m2 and m3 send no lines; each becomes a waiting user entry plus a queued-<id>
  // note placed in turn m1.
  for (const char* id : {"m2", "m3"}) {
    enc = s.c.Encode({.Kind = "send", .ID = id, .Text = std::string("then ") + id});
    ASSERT_TRUE(enc);
    EXPECT_THAT(enc->Lines, IsEmpty());
    EXPECT_THAT(
        EventJSONs(enc->Events),
        ElementsAre(
            fmt::format(
                R"({{"kind":"user","entry":{{"id":"{0}","kind":"user","text":"then {0}","waiting":true,"turn":"{0}"}}}})",
                id),
            fmt::format(
                R"({{"kind":"note","id":"queued-{0}","text":"Sent while it worked: it goes when this turn ends","entry":{{"id":"queued-{0}","kind":"note","text":"Sent while it worked: it goes when this turn ends","turn":"m1","note_kind":"queued"}}}})",
                id)));
  }
  // The answer to m1's prompt ends m1 and prompts m2 alone as id 4; m2's user entry is reissued
  // without the waiting flag, and m3 stays queued.
  auto p = s.c.Parse(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})");
  EXPECT_THAT(describeAll(p.Events),
              ElementsAre("turn m1 done", "user m2 then m2 turn=m2", "turn m2 working"));
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"id":4,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"then m2","type":"text"}],"sessionId":"S"}})"));
  // m3 follows only when m2's prompt (id 4) is answered, one prompt at a time.
  p = s.c.Parse(R"({"jsonrpc":"2.0","id":4,"result":{"stopReason":"end_turn"}})");
  EXPECT_THAT(describeAll(p.Events),
              ElementsAre("turn m2 done", "user m3 then m3 turn=m3", "turn m3 working"));
}

TEST(TandrilCodec, SendsBeforeTheSessionIsUpGoOneByOne) {
  codec c(spec());
  c.Open();
  c.Parse(kInitAnswer);
  auto first = c.Encode({.Kind = "send", .ID = "m1", .Text = "one"});
  auto second = c.Encode({.Kind = "send", .ID = "m2", .Text = "two"});
  ASSERT_TRUE(first && second);
  EXPECT_THAT(describeAll(first->Events), ElementsAre("user m1 one turn=m1", "turn m1 working"));
  // The second waits behind the first, which is the turn that runs once the session is up.
  EXPECT_THAT(describeAll(second->Events), ElementsAre("user m2 waiting two turn=m2",
                                                       "note queued-m2 Sent while it worked: it "
                                                       "goes when this turn ends turn=m1"));
  // Started with no models offered, the session sends one line, m1's prompt; m2 stays queued
  // behind it until m1 ends.
  auto p = c.Parse(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"S"}})");
  EXPECT_THAT(describeAll(p.Events), ElementsAre("started S"));
  ASSERT_EQ(p.Lines.size(), 1u);
  p = c.Parse(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})");
  EXPECT_THAT(describeAll(p.Events),
              ElementsAre("turn m1 done", "user m2 two turn=m2", "turn m2 working"));
}

TEST(TandrilCodec, PromptPictures) {
  testing::TempHome home("tandril-codec");
  std::string dir = home.Path();
  // The uppercase .PNG extension still yields image/png in the prompt below.
  ASSERT_FALSE(sys::WriteFile(dir + "/shot.PNG", "png bytes", 0600));
  ASSERT_FALSE(sys::WriteFile(dir + "/photo.jpeg", "jpeg bytes", 0600));
  ASSERT_FALSE(sys::WriteFile(dir + "/raw", "raw bytes", 0600));
  auto s = spec();
  s.Dir = dir;
  Session sess(s);
  std::string png = base::Base64Encode("png bytes"), jpeg = base::Base64Encode("jpeg bytes"),
              raw = base::Base64Encode("raw bytes");

  // Pictures given with the message; one that can't be read is left out.
  auto enc = sess.c.Encode({.Kind = "send",
                            .ID = "m1",
                            .Text = "look @x.png",
                            .Pictures = {dir + "/photo.jpeg", dir + "/gone.png", dir + "/raw"}});
  ASSERT_TRUE(enc);
  // gone.png cannot be read and is left out of the prompt; raw, with no extension, is sent as
  // image/png.
  EXPECT_THAT(
      enc->Lines,
      ElementsAre(fmt::format(
          R"({{"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{{"prompt":[{{"text":"look @x.png","type":"text"}},{{"data":"{}","mimeType":"image/jpeg","type":"image"}},{{"data":"{}","mimeType":"image/png","type":"image"}}],"sessionId":"S"}}}})",
          jpeg, raw)));
  // The entry counts all three given pictures, including the unreadable one, and names each by its
  // file name alone.
  EXPECT_EQ(enc->Events.at(0).Entry->Images, 3);
  EXPECT_EQ(enc->Events.at(0).Entry->Pictures.at(0).Name, "photo.jpeg");
  sess.c.Parse(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})");

  // Without pictures, image mentions become pictures, read from the thread's folder.
  enc =
      sess.c.Encode({.Kind = "send", .ID = "m2", .Text = "what is @shot.PNG about? see @notes.md"});
  ASSERT_TRUE(enc);
  // Only the image mention is turned into a picture, read from the spec's Dir and removed from the
  // prompt text; @notes.md stays as text.
  EXPECT_THAT(
      enc->Lines,
      ElementsAre(fmt::format(
          R"({{"id":4,"jsonrpc":"2.0","method":"session/prompt","params":{{"prompt":[{{"text":"what is about? see @notes.md","type":"text"}},{{"data":"{}","mimeType":"image/png","type":"image"}}],"sessionId":"S"}}}})",
          png)));
  // The user entry keeps the text as typed, mention included.
  EXPECT_EQ(enc->Events.at(0).Entry->Text, "what is @shot.PNG about? see @notes.md");
}

// Request id 0 offering allow_once, allow_always and reject_once; the command in rawInput becomes
// the ask's detail.
constexpr char kPermission[] =
    R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"sessionId":"S","toolCall":{"toolCallId":"tc1","title":"Run ls?","kind":"execute","rawInput":{"command":"ls -la"}},"options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"yes-all","name":"Always","kind":"allow_always"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}})";

// The expected reply to a permission request: no option means the cancelled outcome, otherwise
// selected with that option id. The id is spliced in as raw JSON, so string ids must be passed
// with their quotes.
std::string replyTo(std::string_view id, std::string_view option) {
  if (option.empty())
    return fmt::format(
        R"({{"id":{},"jsonrpc":"2.0","result":{{"outcome":{{"outcome":"cancelled"}}}}}})", id);
  return fmt::format(
      R"({{"id":{},"jsonrpc":"2.0","result":{{"outcome":{{"optionId":"{}","outcome":"selected"}}}}}})",
      id, option);
}

TEST(TandrilCodec, PermissionAsks) {
  Session s;
  ASSERT_TRUE(s.c.Encode({.Kind = "send", .ID = "m1", .Text = "hi"}));
  // The agent numbers its requests from 0: id 0 is a request, not an answer.
  auto p = s.c.Parse(kPermission);
  EXPECT_THAT(p.Lines, IsEmpty());
  EXPECT_THAT(
      EventJSONs(p.Events),
      ElementsAre(
          R"({"kind":"ask","ask":{"id":"tandril-0","tool_id":"tc1","tool":"execute","title":"Run ls?","detail":"ls -la","input":"{\"command\":\"ls -la\"}","suggestions":"always"}})"));
  // "always" picks the allow_always option (yes-all), which was also offered as the ask's "always"
  // suggestion.
  auto enc = s.c.Encode({.Kind = "answer", .Ask = "tandril-0", .How = "always", .By = "ann"});
  ASSERT_TRUE(enc);
  EXPECT_THAT(enc->Lines, ElementsAre(replyTo("0", "yes-all")));
  EXPECT_THAT(
      EventJSONs(enc->Events),
      ElementsAre(
          R"({"kind":"ask_gone","id":"tandril-0","resolution":{"how":"always","by":"ann"}})"));
  // The ask is removed once answered, so a second answer to it fails.
  EXPECT_EQ(s.c.Encode({.Kind = "answer", .Ask = "tandril-0", .How = "allow"}).error().Text(),
            "there's no ask tandril-0");

  // Details, and string ids, which go back as they came.
  p = s.c.Parse(
      R"({"jsonrpc":"2.0","id":"r7","method":"session/request_permission","params":{"toolCall":{"toolCallId":"tc2","title":"Edit main.go","kind":"edit","rawInput":{"fileName":"/work/app/src/main.go"}},"options":[{"optionId":"ok","kind":"allow_once"},{"optionId":"nope","kind":"reject_always"}]}})");
  // A string id r7 gives the ask id tandril-r7; the title gets a "?", the fileName is shortened
  // against /work/app, and with no allow_always there is no suggestion.
  ASSERT_EQ(p.Events.size(), 1u);
  EXPECT_EQ(p.Events[0].Ask->ID, "tandril-r7");
  EXPECT_EQ(p.Events[0].Ask->Title, "Edit main.go?");
  EXPECT_EQ(p.Events[0].Ask->Detail, "src/main.go");
  EXPECT_EQ(p.Events[0].Ask->Suggestions, "");
  // "deny" takes reject_always when no reject_once is offered.
  enc = s.c.Encode({.Kind = "answer", .Ask = "tandril-r7", .How = "deny", .Note = "not now"});
  ASSERT_TRUE(enc);
  // The string id is echoed back with its quotes.
  EXPECT_THAT(enc->Lines, ElementsAre(replyTo(R"("r7")", "nope")));
  EXPECT_THAT(
      EventJSONs(enc->Events),
      ElementsAre(
          R"({"kind":"ask_gone","id":"tandril-r7","resolution":{"how":"denied","note":"not now"}})"));
}

// An answer may narrow what was asked (always to once) but never widen it: an "allow" without an
// allow_once option grants nothing lasting.
TEST(TandrilCodec, AnswersFallBackWithinTheirFamilyNeverWider) {
  struct Case {
    std::vector<std::string> offered;  // option kinds; each option's id is its kind
    std::string how, option, reported;
  };
  // "always" may narrow to allow_once, but "allow" never takes allow_always; "deny" takes
  // reject_always when no reject_once exists. With no fitting option the reply is cancelled and
  // reported as denied.
  for (const Case& tc : std::vector<Case>{
           {{"allow_once", "reject_once"}, "always", "allow_once", "allowed"},
           {{"allow_always", "reject_once"}, "allow", "", "denied"},
           {{"allow_always"}, "allow", "", "denied"},
           {{"allow_once", "allow_always"}, "allow", "allow_once", "allowed"},
           {{"allow_once", "reject_always"}, "deny", "reject_always", "denied"},
           {{"reject_once"}, "allow", "", "denied"},
           {{"allow_once"}, "deny", "", "denied"},
           {{}, "always", "", "denied"},
       }) {
    Session s;
    ASSERT_TRUE(s.c.Encode({.Kind = "send", .ID = "m1", .Text = "hi"}));
    json::Value options = json::Value::array();
    // Each option's id is its kind, so the expected option string doubles as the chosen id.
    for (const auto& k : tc.offered) options.push_back({{"optionId", k}, {"kind", k}});
    s.c.Parse(
        R"({"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t"},"options":)" +
        options.dump() + "}}");
    // The request id 4 gives the ask id tandril-4.
    auto enc = s.c.Encode({.Kind = "answer", .Ask = "tandril-4", .How = tc.how});
    ASSERT_TRUE(enc);
    EXPECT_THAT(enc->Lines, ElementsAre(replyTo("4", tc.option))) << tc.how;
    EXPECT_EQ(enc->Events.at(0).Resolution->How, tc.reported) << tc.how;
  }
}

TEST(TandrilCodec, InterruptAnswersOpenAsksCancelled) {
  Session s;
  // No prompt runs: nothing at all.
  auto enc = s.c.Encode({.Kind = "interrupt"});
  ASSERT_TRUE(enc);
  EXPECT_THAT(enc->Lines, IsEmpty());
  EXPECT_THAT(enc->Events, IsEmpty());

  ASSERT_TRUE(s.c.Encode({.Kind = "send", .ID = "m1", .Text = "hi"}));
  s.c.Parse(kPermission);
  enc = s.c.Encode({.Kind = "interrupt"});
  ASSERT_TRUE(enc);
  // With a prompt running, the interrupt sends session/cancel as a notification, without an id,
  // then answers the open ask cancelled and reports it withdrawn.
  EXPECT_THAT(
      enc->Lines,
      ElementsAre(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"S"}})",
                  replyTo("0", "")));
  EXPECT_THAT(describeAll(enc->Events), ElementsAre("ask_gone tandril-0 withdrawn"));
  // The cancelled answer ends the turn interrupted; no further reply goes out because the ask was
  // already answered.
  auto p = s.c.Parse(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}})");
  EXPECT_THAT(describeAll(p.Events), ElementsAre("turn m1 interrupted"));
  EXPECT_THAT(p.Lines, IsEmpty());
}

TEST(TandrilCodec, TurnEndWithdrawsOpenAsks) {
  Session s;
  ASSERT_TRUE(s.c.Encode({.Kind = "send", .ID = "m1", .Text = "hi"}));
  s.c.Parse(kPermission);
  auto p = s.c.Parse(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})");
  // Open asks are answered cancelled and reported withdrawn before the turn-end event, and asks is
  // left empty.
  EXPECT_THAT(describeAll(p.Events), ElementsAre("ask_gone tandril-0 withdrawn", "turn m1 done"));
  EXPECT_THAT(p.Lines, ElementsAre(replyTo("0", "")));
  EXPECT_TRUE(s.c.asks.empty());
}

TEST(TandrilCodec, OtherAgentRequestsAreRefused) {
  Session s;
  auto p = s.c.Parse(
      R"({"jsonrpc":"2.0","id":3,"method":"fs/read_text_file","params":{"sessionId":"S","path":"/etc/passwd"}})");
  EXPECT_THAT(p.Events, IsEmpty());
  // Any other agent request gets JSON-RPC's method-not-found error naming the method and echoing
  // the request id.
  EXPECT_THAT(
      p.Lines,
      ElementsAre(
          R"({"error":{"code":-32601,"message":"Velna doesn't handle fs/read_text_file"},"id":3,"jsonrpc":"2.0"})"));
  // Malformed JSON, a non-object, an unknown notification and an empty line each yield nothing,
  // and parsing each twice shows neither pass does.
  for (const char* line : {"not json", "[1,2]", R"({"jsonrpc":"2.0","method":"other/note"})", ""})
    EXPECT_TRUE(s.c.Parse(line).Events.empty() && s.c.Parse(line).Lines.empty()) << line;
}

TEST(TandrilCodec, InputsItCannotTake) {
  Session s;
  // Effort changes are refused with ErrLive.
  EXPECT_TRUE(base::Is(s.c.Encode({.Kind = "effort", .Value = "high"}).error(), agent::ErrLive));
  // With no models offered, a Claude name such as opus is refused, while m2 below goes out as
  // set_model.
  EXPECT_TRUE(base::Is(s.c.Encode({.Kind = "model", .Value = "opus"}).error(), agent::ErrLive));
  // The session offers no plan mode.
  EXPECT_TRUE(base::Is(s.c.Encode({.Kind = "mode", .Value = "plan"}).error(), agent::ErrLive));
  // An unknown input kind is reported with its kind quoted and escaped.
  EXPECT_EQ(s.c.Encode({.Kind = "steer\n"}).error().Text(), R"(tandril: no input "steer\n")");
  auto enc = s.c.Encode({.Kind = "model", .Value = "m2"});
  ASSERT_TRUE(enc);
  EXPECT_THAT(
      enc->Lines,
      ElementsAre(
          R"({"id":3,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"m2","sessionId":"S"}})"));
}

TEST(TandrilCodec, MCPEndpoint) {
  struct Case {
    std::optional<agent::MCP> mcp;
    std::string url, token;  // url empty: none
  };
  // No MCP yields no endpoint; explicit URL and Token take precedence over the config; a "Bearer"
  // value gives the rest as token, any other Authorization value is kept whole; an empty or
  // unparseable config yields none.
  for (const Case& tc : std::vector<Case>{
           {std::nullopt, "", ""},
           {agent::MCP{.Name = "velna", .Config = kNodeConfig}, "http://127.0.0.1:5/mcp/t1", "tok"},
           {agent::MCP{.URL = "http://h/x", .Token = "t2", .Config = kNodeConfig}, "http://h/x",
            "t2"},
           {agent::MCP{
                .Config =
                    R"({"mcpServers":{"a":{"url":"u","headers":{"Authorization":"Bearer "}}}})"},
            "u", ""},
           {agent::MCP{
                .Config =
                    R"({"mcpServers":{"a":{"url":"u","headers":{"Authorization":"Token k"}}}})"},
            "u", "Token k"},
           {agent::MCP{.Config = R"({"mcpServers":{}})"}, "", ""},
           {agent::MCP{.Config = "nonsense"}, "", ""},
       }) {
    auto ep = mcpURL(tc.mcp ? &*tc.mcp : nullptr);
    EXPECT_EQ(ep ? ep->URL : "", tc.url);
    EXPECT_EQ(ep ? ep->Token : "", tc.token);
  }
  agent::MCP named{.Name = "tools", .URL = "http://h/y"};
  // The server is named by the record's Name and gets an empty header list when there is no token.
  EXPECT_EQ(json::Marshal(mcpServers(&named)).value(),
            R"([{"headers":[],"name":"tools","type":"http","url":"http://h/y"}])");
}

}  // namespace
}  // namespace velna::tandril

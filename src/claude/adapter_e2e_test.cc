// A session through the agent host with the stand-in agent playing Claude Code's side of the
// stream-JSON protocol: the spec's command replaces the program, the adapter adds its flags.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent/host.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "testing/session_events.h"
#include "testing/test_adapter.h"

namespace velna::claude {
namespace {

// How long the test waits for the host to finish after Stop, so that a hung session fails the test
// instead of blocking it.
constexpr auto kDeadline = std::chrono::seconds(60);

// One line per event with the fields this session is about.
std::string describe(const model::Event& ev) {
  // The line starts with the event kind, and add appends only non-empty fields. Expected lines
  // therefore leave out blanks: a turn event with Turn "m1", Working true and no TurnEnd gives
  // "turn m1 working".
  std::string s = ev.Kind;
  auto add = [&](const std::string& v) {
    if (!v.empty()) s += " " + v;
  };
  if (ev.Kind == "user" || ev.Kind == "block" || ev.Kind == "note") {
    // Events of these kinds that carry an entry are described by the entry; without one they fall
    // back to the event's own ID.
    if (ev.Entry) {
      add(ev.Entry->ID);
      if (ev.Kind == "block") add(ev.Entry->Kind);
      if (ev.Entry->Streaming) add("streaming");
      if (ev.Entry->Waiting) add("waiting");
      // A note's text is left out, so the queued note reads "note queued-m3" rather than carrying
      // its sentence.
      if (ev.Kind != "note") add(ev.Entry->Text);
      // "turn=" is never empty itself, so user entries always get this field, even when Turn is
      // blank.
      if (ev.Kind == "user") add("turn=" + ev.Entry->Turn);
    } else {
      add(ev.ID);
    }
  } else if (ev.Kind == "turn") {
    add(ev.Turn);
    if (ev.Working) add("working");
    if (ev.TurnEnd) add(ev.TurnEnd->Outcome);
  } else if (ev.Kind == "ask") {
    // Ask and Resolution are dereferenced unchecked: ask and ask_gone events in this session
    // always carry them.
    add(ev.Ask->ID);
    add(ev.Ask->Title);
  } else if (ev.Kind == "ask_gone") {
    add(ev.ID);
    add(ev.Resolution->How);
  } else if (ev.Kind == "commands") {
    for (const auto& c : ev.Commands) add(c.Name);
  } else if (ev.Kind == "started") {
    add(ev.Model);
    add(ev.Mode);
  } else if (ev.Kind == "result") {
    add(ev.ID);
    add(ev.State);
  } else {
    add(ev.ID);
    add(ev.Text);
  }
  return s;
}

using Collector = testing::SessionEvents<describe>;

// One full session: the initialize handshake, a streamed reply, one allowed and one denied
// permission ask, a finished turn, a second turn with a message queued during it, and an
// interrupt.
TEST(ClaudeSession, ThroughTheHost) {
  char tmpl[] = "/tmp/claude-e2e-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  // Every folder the adapter or program could write to is redirected into the temporary folder,
  // which is removed at the end.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/.cache").c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (dir + "/.claude").c_str(), 1);

  // Each match line pins the exact JSON the codec writes, key order included. The first control
  // request is expected with id "velna-1", matching the counter in codec::request.
  std::vector<std::string> steps = {
      R"j(match ^\{"request":\{"subtype":"initialize"\},"request_id":"(velna-1)","type":"control_request"\}$)j",
      R"j(out {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"commands":[{"name":"review","description":"Review a PR","argumentHint":"[pr]"}]}}})j",
      R"j(out {"type":"system","subtype":"init","model":"claude-opus","permissionMode":"default","session_id":"t1"})j",
      R"j(match ^\{"message":\{"content":"hello","role":"user"\},"parent_tool_use_id":null,"session_id":"","type":"user","uuid":"m1"\}$)j",
      R"j(out {"type":"stream_event","event":{"type":"message_start","message":{"id":"msg1"}}})j",
      R"j(out {"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})j",
      R"j(out {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}})j",
      R"j(out {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo!"}}})j",
      R"j(out {"type":"assistant","message":{"id":"msg1","model":"claude-opus","content":[{"type":"text","text":"Hello!"}]}})j",
      R"j(out {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"tu1"}})j",
      R"j(match ^\{"response":\{"request_id":"p1","response":\{"behavior":"allow","updatedInput":\{"command":"ls"\}\},"subtype":"success"\},"type":"control_response"\}$)j",
      R"j(out {"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf x","description":"Remove x"},"tool_use_id":"tu2"}})j",
      R"j(match ^\{"response":\{"request_id":"p2","response":\{"behavior":"deny","message":"The user said no."\},"subtype":"success"\},"type":"control_response"\}$)j",
      R"j(out {"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu2","content":"The user said no.","is_error":true}]}})j",
      R"j(out {"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.25,"duration_ms":1200,"result":"Hello!","usage":{"input_tokens":10,"output_tokens":5}})j",
      // A second turn, a message sent while it runs, then an interrupt.
      R"j(match "content":"next".*"uuid":"m2")j",
      R"j(match "content":"also this".*"uuid":"m3")j",
      R"j(out {"type":"command_lifecycle","command_uuid":"m3","state":"started"})j",
      R"j(match ^\{"request":\{"subtype":"interrupt"\},"request_id":"(velna-\d+)","type":"control_request"\}$)j",
      R"j(out {"type":"control_response","response":{"subtype":"success","request_id":"$1"}})j",
      R"j(out {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"interrupted"})j",
      "wait-eof",
  };
  // The spec's command replaces the claude program, so the adapter's stream-JSON arguments and
  // session flags are appended to the scripted program.
  agent::Spec spec{.ID = "t1", .Dir = dir, .Mode = "default", .Command = testing::Standin(steps)};
  auto adapter = std::make_shared<Adapter>();
  auto started = agent::Host::Start(adapter, "", spec);
  ASSERT_TRUE(started) << started.error().Text();
  auto h = *started;
  Collector c;
  // The collector records the description of every event, and WaitFor blocks until a given
  // description has been seen.
  auto cancel = h->Subscribe(1, c.Callback());

  ASSERT_TRUE(c.WaitFor("started claude-opus default"));
  // Input returns an error value, so a false result means the input was accepted.
  ASSERT_FALSE(h->Input({.Kind = "send", .ID = "m1", .Text = "hello"}));
  // The first Bash request has no description, which gives the fixed title; the second has "Remove
  // x", which gives "Remove x?".
  ASSERT_TRUE(c.WaitFor("ask p1 Run a command?"));
  ASSERT_FALSE(h->Input({.Kind = "answer", .Ask = "p1", .How = "allow"}));
  ASSERT_TRUE(c.WaitFor("ask p2 Remove x?"));
  ASSERT_FALSE(h->Input({.Kind = "answer", .Ask = "p2", .How = "deny"}));
  ASSERT_TRUE(c.WaitFor("turn m1 done"));
  // m2 starts a turn. m3, sent while m2 is working, is marked waiting and gets a queued note. The
  // lifecycle "started" line for m3 then shows it taken up under turn m2.
  ASSERT_FALSE(h->Input({.Kind = "send", .ID = "m2", .Text = "next"}));
  ASSERT_FALSE(h->Input({.Kind = "send", .ID = "m3", .Text = "also this"}));
  ASSERT_TRUE(c.WaitFor("user m3 also this turn=m2"));
  // The interrupt marks the turn in the codec's parser, and the error result that follows ends
  // turn m2 as interrupted.
  ASSERT_FALSE(h->Input({.Kind = "interrupt"}));
  ASSERT_TRUE(c.WaitFor("turn m2 interrupted"));
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  cancel();

  // "result tu2 denied" comes from the tool result for the tool id that answer recorded as denied.
  // "exited" is last because it follows Stop.
  EXPECT_EQ(c.Described(), (std::vector<std::string>{
                               "commands review",
                               "started claude-opus default",
                               "user m1 hello turn=m1",
                               "turn m1 working",
                               "block msg1:0 assistant streaming",
                               "delta msg1:0 Hel",
                               "delta msg1:0 lo!",
                               "block msg1:0 assistant Hello!",
                               "ask p1 Run a command?",
                               "ask_gone p1 allowed",
                               "ask p2 Remove x?",
                               "ask_gone p2 denied",
                               "result tu2 denied",
                               "turn m1 done",
                               "user m2 next turn=m2",
                               "turn m2 working",
                               "user m3 waiting also this turn=m2",
                               "note queued-m3",
                               "user m3 also this turn=m2",
                               "turn m2 interrupted",
                               "exited",
                           }));
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velna::claude

/*
 * Tests the Claude Code line parser by decoding JSON lines with decodeLine, feeding them to a
 * parser built by newParser and comparing the events, marshalled to JSON, with what each case
 * expects. Table cases may set parser fields before the lines and check them afterwards. Other
 * tests check that user and tool images are saved under the test's own attachments folder, and
 * that a transcript and a live stream of one sample session give the same top-level events. The
 * last two tests feed mangled copies of real lines, in both modes, and check that feedDelta gives
 * the same events and state as decodeLine followed by feed.
 */
#include "claude/parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "base/strings.h"
#include "claude/mentions.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::claude {
namespace {

// Gives the JSON text of any marshallable value. On failure it returns a "marshal failed: " text
// instead of aborting, so EXPECT_EQ prints the error as a mismatched element.
template <class T>
std::string js(const T& e) {
  auto r = json::Marshal(e);
  return r ? *r : "marshal failed: " + r.error().Text();
}

// Runs every line through one parser, so state such as the turn, block counts and streams carries
// from line to line. A line decodeLine refuses shows up as "undecodable: " plus its text, which
// makes it a visible mismatch in the compared list. Otherwise each event adds its JSON, in feed's
// order.
std::vector<std::string> feedAll(parser& p, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& text : lines) {
    auto l = decodeLine(text);
    if (!l) {
      out.push_back("undecodable: " + text);
      continue;
    }
    for (const auto& e : p.feed(*l)) out.push_back(js(e));
  }
  return out;
}

// Reads a file line by line with the newline stripped. A file that cannot be opened gives an empty
// list, because getline fails at once.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Dereferences the parse result unchecked, so the precondition is that the text is a valid RFC
// 3339 time. Only literal times from these tests are passed.
base::Time at(std::string_view text) { return *base::ParseRFC3339(text); }

// Each test gets its own home, cache and attachments folder.
class ParserTest : public ::testing::Test {
 protected:
  // Points the cache and the attachments folder under this test's temporary home, so the images
  // the parser saves land under dir_/attach; ImagesOfUserMessages checks for exactly that prefix.
  void SetUp() override {
    setenv("XDG_CACHE_HOME", sys::Join({dir_, "cache"}).c_str(), 1);
    SetAttachDirForTest(sys::Join({dir_, "attach"}));
  }
  // Clears the attachments folder set in SetUp, so it does not outlive this test's temporary home.
  void TearDown() override { SetAttachDirForTest(""); }
  // Members are built in declaration order, so home_ exists before dir_ reads its path; swapping
  // these two lines would read from an unbuilt home.
  velna::testing::TempHome home_{"velna-parser"};
  std::string dir_ = home_.Path();
};

// One table case. Lines are fed in order to a fresh parser, and want lists the events' JSON in
// order. live and under are set before setup runs. setup may seed turn, working, sent or
// interrupted, and check inspects the parser after the last line.
struct lineCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> want;
  bool live = false;
  std::string under;
  std::function<void(parser&)> setup;
  std::function<void(const parser&)> check;
};

// Builds a message as it sits in parser::sent: a user entry marked Waiting, with text "later", a
// fixed time of 2025-01-01T00:00:00Z and the given turn. The status and command_lifecycle cases
// take these entries up and expect that time and text back in their events.
model::Entry queued(std::string id, std::string turn) {
  model::Entry e;
  e.ID = std::move(id);
  e.Kind = "user";
  e.Text = "later";
  e.Turn = std::move(turn);
  e.Waiting = true;
  e.At = at("2025-01-01T00:00:00Z");
  return e;
}

// Table of single behaviours of feed, one case per kind or edge of line. Every case starts from
// newParser("/start"), so no state leaks between cases.
TEST_F(ParserTest, LineTypes) {
  const std::vector<lineCase>
      cases =
          {
              {"a prompt opens a turn in a transcript",
               {R"({"type":"user","uuid":"u1","message":{"content":"  hi  "}})",
                R"({"type":"assistant","uuid":"x","message":{"id":"m1","content":[{"type":"text","text":"hello"}]}})"},
               {R"({"kind":"user","entry":{"id":"u1","kind":"user","text":"hi","turn":"u1"}})",
                R"({"kind":"block","entry":{"id":"m1:0","kind":"assistant","text":"hello","turn":"u1"}})"}},
              {"a live prompt keeps the turn the codec opened",
               {R"({"type":"user","uuid":"u1","timestamp":"2025-01-01T00:00:00Z","message":{"content":"hi"}})"},
               {R"({"kind":"user","entry":{"id":"u1","kind":"user","text":"hi","at":"2025-01-01T00:00:00Z","turn":"t0"}})"},
               true,
               "",
               [](parser& p) { p.turn = "t0"; },
               [](const parser& p) { EXPECT_EQ(p.turn, "t0"); }},
              {"an interrupt by the user",
               {R"({"type":"user","uuid":"u2","message":{"content":"[Request interrupted by user]"}})"},
               {R"({"kind":"note","id":"u2","text":"Stopped","entry":{"id":"u2","kind":"note","text":"Stopped","note_kind":"interrupted"}})"},
               false,
               "",
               nullptr,
               [](const parser& p) { EXPECT_TRUE(p.interrupted); }},
              {"an interrupt for tool use",
               {R"({"type":"user","uuid":"u2","message":{"content":"[Request interrupted by user for tool use]"}})"},
               {},
               false,
               "",
               nullptr,
               [](const parser& p) { EXPECT_FALSE(p.interrupted); }},
              {"an interrupt inside a sub-agent",
               {R"({"type":"user","uuid":"u2","parent_tool_use_id":"t1","message":{"content":"[Request interrupted by user]"}})"},
               {R"({"kind":"note","id":"u2","text":"Stopped","parent":"t1","entry":{"id":"u2","kind":"note","text":"Stopped","note_kind":"interrupted"}})"},
               false,
               "",
               nullptr,
               [](const parser& p) { EXPECT_FALSE(p.interrupted); }},
              {"slash commands",
               {R"({"type":"user","uuid":"u3","message":{"content":"<command-name>/clear</command-name>\n<command-args></command-args>"}})",
                R"({"type":"user","uuid":"u4","message":{"content":"<command-name>/model</command-name><command-args> opus </command-args>"}})",
                R"({"type":"user","uuid":"u5","message":{"content":"<foo>bar</foo>"}})"},
               {R"({"kind":"note","id":"u3","text":"/clear","entry":{"id":"u3","kind":"note","text":"/clear","note_kind":"command"}})",
                R"({"kind":"note","id":"u4","text":"/model opus","entry":{"id":"u4","kind":"note","text":"/model opus","note_kind":"command"}})"}},
              {"pasted content",
               {R"({"type":"user","uuid":"u5","message":{"content":"<pasted_content id=\"1\">long\ntext</pasted_content>"}})"},
               {R"({"kind":"user","entry":{"id":"u5","kind":"user","text":"long\ntext","turn":"u5"}})"}},
              {"meta lines show only their tool results",
               {R"({"type":"user","uuid":"u6","isMeta":true,"message":{"content":"caveat"}})",
                R"({"type":"user","uuid":"u7","isSynthetic":true,"message":{"content":[{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"t1","content":"done"}]}})"},
               {R"({"kind":"result","id":"t1","text":"done","state":"done"})"}},
              {"compaction",
               {R"({"type":"user","uuid":"c1","isCompactSummary":true,"message":{"content":"This session continues"}})",
                R"({"type":"system","subtype":"compact_boundary","uuid":"c2","parent_tool_use_id":"t1"})"},
               {R"({"kind":"note","id":"c1","text":"Earlier messages were compacted","entry":{"id":"c1","kind":"note","text":"Earlier messages were compacted","note_kind":"compacted"}})",
                R"({"kind":"note","id":"c2","text":"Earlier messages were compacted","parent":"t1","entry":{"id":"c2","kind":"note","text":"Earlier messages were compacted","note_kind":"compacted"}})"}},
              {"image markers go only when images came",
               {R"({"type":"user","uuid":"u6","message":{"content":[{"type":"text","text":"[Image #1] look"},{"type":"image","source":{"type":"url","url":"http://x"}}]}})",
                R"({"type":"user","uuid":"u7","message":{"content":"[Image #1] look"}})"},
               {R"({"kind":"user","entry":{"id":"u6","kind":"user","text":"look","images":1,"turn":"u6"}})",
                R"({"kind":"user","entry":{"id":"u7","kind":"user","text":"[Image #1] look","turn":"u7"}})"}},
              {"blocks of one message are counted across lines and streams",
               {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}]}})",
                R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"b"}]}})",
                R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}})"},
               {R"({"kind":"block","entry":{"id":"m1:0","kind":"assistant","text":"a"}})",
                R"({"kind":"block","entry":{"id":"m1:1","kind":"assistant","text":"b"}})",
                R"({"kind":"block","entry":{"id":"m1:1","kind":"assistant","streaming":true}})"}},
              {"a message without id counts under the line's uuid",
               {R"({"type":"assistant","uuid":"x1","message":{"content":[{"type":"image"},{"type":"text","text":""}]}})"},
               {},
               false,
               "",
               nullptr,
               [](const parser& p) { EXPECT_EQ(p.blocks.at("x1"), 2); }},
              {"stream deltas",
               {R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
                R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"so"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t9","name":"Bash","input":{}}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"com"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"x"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use"}}})",
                R"({"type":"stream_event","event":{"type":"ping"}})"},
               {R"({"kind":"delta","id":":0","text":"x"})", R"({"kind":"delta","id":"m:0"})",
                R"({"kind":"delta","id":"m:0","text":"so"})",
                R"({"kind":"block","entry":{"id":"t9","kind":"tool","tool":{"id":"t9","name":"Bash","kind":"shell","state":"running"},"streaming":true}})",
                R"({"kind":"delta","id":"t9","text":"{\"com","field":"args"})"}},
              {"streams are kept apart per parent",
               {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"top"}}})",
                R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"message_start","message":{"id":"sub"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}}})",
                R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}}})"},
               {R"({"kind":"delta","id":"top:0","text":"a"})",
                R"({"kind":"delta","id":"sub:0","text":"b","parent":"t1"})"}},
              {"a synthetic no-response is left out",
               {R"({"type":"assistant","message":{"id":"m","model":"<synthetic>","content":[{"type":"text","text":"No response requested."},{"type":"text","text":""}]}})",
                R"({"type":"assistant","message":{"id":"n","content":[{"type":"text","text":"No response requested."}]}})"},
               {R"({"kind":"block","entry":{"id":"n:0","kind":"assistant","text":"No response requested."}})"}},
              {"reasoning: redacted, tokens and time",
               {R"({"type":"assistant","message":{"id":"r","content":[{"type":"thinking","thinking":""}]}})", R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":42})", R"({"type":"stream_event","timestamp":"2025-01-01T00:00:00Z","event":{"type":"message_start","message":{"id":"m"}}})", R"({"type":"stream_event","timestamp":"2025-01-01T00:00:00Z","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}})",
                R"({"type":"assistant","timestamp":"2025-01-01T00:00:01.5Z","message":{"id":"m","content":[{"type":"thinking","thinking":"hmm"}]}})",
                R"({"type":"assistant","message":{"id":"m2","content":[{"type":"thinking","thinking":"again"}]}})"},
               {R"({"kind":"block","entry":{"id":"r:0","kind":"thinking","redacted":true}})",
                R"({"kind":"block","entry":{"id":"m:0","kind":"thinking","streaming":true,"at":"2025-01-01T00:00:00Z"}})",
                R"({"kind":"block","entry":{"id":"m:0","kind":"thinking","text":"hmm","at":"2025-01-01T00:00:01.5Z","took":1500000000,"tokens":42}})",
                R"({"kind":"block","entry":{"id":"m2:0","kind":"thinking","text":"again"}})"},
               false,
               "",
               nullptr,
               [](const parser& p) {
                 // Both maps end empty after the reasoning. The start time of streamed block m:0
                 // (00:00:00) is taken when the full block arrives at 00:00:01.5, giving took
                 // 1500000000 ns. The 42 tokens announced by thinking_tokens go to that next
                 // reasoning block only, so m2:0 gets none.
                 EXPECT_TRUE(p.thinkAt.empty());
                 EXPECT_TRUE(p.thinkTokens.empty());
               }},
              {"reasoning that seems to end before it began took no time",
               {R"({"type":"stream_event","timestamp":"2025-01-01T00:00:02Z","event":{"type":"message_start","message":{"id":"m"}}})",
                R"({"type":"stream_event","timestamp":"2025-01-01T00:00:02Z","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}})",
                R"({"type":"assistant","timestamp":"2025-01-01T00:00:01Z","message":{"id":"m","content":[{"type":"thinking","thinking":"hmm"}]}})"},
               {R"({"kind":"block","entry":{"id":"m:0","kind":"thinking","streaming":true,"at":"2025-01-01T00:00:02Z"}})",
                R"({"kind":"block","entry":{"id":"m:0","kind":"thinking","text":"hmm","at":"2025-01-01T00:00:01Z"}})"},
               false,
               "",
               nullptr,
               [](const parser& p) { EXPECT_TRUE(p.thinkAt.empty()); }},
              {"a custom title wins over the agent's",
               {R"({"type":"ai-title","aiTitle":"Auto"})",
                R"({"type":"custom-title","customTitle":"Mine"})",
                R"({"type":"ai-title","aiTitle":"Later"})",
                R"({"type":"custom-title","customTitle":"Again"})",
                R"({"type":"custom-title","customTitle":""})"},
               {R"({"kind":"title","text":"Auto"})", R"({"kind":"title","text":"Mine"})",
                R"({"kind":"title","text":"Again"})"}},
              {"a status line in a transcript",
               {R"({"type":"system","subtype":"status","uuid":"s1"})"},
               {}},
              {"a status line while a turn runs",
               {R"({"type":"system","subtype":"status","uuid":"s1"})"},
               {},
               true,
               "",
               [](parser& p) { p.working = true; }},
              {"a status line under a sub-agent",
               {R"({"type":"system","subtype":"status","uuid":"s1","parent_tool_use_id":"t"})"},
               {},
               true},
              {"the agent carries on by itself",
               {R"({"type":"system","subtype":"status","uuid":"s1","timestamp":"2025-01-01T00:00:00Z"})"},
               {R"({"kind":"turn","working":true,"turn":"woke-s1"})",
                R"({"kind":"note","id":"woke-s1","text":"Carried on by itself: a background task finished","entry":{"id":"woke-s1","kind":"note","text":"Carried on by itself: a background task finished","at":"2025-01-01T00:00:00Z","turn":"woke-s1","note_kind":"woke"}})"},
               true,
               "",
               [](parser& p) { p.interrupted = true; },
               [](const parser& p) {
                 // A live status line with no turn running and no parent opens the agent's own
                 // turn, named "woke-" plus the line's uuid. It clears interrupted and stamps
                 // turnAt with the line's time.
                 EXPECT_TRUE(p.working);
                 EXPECT_FALSE(p.interrupted);
                 EXPECT_EQ(p.turnAt, at("2025-01-01T00:00:00Z"));
               }},
              {"a status line takes up queued messages",
               {R"({"type":"system","subtype":"status","uuid":"s1","user_message_uuids":["q1","q2","q3"],"timestamp":"2025-01-01T00:00:05Z"})"},
               {R"({"kind":"turn","working":true,"turn":"q1"})",
                R"({"kind":"user","entry":{"id":"q1","kind":"user","text":"later","at":"2025-01-01T00:00:00Z","turn":"q1"}})"},
               true,
               "",
               [](parser& p) {
                 // sent holds q1 and q4 in turn t0, and q3 queued in turn q1. The line lists q1,
                 // q2 and q3. Only q1 yields a user event, and it becomes the turn. q3 leaves sent
                 // without an event, q2 is not in sent and is passed over, and the unlisted q4
                 // stays.
                 p.sent["q1"] = queued("q1", "t0");
                 p.sent["q3"] = queued("q3", "q1");
                 p.sent["q4"] = queued("q4", "t0");
               },
               [](const parser& p) {
                 // The first listed uuid found in sent names the new turn, replacing an empty one.
                 EXPECT_EQ(p.turn, "q1");
                 ASSERT_EQ(p.sent.size(), 1u);
                 EXPECT_TRUE(p.sent.contains("q4"));
               }},
              {"a queued message starts while a turn runs",
               {R"({"type":"command_lifecycle","command_uuid":"q1","state":"started"})",
                R"({"type":"command_lifecycle","command_uuid":"q1","state":"cancelled"})",
                R"({"type":"command_lifecycle","command_uuid":"q2","state":"cancelled"})",
                R"({"type":"command_lifecycle","command_uuid":"","state":"cancelled"})"},
               {R"({"kind":"user","entry":{"id":"q1","kind":"user","text":"later","at":"2025-01-01T00:00:00Z","turn":"t0"}})",
                R"({"kind":"note","id":"cancel-q2","text":"Stopped before it started","entry":{"id":"cancel-q2","kind":"note","text":"Stopped before it started","at":"2025-01-01T00:00:09Z","turn":"t0","note_kind":"cancelled"}})"},
               true,
               "",
               [](parser& p) {
                 // While turn t0 runs, "started" for q1 gives its user event and removes q1 from
                 // sent, so the later "cancelled" for q1 gives nothing. "cancelled" for q2, which
                 // is not in sent, gives a "cancel-q2" note stamped with the inserted 00:00:09
                 // time and the open turn. An empty command uuid gives nothing.
                 p.working = true;
                 p.turn = "t0";
                 p.sent["q1"] = queued("q1", "t0");
               },
               [](const parser& p) { EXPECT_TRUE(p.sent.empty()); }},
              {"a queued message starts while idle",
               {R"({"type":"command_lifecycle","command_uuid":"q1","state":"started"})",
                R"({"type":"command_lifecycle","command_uuid":"q1","state":"started"})"},
               {R"({"kind":"user","entry":{"id":"q1","kind":"user","text":"later","at":"2025-01-01T00:00:00Z","turn":"t0"}})"},
               true,
               "",
               [](parser& p) { p.sent["q1"] = queued("q1", "t0"); },
               [](const parser& p) {
                 // While idle, "started" gives the user event once but keeps q1 in sent with
                 // Waiting now false; the second "started" for the same uuid gives no event.
                 ASSERT_TRUE(p.sent.contains("q1"));
                 EXPECT_FALSE(p.sent.at("q1").Waiting);
               }},
              {"side-chain lines in a page",
               {R"({"type":"assistant","isSidechain":true,"message":{"id":"m","content":[{"type":"text","text":"a"}]}})"},
               {}},
              {"side-chain lines in a sub-agent parser",
               {R"({"type":"assistant","isSidechain":true,"parent_tool_use_id":"zz","message":{"id":"m","content":[{"type":"text","text":"a"}]}})"},
               {R"({"kind":"block","parent":"t5","entry":{"id":"m:0","kind":"assistant","text":"a"}})"},
               false,
               "t5"},
              {"parents: carried by conversation lines, not by results, starts and titles",
               {R"({"type":"assistant","parent_tool_use_id":"t7","message":{"id":"m","content":[{"type":"text","text":"a"}]}})",
                R"({"type":"system","subtype":"init","parent_tool_use_id":"t7","model":"claude-x","permissionMode":"plan"})",
                R"({"type":"custom-title","parent_tool_use_id":"t7","customTitle":"T"})",
                R"({"type":"result","parent_tool_use_id":"t7","subtype":"success"})",
                R"({"type":"assistant","parent_tool_use_id":null,"message":{"id":"n","content":[{"type":"text","text":"b"}]}})"},
               {R"({"kind":"block","parent":"t7","entry":{"id":"m:0","kind":"assistant","text":"a"}})",
                R"({"kind":"started","model":"claude-x","mode":"plan"})",
                R"({"kind":"title","text":"T"})",
                R"({"kind":"turn","turn_end":{"outcome":"done"}})",
                R"({"kind":"block","entry":{"id":"n:0","kind":"assistant","text":"b"}})"}},
              {"retries", {R"({"type":"system","subtype":"api_retry","uuid":"r1","attempt":2,"max_retries":10,"error":{"error":{"message":"Overloaded"},"message":"x"}})", R"({"type":"system","subtype":"api_retry","uuid":"r2","attempt":3,"error":"timeout"})", R"({"type":"system","subtype":"api_retry","uuid":"r3","max_retries":4,"error":{"message":"m"}})", R"({"type":"system","subtype":"api_retry","uuid":"r4","error":5})"}, {R"({"kind":"note","id":"retry-r1","text":"Retrying (attempt 2 of 10): Overloaded","entry":{"id":"retry-r1","kind":"note","text":"Retrying (attempt 2 of 10): Overloaded","note_kind":"retry"}})", R"({"kind":"note","id":"retry-r2","text":"Retrying (attempt 3): timeout","entry":{"id":"retry-r2","kind":"note","text":"Retrying (attempt 3): timeout","note_kind":"retry"}})", R"({"kind":"note","id":"retry-r3","text":"Retrying: m","entry":{"id":"retry-r3","kind":"note","text":"Retrying: m","note_kind":"retry"}})", R"({"kind":"note","id":"retry-r4","text":"Retrying","entry":{"id":"retry-r4","kind":"note","text":"Retrying","note_kind":"retry"}})"}},
              {"a queued command in a transcript",
               {R"({"type":"attachment","uuid":"qc","attachment":{"type":"queued_command","prompt":"and then","humanTurn":true}})",
                R"({"type":"attachment","uuid":"qd","attachment":{"type":"queued_command","prompt":"not typed","humanTurn":false}})"},
               {R"({"kind":"user","entry":{"id":"qc","kind":"user","text":"and then","turn":"qc"}})"}},
              {"lines that give nothing",
               {R"({"type":"weird"})", R"({"type":"user","message":"text"})",
                R"({"type":"user","message":{"content":{"a":1}}})",
                R"({"type":"assistant","message":{"content":"text"}})", R"({"type":"assistant"})",
                R"({"type":"stream_event","event":[1]})", R"({"type":"system","subtype":"other"})",
                R"({"type":"command_lifecycle","state":"odd"})",
                R"({"type":"attachment","attachment":null})"},
               {}},
              {"a value of the wrong type counts as missing",
               {R"({"type":"user","uuid":7,"isMeta":"yes","message":{"content":"hi"}})",
                R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":5},"junk",{"type":"text","text":"ok"}]}})",
                R"({"type":"attachment","uuid":"q","attachment":{"type":"queued_command","prompt":"go","humanTurn":true,"filename":7}})",
                R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"s","usage":"bad"}}})",
                R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x","source":{"type":1}}}})"},
               {R"({"kind":"user","entry":{"id":"","kind":"user","text":"hi"}})",
                R"({"kind":"block","entry":{"id":"m:2","kind":"assistant","text":"ok"}})",
                R"({"kind":"user","entry":{"id":"q","kind":"user","text":"go","turn":"q"}})",
                R"({"kind":"block","entry":{"id":"s:0","kind":"assistant","text":"x","streaming":true,"turn":"q"}})"}},
              {"a line's folder replaces the parser's",
               {R"({"type":"weird","cwd":"/w"})", R"({"type":"weird","cwd":""})"},
               {},
               false,
               "",
               nullptr,
               [](const parser& p) { EXPECT_EQ(p.cwd, "/w"); }},
          };
  // Each case gets its own parser; live and under are set before setup so setup can override them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser p = newParser("/start");
    p.live = c.live;
    p.under = c.under;
    if (c.live) p.at = {};
    if (c.setup) c.setup(p);
    // A copy of the lines, so the fixed time can be inserted without changing the case table.
    std::vector<std::string> lines = c.lines;
    // The time is inserted just after the opening brace, giving for example
    // {"timestamp":"2025-01-01T00:00:09Z","type":"system",...}. This requires each live line to
    // start with "{" and hold at least one other key, else the comma left behind breaks the JSON.
    // Lines that already carry a time keep their own.
    if (c.live) {
      // Live lines without a time take the current one; give them a fixed one.
      for (auto& l : lines)
        if (!base::Contains(l, "\"timestamp\""))
          l.insert(1, R"("timestamp":"2025-01-01T00:00:09Z",)");
    }
    // The whole ordered list is compared, so an extra, missing or reordered event fails the case.
    EXPECT_EQ(feedAll(p, lines), c.want);
    if (c.check) c.check(p);
  }
}

// Covers how line times are read: the current time for live lines without one, zero for unparsable
// text, and the upper year bound.
TEST_F(ParserTest, LiveLinesWithoutTimeTakeTheCurrentTime) {
  parser p = newParser("/w");
  p.live = true;
  // Taken before the feed, so an entry time at or after it shows the current time was used rather
  // than zero.
  base::Time before = base::Now();
  auto events = p.feed(*decodeLine(R"({"type":"user","uuid":"u","message":{"content":"hi"}})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GE(events[0].Entry->At, before);
  // A live prompt with no turn set by the codec gets no turn of its own, unlike a transcript
  // prompt, which opens a turn named after its uuid.
  EXPECT_TRUE(events[0].Entry->Turn.empty());

  // A time that does not parse is no time, live or not.
  events = p.feed(*decodeLine(
      R"({"type":"user","uuid":"u","timestamp":"yesterday","message":{"content":"hi"}})"));
  ASSERT_EQ(events.size(), 1u);
  // An unparsable time yields a zero time, not the current time, even though this parser is live.
  EXPECT_TRUE(base::IsZero(events[0].Entry->At));
  // Any year up to 9999 is a time.
  events = p.feed(*decodeLine(
      R"({"type":"user","uuid":"u","timestamp":"9999-12-31T23:59:59Z","message":{"content":"hi"}})"));
  ASSERT_EQ(events.size(), 1u);
  // The last second of year 9999 still parses to a nonzero time.
  EXPECT_FALSE(base::IsZero(events[0].Entry->At));
}

// User images: the url image is counted in Images but not saved, and the base64 one is saved and
// named by its position among the message's images, hence "Image 2".
TEST_F(ParserTest, ImagesOfUserMessages) {
  parser p = newParser("/w");
  // Two image blocks, only the second one kept; then the agent attaches a mentioned file.
  auto got = p.feed(*decodeLine(
      R"({"type":"user","uuid":"u1","message":{"content":[{"type":"text","text":"see @shot.png and @docs/a.md"},{"type":"image","source":{"type":"url","url":"http://x"}},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGVsbG8="}}]}})"));
  ASSERT_EQ(got.size(), 1u);
  // Keeps the first entry alive, so the check after the attachment line can show that a shown
  // entry is not edited in place.
  std::shared_ptr<const model::Entry> first = got[0].Entry;
  const model::Entry& e = *first;
  EXPECT_EQ(e.Images, 2);
  ASSERT_EQ(e.Pictures.size(), 1u);
  EXPECT_EQ(e.Pictures[0].Name, "Image 2");
  EXPECT_TRUE(e.Pictures[0].Path.starts_with(sys::Join({dir_, "attach", "transcripts"})));
  EXPECT_TRUE(sys::Exists(e.Pictures[0].Path));
  // The parser remembers the last top-level user entry shown, which is what later attachment lines
  // add pictures to.
  EXPECT_EQ(p.said, got[0].Entry);

  // An attachment line that carries a gif for a file; FILE is replaced per call.
  const std::string attach =
      R"({"type":"attachment","attachment":{"type":"file","filename":"FILE","content":{"type":"image","file":{"type":"image/gif","base64":"R0lGODlh"}}}})";
  // A decoded line's raw values are views into its text, which lives to the end of the feed.
  auto withFile = [&](std::string_view file) {
    std::string l = attach;
    l.replace(l.find("FILE"), 4, file);
    return l;
  };
  // The prompt mentioned @shot.png, so the attachment re-sends u1 as a new "user" event with a
  // second picture. Its From is the name made absolute against /w, and the saved file takes the
  // .gif extension from the image's media type.
  got = p.feed(*decodeLine(withFile("shot.png")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "user");
  EXPECT_EQ(got[0].Entry->ID, "u1");
  ASSERT_EQ(got[0].Entry->Pictures.size(), 2u);
  const model::Attachment& a = got[0].Entry->Pictures[1];
  EXPECT_EQ(a.Name, "shot.png");
  EXPECT_EQ(a.From, "/w/shot.png");
  EXPECT_TRUE(a.Path.ends_with(".gif"));
  // The event carries a new entry; the one kept from the first feed still has one picture.
  EXPECT_EQ(e.Pictures.size(), 1u) << "an entry already shown never changes";

  // The absolute form of the same file gives nothing, so relative and absolute names are compared
  // once made absolute. The other two lines name a file that was never mentioned and a mention
  // that is not an image.
  EXPECT_TRUE(p.feed(*decodeLine(withFile("/w/shot.png"))).empty()) << "the same file again";
  EXPECT_TRUE(p.feed(*decodeLine(withFile("other.png"))).empty())
      << "a file the message did not mention";
  EXPECT_TRUE(p.feed(*decodeLine(withFile("docs/a.md"))).empty()) << "a mention that is no image";
}

// Images the agent reads: a Read call is recorded in reads only for an image path, made absolute
// against /w. main.go is not recorded.
TEST_F(ParserTest, ImagesReadByTheAgent) {
  parser p = newParser("/w");
  feedAll(
      p,
      {R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"pics/shot.png"}},{"type":"tool_use","id":"r2","name":"Read","input":{"file_path":"main.go"}}]}})"});
  EXPECT_EQ(p.reads, (std::map<std::string, std::string>{{"r1", "/w/pics/shot.png"}}));
  // The tool result's text joins its text block and one "[image]" per image block with newlines.
  // The image with bad base64 is shown as a marker but neither saved nor numbered, so the webp is
  // "Image 1". Its From comes from reads, and the reads entry is removed once used.
  auto got = p.feed(*decodeLine(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"r1","content":[{"type":"text","text":"an image"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"bad base64!"}},{"type":"image","source":{"type":"base64","media_type":"image/webp","data":"aGVsbG8="}}]}]}})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "an image\n[image]\n[image]");
  ASSERT_EQ(got[0].Images.size(), 1u);
  EXPECT_EQ(got[0].Images[0].Name, "Image 1") << "an image that cannot be kept does not count";
  EXPECT_EQ(got[0].Images[0].From, "/w/pics/shot.png");
  EXPECT_TRUE(got[0].Images[0].Path.ends_with(".webp"));
  EXPECT_TRUE(p.reads.empty());
}

// Renders events compactly, one per line: the kind, then the entry id or else the event id, then
// "<parent" when nested. Used to compare a whole session's shape at a glance.
std::string kinds(const std::vector<model::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.Kind;
    if (e.Entry)
      out += " " + e.Entry->ID;
    else if (!e.ID.empty())
      out += " " + e.ID;
    if (!e.Parent.empty()) out += " <" + e.Parent;
    out += "\n";
  }
  return out;
}

// Like feedAll, but keeps the events themselves and drops undecodable lines silently.
std::vector<model::Event> feedFile(parser& p, const std::string& path) {
  std::vector<model::Event> out;
  for (const auto& text : readLines(path)) {
    auto l = decodeLine(text);
    if (!l) continue;
    for (auto& e : p.feed(*l)) out.push_back(std::move(e));
  }
  return out;
}

// Reads one sample session twice. The transcript parser knows sessionDir, so it also reads the
// sub-agent's transcript; those are the events with parent t2.
TEST_F(ParserTest, LiveAndTranscriptGiveTheSameSession) {
  const std::string session = std::string(VELNA_TESTDATA) + "/parser/session";

  parser stored = newParser("/start");
  stored.sessionDir = session;
  auto fromTranscript = feedFile(stored, session + ".jsonl");
  EXPECT_EQ(kinds(fromTranscript),
            "started\n"
            "user u1\n"
            "block m1:0\n"
            "block t1\n"
            "result t1\n"
            "block t2\n"
            "block st1 <t2\n"
            "result st1 <t2\n"
            "block sm2:0 <t2\n"
            "result t2\n"
            "block m3:0\n"
            "turn\n");

  // The codec opens the live turn with the message's id when it sends it.
  parser live = newParser("/start");
  live.live = true;
  live.sessionDir = session;  // never read live
  live.turn = "u1";
  live.working = true;
  live.turnAt = at("2025-01-01T10:00:01Z");
  auto fromLive = feedFile(live, session + ".jsonl");

  // Live output holds the same events less the sub-agent's transcript, and times the turn
  // itself.
  std::vector<std::string> want, got;
  // Live output lacks the nested events, so they are skipped. The live parser times the turn from
  // the turnAt set above, giving 10 s where the transcript's turn end says 9 s. Only that duration
  // is adjusted, and every other byte must match.
  for (const auto& e : fromTranscript) {
    if (!e.Parent.empty()) continue;
    if (e.TurnEnd) {
      EXPECT_EQ(e.TurnEnd->Took, std::chrono::seconds(9));
      model::Event timed = e;
      // The turn end is copied into a new shared object, so the transcript's own event keeps its 9
      // s for the later checks.
      auto end = std::make_shared<model::TurnEnd>(*e.TurnEnd);
      end->Took = std::chrono::seconds(10);
      timed.TurnEnd = end;
      want.push_back(js(timed));
      continue;
    }
    want.push_back(js(e));
  }
  for (const auto& e : fromLive) got.push_back(js(e));
  EXPECT_EQ(got, want);

  // Details the transcript gives.
  for (const auto& e : fromTranscript) {
    // Every user and block event of the transcript, nested ones included, belongs to turn u1, the
    // prompt's uuid.
    if (e.Kind == "user" || e.Kind == "block") {
      EXPECT_EQ(e.Entry->Turn, "u1") << js(e);
    }
  }
  // Index 3 is "block t1" in the order checked above: an edit tool whose summary is the file name
  // and whose readable input is the diff of the edit.
  const model::Event& edit = fromTranscript[3];
  EXPECT_EQ(edit.Entry->Tool->Summary, "main.go");
  EXPECT_EQ(edit.Entry->Tool->Input, "- a\n- b\n+ a\n");
  EXPECT_EQ(edit.Entry->At, at("2025-01-01T10:00:03Z"));
  EXPECT_EQ(
      js(fromTranscript[4]),
      R"({"kind":"result","id":"t1","text":"The file was edited","edits":[{"path":"/w/main.go","op":"edit","hunks":[{"old_start":3,"new_start":3,"old":"a\nb","new":"a"}]}],"state":"done"})");
  // Index 5 is the sub-agent's tool call, and index 6 is the sub-agent's own shell call read from
  // its transcript.
  const model::ToolCall& task = *fromTranscript[5].Entry->Tool;
  EXPECT_EQ(task.Kind, "subagent");
  EXPECT_EQ(js(*task.Agent),
            R"({"type":"general","description":"Check tests","status":"running"})");
  EXPECT_EQ(fromTranscript[6].Entry->Tool->Summary, "go test ./...");
  EXPECT_EQ(fromTranscript[8].Entry->At, at("2025-01-01T10:00:09Z"))
      << "a sub-agent line without a time takes the time of the line that read it";
  // The final turn event carries the reported cost and the token usage, with the turn end named
  // after turn u1.
  EXPECT_EQ(
      js(fromTranscript.back()),
      R"({"kind":"turn","cost":0.25,"turn":"u1","turn_end":{"id":"u1","outcome":"done","took":9000000000,"cost":0.25,"usage":{"In":40,"Out":12,"CacheRead":300,"CacheWrite":20,"Context":237,"Window":200000}}})");
  // The result line closes the turn in both parsers: the transcript's turn is cleared and the live
  // parser stops working.
  EXPECT_TRUE(stored.turn.empty());
  EXPECT_FALSE(live.working);

  // A live status line starts a turn of the agent's own; a transcript has none.
  const std::string status =
      R"({"type":"system","subtype":"status","uuid":"s9","timestamp":"2025-01-01T10:01:00Z"})";
  // After the turn ended, a status line opens an agent-own turn live, giving a turn event and a
  // note, and gives nothing from a transcript.
  EXPECT_EQ(live.feed(*decodeLine(status)).size(), 2u);
  EXPECT_TRUE(stored.feed(*decodeLine(status)).empty());
}

// The event kinds and the closed sets of their fields.
void checkEvent(const model::Event& e) {
  static const std::set<std::string> eventKinds = {"user",   "note", "block", "delta",
                                                   "result", "turn", "title", "started"};
  static const std::set<std::string> entryKinds = {"user", "assistant", "thinking", "tool", "note"};
  static const std::set<std::string> toolKinds = {
      "", "read", "search", "shell", "edit", "write", "fetch", "plan", "ask", "mcp", "subagent"};
  static const std::set<std::string> states = {"",       "running", "done",
                                               "failed", "denied",  "interrupted"};
  EXPECT_TRUE(eventKinds.contains(e.Kind)) << e.Kind;
  EXPECT_TRUE(states.contains(e.State)) << e.State;
  if (e.Entry) {
    EXPECT_TRUE(entryKinds.contains(e.Entry->Kind)) << e.Entry->Kind;
    if (e.Entry->Tool) {
      EXPECT_TRUE(toolKinds.contains(e.Entry->Tool->Kind));
      EXPECT_TRUE(states.contains(e.Entry->Tool->State));
    }
  }
  // A turn event that does not report work must close the turn with a TurnEnd.
  if (e.Kind == "turn" && !e.Working) {
    EXPECT_NE(e.TurnEnd, nullptr);
  }
  // Whatever the input, every event must still marshal.
  EXPECT_TRUE(json::Marshal(e).has_value());
}

// Mangled copies of real lines: truncated at every byte, and with random edits.
std::vector<std::string> mangled(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::mt19937 rng(20250101);  // fixed, so a failure repeats
  const std::string alphabet = "{}[]\":,0123456789-.eE tnfux\\/\n";
  for (const auto& l : lines) {
    for (size_t n = 0; n < l.size(); n += 3) out.push_back(l.substr(0, n));
    for (int k = 0; k < 40 && !l.empty(); ++k) {
      std::string m = l;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int j = 0; j < edits && !m.empty(); ++j) {
        size_t at = rng() % m.size();
        // Each edit either swaps in a byte common in JSON, erases up to 8 bytes, inserts a copy of
        // up to 12 bytes taken from elsewhere in the line (substr stops at the end), or writes any
        // byte at all, invalid UTF-8 included.
        switch (rng() % 4) {
          case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: m.erase(at, 1 + rng() % 8); break;
          case 2: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 12)); break;
          default: m[at] = static_cast<char>(rng() % 256);
        }
      }
      out.push_back(m);
    }
  }
  return out;
}

// Feeds real session, variety and sub-agent lines, plus hand-made lines of wrong types and huge
// numbers, all mangled, in both modes, and checks every event against the closed sets.
TEST_F(ParserTest, BadInputNeverBreaksTheParser) {
  const std::string data = std::string(VELNA_TESTDATA) + "/parser/";
  std::vector<std::string> lines = readLines(data + "session.jsonl");
  for (const auto& l : readLines(data + "variety.jsonl")) lines.push_back(l);
  for (const auto& l : readLines(data + "session/subagents/agent-a1.jsonl")) lines.push_back(l);
  // Every field of the wrong type, and numbers beyond what their fields hold.
  lines.push_back(
      R"({"type":["user"],"uuid":{},"message":{"id":1,"content":[{"type":"tool_result","content":7,"is_error":"x"}]},"toolUseResult":{"filePath":1,"structuredPatch":"x","agentId":["a1"]}})");
  lines.push_back(
      R"({"type":"result","subtype":"error","total_cost_usd":1e400,"duration_ms":9223372036854775807,"usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}})");
  lines.push_back(
      R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807},"content":[{"type":"tool_use","id":"x","name":"Other","input":{"a":1e999,"b":[[[[[]]]]]}}]}})");

  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "transcript");
    parser p = newParser("/w");
    p.live = live;
    p.sessionDir = data + "session";
    std::vector<std::string> inputs = mangled(lines);
    // 100000 nested brackets and 100000 open braces test deep nesting; such text must decode or be
    // refused without breaking the parser.
    inputs.push_back(R"({"type":"user","message":)" + std::string(100000, '[') + "]}");
    inputs.push_back(std::string(100000, '{'));
    for (const auto& text : inputs) {
      auto l = decodeLine(text);
      if (!l) continue;
      for (const auto& e : p.feed(*l)) {
        checkEvent(e);
        // Stops at the first failing event and names the input, so one fault does not flood the
        // log.
        if (::testing::Test::HasFailure()) FAIL() << "after the line " << text;
      }
      // Whatever came before, a decoded result line leaves no turn, no work and no turn start
      // time.
      if (l->Type == "result") {
        EXPECT_FALSE(p.working);
        EXPECT_TRUE(p.turn.empty());
        EXPECT_TRUE(base::IsZero(p.turnAt));
      }
    }
    // The parser still reads good lines as it should.
    p.turn.clear();
    p.working = false;
    auto got = feedAll(
        p,
        {R"({"type":"user","uuid":"fin","timestamp":"2025-01-01T00:00:00Z","message":{"content":"done?"}})",
         R"({"type":"assistant","timestamp":"2025-01-01T00:00:00Z","message":{"id":"fresh","content":[{"type":"text","text":"yes"}]}})"});
    // A transcript prompt opens turn "fin" and the assistant block joins it; live, the codec opens
    // turns, so neither entry has one.
    const std::string turn = live ? "" : R"(,"turn":"fin")";
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            R"({"kind":"user","entry":{"id":"fin","kind":"user","text":"done?","at":"2025-01-01T00:00:00Z")" +
                turn + "}}",
            R"({"kind":"block","entry":{"id":"fresh:0","kind":"assistant","text":"yes","at":"2025-01-01T00:00:00Z")" +
                turn + "}}"}));
  }
}

// The quick way for delta lines gives what decodeLine and feed give, and leaves the parser as
// they do; a line it does not take is left to them untouched.
TEST_F(ParserTest, DeltaLinesTheQuickWayAsTheGeneralWay) {
  // Both parsers of a comparison start from this state. The top-level stream (parent "") is in
  // message msg_1 and parent tu-p in msg_sub. toolKeys maps "message:index" to a tool id, so
  // arguments at index 1 at top level go to toolu_1.
  auto fresh = [] {
    parser p = newParser("/start");
    p.live = true;
    p.streaming[""] = "msg_1";
    p.streaming["tu-p"] = "msg_sub";
    p.toolKeys["msg_1:1"] = "toolu_1";
    p.toolKeys["msg_sub:2"] = "toolu_2";
    return p;
  };
  // Builds a content_block_delta line with the given delta, index and extra top-level keys
  // appended after the event; fmt::format needs the literal braces doubled.
  auto delta = [](std::string_view d, std::string_view index = "0", std::string_view more = "") {
    return fmt::format(
        R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":{},"delta":{}}}{}}})",
        index, d, more);
  };
  const std::string text = R"({"type":"text_delta","text":"Hi"})";
  struct {
    const char* name;
    std::string line;
    bool quick;
  } cases[] = {
      {"text", delta(text, "0", R"(,"session_id":"s","parent_tool_use_id":null,"uuid":"u")"), true},
      {"a sub-agent's text", delta(text, "3", R"(,"parent_tool_use_id":"tu-p")"), true},
      {"under a parent with no message", delta(text, "0", R"(,"parent_tool_use_id":"tu-x")"), true},
      {"thinking", delta(R"({"type":"thinking_delta","thinking":"hmm"})"), true},
      {"empty thinking", delta(R"({"type":"thinking_delta","thinking":""})"), true},
      {"null thinking", delta(R"({"type":"thinking_delta","thinking":null})"), true},
      {"arguments", delta(R"({"type":"input_json_delta","partial_json":"{\"a\":"})", "1"), true},
      {"a sub-agent's arguments",
       delta(R"({"type":"input_json_delta","partial_json":"[1"})", "2",
             R"(,"parent_tool_use_id":"tu-p")"),
       true},
      {"arguments of no tool", delta(R"({"type":"input_json_delta","partial_json":"x"})", "5"),
       true},
      {"empty arguments", delta(R"({"type":"input_json_delta","partial_json":""})", "1"), true},
      {"a signature", delta(R"({"type":"signature_delta","signature":"abc"})"), true},
      {"keys in another order",
       R"({"uuid":"u","event":{"delta":{"text":"Hi","type":"text_delta"},"index":2,"type":"content_block_delta"},"type":"stream_event"})",
       true},
      {"escapes and bad UTF-8",
       delta(R"({"type":"text_delta","text":"a\"b\\n\u00e9\ud83d\ude00\n\ud800 )"
             "\xff\xc3\"}"),
       true},
      {"escaped keys and types",
       R"({"ty\u0070e":"stream\u005fevent","event":{"type":"content_block_delta","index":0,"delt\u0061":{"type":"text\u005fdelta","text":"x"}}})",
       true},
      {"extra keys at every level",
       delta(R"({"type":"text_delta","text":"x","signature":"s","more":[1,{"a":null}]})", "0",
             R"(,"message":{"content":[1,2]},"isSidechain":false,"timestamp":"bad")"),
       true},
      {"extra keys of the event",
       R"({"type":"stream_event","event":{"type":"content_block_delta","usage":7,"message":"m","index":0,"delta":{"type":"text_delta","text":"x"},"content_block":[]}})",
       true},
      {"a folder", delta(text, "0", R"(,"cwd":"/elsewhere")"), true},
      {"an empty folder", delta(text, "0", R"(,"cwd":"")"), true},
      {"empty text", delta(R"({"type":"text_delta","text":""})"), true},
      {"null text", delta(R"({"type":"text_delta","text":null})"), true},
      {"no text", delta(R"({"type":"text_delta"})"), true},
      {"a negative index", delta(text, "-1"), true},
      {"a null index", delta(text, "null"), true},
      {"no index",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
       true},
      {"spaces",
       " { \"type\" : \"stream_event\" , \"event\" : { \"type\" : \"content_block_delta\" , "
       "\"delta\" : { \"type\" : \"text_delta\" , \"text\" : \"x\" } } }  ",
       true},
      // The general way's own: Go's rules for keys, kinds and numbers.
      {"a fractional index", delta(text, "1.5"), false},
      {"an index in exponent form", delta(text, "1e0"), false},
      {"an index beyond 64 bits", delta(text, "99999999999999999999"), false},
      {"an index as a text", delta(text, R"("2")"), false},
      {"a key in another case", delta(R"({"type":"text_delta","TEXT":"x"})"), false},
      {"a line key in another case",
       R"({"Type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
       false},
      {"a key that folds with a long s",
       delta(text, "0",
             ","
             "\"i\xc5\xbfSidechain\":true"),
       false},
      {"a key given twice", delta(R"({"type":"text_delta","text":"a","text":"b"})"), false},
      {"the event given twice", delta(text, "0", R"(,"event":{"type":"message_stop"})"), false},
      {"text of another kind", delta(R"({"type":"text_delta","text":5})"), false},
      {"a parent of another kind", delta(text, "0", R"(,"parent_tool_use_id":5)"), false},
      {"a sub-agent's own line", delta(text, "0", R"(,"isSidechain":true)"), false},
      {"a sidechain of another kind", delta(text, "0", R"(,"isSidechain":"yes")"), false},
      {"a folder of another kind", delta(text, "0", R"(,"cwd":["/x"])"), false},
      {"a delta of no type", delta(R"({"text":"x"})"), true},
      {"a delta that is no object", delta(R"("x")"), false},
      {"no delta", R"({"type":"stream_event","event":{"type":"content_block_delta","index":0}})",
       false},
      {"a null event", R"({"type":"stream_event","event":null})", false},
      {"no event", R"({"type":"stream_event"})", false},
      {"trailing bytes", delta(text) + " x", false},
      {"a message's start",
       R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}}})", false},
      {"a block's start",
       R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})",
       false},
      {"an assistant line",
       R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"x"}]}})",
       false},
      {"a control line", R"({"type":"control_cancel_request","request_id":"r"})", false},
      {"a line of no type", R"({"event":{"type":"content_block_delta"}})", false},
      {"a list", "[1]", false},
      {"not JSON", "stream_event", false},
  };

  // Events and state alike; anything feed can change on a delta line.
  auto same = [&](const std::string& line) {
    // Compares the quick and the general way on one line, each with its own fresh parser. When
    // feedDelta refuses a line, it must add no event and leave cwd as it was. When it takes one,
    // decodeLine must accept the line too, and the events, cwd, streaming and toolKeys must all
    // match those of feed.
    parser quick = fresh(), general = fresh();
    std::vector<model::Event> got;
    bool took = quick.feedDelta(line, got);
    std::vector<std::string> gotJS, wantJS;
    for (const auto& e : got) gotJS.push_back(js(e));
    if (!took) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(quick.cwd, "/start");
      return took;
    }
    auto l = decodeLine(line);
    EXPECT_TRUE(l.has_value());
    if (l) {
      for (const auto& e : general.feed(*l)) wantJS.push_back(js(e));
    }
    EXPECT_EQ(gotJS, wantJS);
    EXPECT_EQ(quick.cwd, general.cwd);
    EXPECT_EQ(quick.streaming, general.streaming);
    EXPECT_EQ(quick.toolKeys, general.toolKeys);
    return took;
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same(c.line), c.quick);
    lines.push_back(c.line);
  }
  // Whatever the quick way takes of broken copies, it reads as the general way does.
  size_t taken = 0;
  // Mangled copies of every case; whichever ones feedDelta takes must still read as feed reads
  // them. The loop stops at the first failure to keep the log short.
  for (const auto& m : mangled(lines)) {
    SCOPED_TRACE(m);
    taken += same(m);
    if (::testing::Test::HasFailure()) break;
  }
  // At least one mangled copy must go the quick way, otherwise the loop above compared nothing.
  EXPECT_GT(taken, 0u);
}

}  // namespace
}  // namespace velna::claude

/*
 * Tests the tandril codec, which turns session update JSON into events. Each test feeds update
 * lines through codec::update, renders every event with EventJSON, and compares the result with
 * the expected JSON text. Other tests check the helpers the codec relies on: prompt echo
 * detection, the shell exit trailer, path shortening, and how images in tool results are stored
 * under an attach folder that each test sets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "claude/mentions.h"
#include "sys/files.h"
#include "tandril/codec.h"
#include "tandril/test_events.h"
#include "testing/temp_home.h"

namespace velna::tandril {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A codec in session "S", turn "T", working in /w.
codec session() {
  // The directory /w is the one shortPath strips from tool summaries, which is why "Editing
  // /w/src/a.go" is expected as "Editing src/a.go".
  codec c(agent::Spec{.ID = "t1", .Dir = "/w"});
  c.session = "S";
  c.turn = "T";
  return c;
}

// Each update must already be JSON text, because it is spliced in unquoted as the "update" field.
// The sessionId "S" matches the one session() sets. Doubled braces in the format string are
// literal braces. The events of all updates are flattened into one list, in order.
std::vector<std::string> feed(codec& c, std::initializer_list<std::string_view> updates) {
  std::vector<std::string> out;
  for (auto u : updates) {
    for (const auto& ev : c.update(fmt::format(R"({{"sessionId":"S","update":{}}})", u)))
      out.push_back(EventJSON(ev));
  }
  return out;
}

// Each row pairs a list of updates with every event they should produce, in order. Any update that
// produces no event simply adds nothing to the list.
TEST(TandrilUpdates, Kinds) {
  struct Case {
    std::vector<std::string_view> updates;
    std::vector<std::string> want;
  };
  // In the info case, the report path and the blank "Info:" thought produce no note. The next kept
  // note is still numbered info3, so every message chunk without an id is counted, including the
  // dropped one. The last case lists updates that must yield nothing at all: usage, mode, a tool
  // call with a numeric id, and updates that aren't objects.
  const std::vector<Case> cases =
      {
          // Streamed text: one block, then deltas; a thought of the same message is its own block.
          {{R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"He"}})",
            R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"ll"}})",
            R"({"sessionUpdate":"agent_thought_chunk","messageId":"m","content":{"type":"text","text":"hmm"}})",
            R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"o"}})"},
           {R"({"kind":"block","entry":{"id":"m","kind":"assistant","text":"He","streaming":true,"turn":"T"}})",
            R"({"kind":"delta","id":"m","text":"ll"})",
            R"({"kind":"block","entry":{"id":"think-m","kind":"thinking","text":"hmm","streaming":true,"turn":"T"}})",
            R"({"kind":"delta","id":"m","text":"o"})"}},
          // Chunks without a message id are info notes.
          {{R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Info: Operation cancelled by user."}})",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"  Compacting history  "}})",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"/w/out/report.md"}})",
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"/w/a b.md"}})",
            R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Info:  "}})",
            R"({"sessionUpdate":"agent_message_chunk","messageId":"x","content":{"type":"image","data":"AA=="}})"},
           {R"({"kind":"note","id":"S:info1","text":"Stopped","entry":{"id":"S:info1","kind":"note","text":"Stopped","turn":"T","note_kind":"interrupted"}})",
            R"({"kind":"note","id":"S:info2","text":"Compacting history","entry":{"id":"S:info2","kind":"note","text":"Compacting history","turn":"T"}})",
            R"({"kind":"note","id":"S:info3","text":"/w/a b.md","entry":{"id":"S:info3","kind":"note","text":"/w/a b.md","turn":"T"}})"}},
          // A shell call, its streamed output, and a result with a failing trailer.
          {{R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run tests","kind":"execute","status":"pending","rawInput":{"command":"go test","description":"Test it"}})",
            R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":""}},{"type":"content","content":{"type":"text","text":"ok 1\n"}}]})",
            R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"FAIL\n<shellId: 3 completed with exit code 2>\n"}}]})"},
           {R"({"kind":"block","entry":{"id":"c1","kind":"tool","tool":{"id":"c1","name":"execute","summary":"Test it","input":"$ go test","args":"eyJjb21tYW5kIjoiZ28gdGVzdCIsImRlc2NyaXB0aW9uIjoiVGVzdCBpdCJ9","kind":"shell","state":"running"},"turn":"T"}})",
            R"({"kind":"delta","id":"c1","text":"ok 1\n","field":"output"})",
            R"({"kind":"result","id":"c1","text":"FAIL","failed":true,"exit_code":2,"state":"failed"})"}},
          // An edit that arrives complete: the block, then its result with the edits.
          {{R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Editing /w/src/a.go","kind":"edit","status":"completed","locations":[{"path":"/w/src/a.go"}],"content":[{"type":"diff","path":"/w/src/a.go","oldText":"x := 1","newText":"x := 2"}]})",
            R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"Creating /w/new.txt","kind":"edit","status":"pending","content":[{"type":"diff","path":"/w/new.txt","oldText":"","newText":"hi"}]})"},
           {R"({"kind":"block","entry":{"id":"c2","kind":"tool","tool":{"id":"c2","name":"edit","summary":"Editing src/a.go","kind":"edit","state":"running","edits":[{"path":"/w/src/a.go","op":"edit","hunks":[{"old":"x := 1","new":"x := 2"}]}]},"turn":"T"}})",
            R"({"kind":"result","id":"c2","edits":[{"path":"/w/src/a.go","op":"edit","hunks":[{"old":"x := 1","new":"x := 2"}]}],"state":"done"})",
            R"({"kind":"block","entry":{"id":"c3","kind":"tool","tool":{"id":"c3","name":"edit","summary":"Creating /w/new.txt","kind":"write","state":"running","edits":[{"path":"/w/new.txt","op":"create","hunks":[{"new_start":1,"new":"hi"}]}]},"turn":"T"}})"}},
          // Failed calls: a rejected one is denied; the message stands in for missing text.
          {{R"({"sessionUpdate":"tool_call_update","toolCallId":"c4","status":"failed","rawOutput":{"code":"rejected","message":"The user rejected this"}})",
            R"({"sessionUpdate":"tool_call_update","toolCallId":"c5","status":"failed","rawOutput":{"content":"disk full","code":7}})",
            R"({"sessionUpdate":"tool_call_update","toolCallId":"c6","status":"completed","rawOutput":{"content":{"odd":true}}})"},
           {R"({"kind":"result","id":"c4","text":"The user rejected this","failed":true,"state":"denied"})",
            R"({"kind":"result","id":"c5","text":"disk full","failed":true,"state":"failed"})",
            R"({"kind":"result","id":"c6","state":"done"})"}},
          {{R"({"sessionUpdate":"plan","entries":[{"content":"Read","status":"completed","priority":"high"},{"content":"Write","status":"pending"}]})"},
           {R"({"kind":"block","entry":{"id":"plan-T","kind":"tool","tool":{"id":"plan-T","name":"plan","summary":"2 steps","done":true,"kind":"plan","state":"done","plan":[{"text":"Read","status":"completed"},{"text":"Write","status":"pending"}]},"turn":"T"}})"}},
          {{R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","description":"Review","input":{"hint":"[pr]"}},{"name":"clear","description":"","input":null}]})"},
           {R"({"kind":"commands","commands":[{"name":"review","description":"Review","hint":"[pr]"},{"name":"clear"}]})"}},
          {{R"({"sessionUpdate":"session_info_update","title":"Fix the build"})",
            R"({"sessionUpdate":"session_info_update","title":""})"},
           {R"({"kind":"title","text":"Fix the build"})"}},
          {{R"({"sessionUpdate":"usage_update","used":5,"size":10})",
            R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
            R"({"sessionUpdate":"tool_call","toolCallId":7})", R"("just text")", R"(null)"},
           {}},
      };
  for (const auto& tc : cases) {
    // A fresh codec for each case restarts the per-session counters, so note ids begin at S:info1
    // in every case.
    codec c = session();
    std::vector<std::string> got;
    for (auto u : tc.updates) {
      auto evs = feed(c, {u});
      got.insert(got.end(), evs.begin(), evs.end());
    }
    // Printing the first update identifies which case failed.
    EXPECT_EQ(got, tc.want) << tc.updates.front();
  }
}

// When no turn is set, each user message chunk opens a turn named after its own id (S:u1, S:u2).
// Agent chunks that follow take that turn, including an id-less note. The entry keeps the user
// text verbatim.
TEST(TandrilUpdates, ReplayedTurnsFollowTheUserMessages) {
  codec c = session();
  // Clearing the turn is what makes the codec derive turns from the replayed user messages.
  c.turn.clear();
  auto got = feed(
      c,
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":" Fix it \n"}})",
       R"({"sessionUpdate":"agent_message_chunk","messageId":"a1","content":{"type":"text","text":"Done"}})",
       R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"Thanks"}})",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Bye"}})"});
  EXPECT_THAT(
      got,
      ElementsAre(
          R"({"kind":"user","entry":{"id":"S:u1","kind":"user","text":" Fix it \n","turn":"S:u1"}})",
          R"({"kind":"block","entry":{"id":"a1","kind":"assistant","text":"Done","streaming":true,"turn":"S:u1"}})",
          R"({"kind":"user","entry":{"id":"S:u2","kind":"user","text":"Thanks","turn":"S:u2"}})",
          R"({"kind":"note","id":"S:info1","text":"Bye","entry":{"id":"S:info1","kind":"note","text":"Bye","turn":"S:u2"}})"));
  // The prompted list gets the user texts trimmed of surrounding whitespace, while the entries
  // keep them as sent.
  EXPECT_THAT(c.prompted, ElementsAre("Fix it", "Thanks"));
}

// A title echoes a prompt when it matches the whole prompt, or a prefix of it cut off with an
// ellipsis. Surrounding whitespace and a space before the ellipsis are ignored. A longer text, a
// different one, or one that merely starts with a prompt ("shorter" against "short") does not
// echo.
TEST(TandrilUpdates, Echoes) {
  codec c = session();
  c.prompted = {"Fix the flaky login test please", "short"};
  struct Case {
    std::string title;
    bool echoes;
  };
  for (const Case& tc : std::vector<Case>{
           {"Fix the flaky login test please", true},
           {"  Fix the flaky login\u2026 ", true},
           {"Fix the flaky login \u2026", true},
           {"Fix the flaky login test please and more", false},
           {"Flaky login", false},
           {"short", true},
           {"shorter", false},
       })
    EXPECT_EQ(c.echoes(tc.title), tc.echoes) << tc.title;
  // A title that echoes a prompt is dropped, so the codec emits no title event for it.
  EXPECT_THAT(feed(c, {R"({"sessionUpdate":"session_info_update","title":"Fix the flaky…"})"}),
              IsEmpty());
}

// The trailer is recognised only at the end of the text, though whitespace may follow it. The
// format must be exact: one space after the colon, and a decimal code with at most one minus sign
// that fits in an int. That is why 99999999999 and "--2" give no trailer. When there is no
// trailer, "before" is unused.
TEST(TandrilUpdates, ShellTrailer) {
  struct Case {
    std::string text;
    std::optional<int> code;
    std::string before;  // the text before the trailer
  };
  for (const Case& tc : std::vector<Case>{
           {"out\n<shellId: 12 completed with exit code 0>", 0, "out"},
           {"out\n<shellId: 1 completed with exit code -1>\n\t ", -1, "out"},
           {"out<shellId: 1 completed with exit code 130>", 130, "out"},
           {"<shellId: 1 completed with exit code 2>", 2, ""},
           {"a\n\n<shellId: 4 completed with exit code 2>", 2, "a\n"},
           {"<shellId: 1 completed with exit code 2> and more", std::nullopt, ""},
           {"<shellId: x completed with exit code 2>", std::nullopt, ""},
           {"<shellId: 1 completed with exit code >", std::nullopt, ""},
           {"<shellId: 1 completed with exit code --2>", std::nullopt, ""},
           {"<shellId:  1 completed with exit code 2>", std::nullopt, ""},
           {"<shellId: 1 completed with exit code 99999999999>", std::nullopt, ""},
           {"", std::nullopt, ""},
       }) {
    auto t = shellTrailer(tc.text);
    // A missing trailer and an expected nullopt compare equal here, so the nullopt rows pass only
    // if shellTrailer finds nothing.
    EXPECT_EQ(t ? std::optional<int>(t->code) : std::nullopt, tc.code) << tc.text;
    if (t) {
      // at marks where the kept output ends. In "a\n\n<…>" it drops only the one newline just
      // before the trailer, leaving "a\n".
      EXPECT_EQ(tc.text.substr(0, t->at), tc.before) << tc.text;
    }
  }
}

TEST(TandrilUpdates, ShortPaths) {
  // The prefix is removed only on a whole path component, with or without a trailing slash on dir.
  // So /w/apple stays absolute under /w/app, backslash paths are left as they are, and an empty
  // dir changes nothing.
  EXPECT_EQ(shortPath("/w/app/src/a.go", "/w/app"), "src/a.go");
  EXPECT_EQ(shortPath("/w/app/src/a.go", "/w/app/"), "src/a.go");
  EXPECT_EQ(shortPath("/w/apple/a.go", "/w/app"), "/w/apple/a.go");
  EXPECT_EQ(shortPath("\\w\\app\\a.go", "\\w\\app"), "\\w\\app\\a.go");
  EXPECT_EQ(shortPath("/w/app/a.go", ""), "/w/app/a.go");
}

// A completed read call whose content holds an image yields two events: the tool block, then a
// result that carries Images.
TEST(TandrilUpdates, ResultImages) {
  testing::TempHome home("tandril-img");
  // Attachments go to a folder inside the temporary home. The folder is reset at the end of the
  // test so that later tests don't write into it.
  claude::SetAttachDirForTest(home.Path() + "/attach");
  codec c = session();
  std::string data = base::Base64Encode("\x89PNG pixels");
  auto update = [&](const std::string& id, const std::string& extra) {
    return fmt::format(
        R"({{"sessionUpdate":"tool_call","toolCallId":"{}","title":"Read shot","kind":"read","status":"completed","locations":[{{"path":"/w/shot.png"}}],"content":[{{"type":"content","content":{{"type":"image","mimeType":"image/png","data":"{}"}}}}{}]}})",
        id, data, extra);
  };
  // These envelopes have no sessionId, and the codec still emits both events.
  auto first = c.update(R"({"update":)" + update("r1", "") + "}");
  auto second = c.update(
      R"({"update":)" +
      update(
          "r2",
          R"(,{"type":"content","content":{"type":"image","mimeType":"image/gif","data":"%%%"}})") +
      "}");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  const auto& a = first[1].Images;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].From, "/w/shot.png");
  EXPECT_EQ(a[0].Name, sys::Base(a[0].Path));
  EXPECT_TRUE(a[0].Path.starts_with(home.Path() + "/attach/tandril/"));
  // Only the shape of the stored name is checked: 28 characters ending in .png, taken from the
  // image's mime type.
  EXPECT_TRUE(a[0].Name.ends_with(".png") && a[0].Name.size() == 28);
  EXPECT_EQ(sys::ReadFile(a[0].Path).value_or(""), "\x89PNG pixels");
  // The same image is one file; one that doesn't decode is left out.
  ASSERT_EQ(second[1].Images.size(), 1u);
  // The second call sends the same bytes and gets back the path of the first file, so no second
  // copy is written.
  EXPECT_EQ(second[1].Images[0].Path, a[0].Path);
  // The codec's reads is empty after both completed read calls.
  EXPECT_TRUE(c.reads.empty());
  claude::SetAttachDirForTest("");
}

}  // namespace
}  // namespace velna::tandril

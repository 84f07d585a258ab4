/*
 * Checks the item conversion functions against fixed inputs. Each test feeds JSON items or plain
 * strings and compares the results either field by field or as event JSON produced by the helpers
 * from test_events.h. Table cases put their input in the failure message so that a failing case
 * names itself, and items are decoded through read.
 */
#include "codex/items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codex/test_events.h"

namespace velna::codex {
namespace {

using ::testing::ElementsAre;

// Decodes a test item and records a failure, but still returns the item when its JSON does not
// decode.
item read(std::string_view text) {
  item it;
  EXPECT_FALSE(json::Unmarshal(text, it)) << text;
  return it;
}

TEST(Items, UnwrapShell) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/bin/bash -lc 'ls -la'", "ls -la"},
      {R"(bash -lc "echo \"hi\"\tthere\n\x41\101\u00e9")", "echo \"hi\"\tthere\nAAé"},
      {"/bin/zsh -lc 'git status'", "git status"},
      {"zsh -lc \"cat a\"", "cat a"},
      {"/bin/sh -c `pwd`", "pwd"},
      {"bash -lc 'a' && 'b'", "a' && 'b"},
      {R"(bash -lc "bad \q escape")", "bad \\q escape"},
      {"ls -la", "ls -la"},
      {"sh -c 'x'", "sh -c 'x'"},
      {"/bin/bash -lc ''", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapShell(c.in), c.want) << c.in;
}

TEST(Items, FirstLineArgSummaryResultTextShortPath) {
  // 200 characters are cut to 160 and an ellipsis is appended.
  EXPECT_EQ(firstLine(std::string(200, 'x')), std::string(160, 'x') + "…");
  // Leading blanks are trimmed and only the first line is kept.
  EXPECT_EQ(firstLine("  one\ntwo "), "one");

  // path is empty and query comes before name in key order, so query wins and is cut to its first
  // line.
  EXPECT_EQ(argSummary(R"({"name":"n","path":"","query":"q\nmore"})"), "q");
  // A non-string command is passed over for the next key.
  EXPECT_EQ(argSummary(R"({"command":1,"url":"u"})"), "u");
  // A JSON array has no keys and invalid JSON cannot be read, so both give an empty summary.
  EXPECT_EQ(argSummary(R"(["path"])"), "");
  EXPECT_EQ(argSummary("nope"), "");

  // Result texts: a JSON string is decoded, text parts are joined by newlines with other parts
  // dropped, a message is used when there are no text parts, and otherwise the raw text is
  // returned. Null and empty input give empty text.
  struct {
    std::string in, want;
  } texts[] = {
      {R"("plain")", "plain"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})",
       "a\nb"},
      {R"({"content":[],"message":"m"})", "m"},
      {R"({"content":[]})", R"({"content":[]})"},
      {"42", "42"},
      {"null", ""},
      {"", ""},
  };
  for (const auto& c : texts) EXPECT_EQ(resultText(c.in), c.want) << c.in;

  // A trailing slash on the folder makes no difference to the result.
  EXPECT_EQ(shortPath("/w/p/a.go", "/w/p/"), "a.go");
  EXPECT_EQ(shortPath("/w/p/a.go", "/w/p"), "a.go");
  // A sibling whose name merely starts with the folder's name is not shortened.
  EXPECT_EQ(shortPath("/w/pa.go", "/w/p"), "/w/pa.go");
  EXPECT_EQ(shortPath("/w/p/a.go", ""), "/w/p/a.go");
}

TEST(Items, PrettyWritesAsGoDoes) {
  struct {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"<x>&"]})",
       "{\n  \"a\": [\n    true,\n    null,\n    \"\\u003cx\\u003e\\u0026\"\n  ],\n  \"b\": 1\n}"},
      {R"({"big":12345678901234567890,"f":1.50,"e":1e21,"s":1e-7,"z":{},"l":[]})",
       "{\n  \"big\": 12345678901234567000,\n  \"e\": 1e+21,\n  \"f\": 1.5,\n  \"l\": [],\n"
       "  \"s\": 1e-7,\n  \"z\": {}\n}"},
      {R"("text")", R"("text")"},
      {"not json", "not json"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty(c.in), c.want) << c.in;
}

TEST(Items, Hunks) {
  // One hunk with a context line, so a appears on both sides, b only on the old side and c only on
  // the new.
  auto h = hunks("@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "edit");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].OldStart, 1);
  EXPECT_EQ(h[0].NewStart, 1);
  EXPECT_EQ(h[0].Old, "a\nb");
  EXPECT_EQ(h[0].New, "a\nc");

  // Covers file headers, a function name after the header, a no-newline marker and a header
  // without counts. The final line has no trailing newline.
  h = hunks(
      "--- a/x\n+++ b/x\n@@ -12,5 +14,6 @@ f()\n-x\n\\ No newline at end of file\n+y\n@@ -30 +31 "
      "@@\n+z",
      "edit");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].OldStart, 12);
  EXPECT_EQ(h[0].NewStart, 14);
  EXPECT_EQ(h[0].Old, "x");
  EXPECT_EQ(h[0].New, "y");
  EXPECT_EQ(h[1].OldStart, 30);
  EXPECT_EQ(h[1].NewStart, 31);
  EXPECT_EQ(h[1].Old, "");
  EXPECT_EQ(h[1].New, "z");

  h = hunks("line 1\nline 2\n", "create");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].NewStart, 1);
  EXPECT_EQ(h[0].New, "line 1\nline 2");
  h = hunks("gone\n", "delete");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].OldStart, 1);
  EXPECT_EQ(h[0].Old, "gone");
  EXPECT_TRUE(hunks("whatever", "edit").empty());

  // A zero old start stays 0, and a non-numeric field parses to 0 without stopping the new start.
  EXPECT_EQ(hunkStarts("@@ -0,0 +1,3 @@"), std::make_pair(int64_t(0), int64_t(1)));
  EXPECT_EQ(hunkStarts("@@ -x +7 @@"), std::make_pair(int64_t(0), int64_t(7)));
}

TEST(Items, ToolCalls) {
  // Each case checks kind, name and summary with folder /w. Actions of one type reclassify a shell
  // call, and mixed or missing actions leave it a shell call. A single add is a write while two
  // changes are an edit, and paths outside /w stay whole. Dynamic tools and image generation get
  // no kind.
  struct {
    std::string item, kind, name, summary;
  } cases[] = {
      {R"({"type":"commandExecution","id":"c","command":"/bin/bash -lc 'cat a'",
          "commandActions":[{"type":"read"},{"type":"read"}]})",
       "read", "shell", "cat a"},
      {R"({"type":"commandExecution","id":"c","command":"rg x",
          "commandActions":[{"type":"listFiles"},{"type":"listFiles"}]})",
       "search", "shell", "rg x"},
      {R"({"type":"commandExecution","id":"c","command":"x",
          "commandActions":[{"type":"read"},{"type":"search"}]})",
       "shell", "shell", "x"},
      {R"({"type":"commandExecution","id":"c","command":"x"})", "shell", "shell", "x"},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"/w/new.go","kind":{"type":"add"},
          "diff":"x\n"}]})",
       "write", "apply_patch", "new.go"},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"/w/a","kind":{"type":"add"}},
          {"path":"/o/b","kind":{"type":"update"}}]})",
       "edit", "apply_patch", "a, /o/b"},
      {R"({"type":"mcpToolCall","id":"m","server":"s","tool":"t","arguments":{"path":"p"}})", "mcp",
       "mcp__s__t", "p"},
      {R"({"type":"dynamicToolCall","id":"d","tool":"dyn","arguments":{"name":"n"}})", "", "dyn",
       "n"},
      {R"({"type":"webSearch","id":"w","query":"q"})", "search", "web_search", "q"},
      {R"({"type":"imageView","id":"i","path":"/w/i.png"})", "read", "view_image", "i.png"},
      {R"({"type":"imageGeneration","id":"g"})", "", "image_generation", ""},
      {R"({"type":"collabAgentToolCall","id":"s","tool":"spawn","prompt":"  do it\nnow"})",
       "subagent", "spawn", "do it"},
  };
  for (const auto& c : cases) {
    auto t = tool(read(c.item), "/w");
    ASSERT_TRUE(t) << c.item;
    EXPECT_EQ(t->Kind, c.kind) << c.item;
    EXPECT_EQ(t->Name, c.name) << c.item;
    EXPECT_EQ(t->Summary, c.summary) << c.item;
    // Every tool call starts in the running state.
    EXPECT_EQ(t->State, "running");
  }
  // An unknown item type yields no tool call.
  EXPECT_FALSE(tool(read(R"({"type":"somethingNew","id":"x"})"), "/w"));

  auto cmd = tool(read(R"({"type":"commandExecution","id":"c","command":"bash -lc 'ls'",
                           "cwd":"/w"})"),
                  "/w");
  EXPECT_EQ(cmd->Input, "$ ls");
  // Args keep the command still wrapped, while Input shows it unwrapped.
  EXPECT_EQ(cmd->Args.data, R"({"command":"bash -lc 'ls'","cwd":"/w"})");
  auto patch = tool(read(R"({"type":"fileChange","id":"f","changes":[{"diff":"d",
                             "kind":{"move_path":null,"type":"update"},"path":"p"}]})"),
                    "");
  // A null move_path decodes to empty, and fields are written in declared order, not in input
  // order.
  EXPECT_EQ(patch->Args.data,
            R"([{"path":"p","kind":{"type":"update","move_path":""},"diff":"d"}])");
  auto mcp = tool(read(R"({"type":"mcpToolCall","id":"m","arguments":{"b":2,"a":1}})"), "");
  // Input is re-indented with sorted keys, while Args keep the raw arguments byte for byte.
  EXPECT_EQ(mcp->Input, "{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_EQ(mcp->Args.data, R"({"b":2,"a":1})");
  auto sub = tool(read(R"({"type":"collabAgentToolCall","id":"s","prompt":"p"})"), "");
  ASSERT_TRUE(sub->Agent);
  // The subagent record takes the prompt's first line as its description.
  EXPECT_EQ(json::Marshal(*sub->Agent).value(),
            R"({"type":"agent","description":"p","status":"running"})");
}

TEST(Items, Results) {
  // A non-zero exit fails the command, and a declined one is denied without an exit code. A null
  // error does not fail a call, an error message becomes the text, and success false fails. Images
  // come from path or savedPath. A completed delete carries its edit, while a failed change
  // carries none.
  struct {
    std::string item, want;
  } cases[] = {
      {R"({"type":"commandExecution","id":"c","status":"completed","aggregatedOutput":"out",
          "exitCode":2})",
       R"({"kind":"result","id":"c","text":"out","failed":true,"exit_code":2,"state":"failed"})"},
      {R"({"type":"commandExecution","id":"c","status":"completed","exitCode":0})",
       R"({"kind":"result","id":"c","exit_code":0,"state":"done"})"},
      {R"({"type":"commandExecution","id":"c","status":"declined","exitCode":null})",
       R"({"kind":"result","id":"c","state":"denied"})"},
      {R"({"type":"mcpToolCall","id":"m","status":"completed","error":null,
          "result":{"content":[{"type":"text","text":"hi"}]}})",
       R"({"kind":"result","id":"m","text":"hi","state":"done"})"},
      {R"({"type":"mcpToolCall","id":"m","status":"failed","error":{"message":"boom"}})",
       R"({"kind":"result","id":"m","text":"boom","failed":true,"state":"failed"})"},
      {R"({"type":"dynamicToolCall","id":"d","status":"completed","success":false,
          "result":"no"})",
       R"({"kind":"result","id":"d","text":"no","failed":true,"state":"failed"})"},
      {R"({"type":"imageView","id":"i","status":"completed","path":"/w/i.png"})",
       R"({"kind":"result","id":"i","images":[{"path":"/w/i.png","name":"i.png"}],"state":"done"})"},
      {R"({"type":"imageGeneration","id":"g","status":"completed","savedPath":"/t/g.png"})",
       R"({"kind":"result","id":"g","images":[{"path":"/t/g.png","name":"g.png"}],"state":"done"})"},
      {R"({"type":"fileChange","id":"f","status":"completed","changes":[{"path":"a",
          "kind":{"type":"delete"},"diff":"x\n"}]})",
       R"({"kind":"result","id":"f","edits":[{"path":"a","op":"delete","hunks":[{"old_start":1,"old":"x"}]}],"state":"done"})"},
      {R"({"type":"fileChange","id":"f","status":"failed","changes":[{"path":"a"}]})",
       R"({"kind":"result","id":"f","failed":true,"state":"failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventJSON(result(read(c.item))), c.want) << c.item;

  // A move_path turns an update into a rename from old.go to new.go, and an update without a diff
  // gets no hunks.
  auto e = edits(read(R"({"type":"fileChange","changes":[{"path":"old.go",
      "kind":{"type":"update","move_path":"new.go"},"diff":"@@ -1 +1 @@\n-a\n+b"},
      {"path":"x.go","kind":{"type":"update"}}]})"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Op, "rename");
  EXPECT_EQ(e[0].Path, "new.go");
  EXPECT_EQ(e[0].OldPath, "old.go");
  EXPECT_EQ(e[1].Op, "edit");
  EXPECT_TRUE(e[1].Hunks.empty());
}

TEST(Items, StoredItems) {
  // The client id replaces the item id, and non-local image parts are dropped. Content that is not
  // a list gives an empty user entry, and an empty agent message gives nothing. Reasoning took
  // 3500 - 1000 = 2500 ms, and an empty summary is redacted. A completed web search gives a
  // running call followed by its result.
  struct {
    std::string item;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"type":"userMessage","id":"u","clientId":"m1","content":[{"type":"text","text":"a"},
          {"type":"localImage","path":"/p/i.png"},{"type":"image","url":"x"},
          {"type":"text","text":"b"}]})",
       {R"({"kind":"user","entry":{"id":"m1","kind":"user","text":"a\n\nb","images":1,"pictures":[{"path":"/p/i.png","name":"i.png"}],"turn":"t"}})"}},
      {R"({"type":"userMessage","id":"u","content":"not a list"})",
       {R"({"kind":"user","entry":{"id":"u","kind":"user","turn":"t"}})"}},
      {R"({"type":"agentMessage","id":"a","text":""})", {}},
      {R"({"type":"agentMessage","id":"a","text":"hi"})",
       {R"({"kind":"block","entry":{"id":"a","kind":"assistant","text":"hi","turn":"t"}})"}},
      {R"({"type":"reasoning","id":"r","summary":["x","y"],"startedAtMs":1000,
          "completedAtMs":3500})",
       {R"({"kind":"block","entry":{"id":"r","kind":"thinking","text":"x\n\ny","took":2500000000,"turn":"t"}})"}},
      {R"({"type":"reasoning","id":"r","summary":[]})",
       {R"({"kind":"block","entry":{"id":"r","kind":"thinking","redacted":true,"turn":"t"}})"}},
      {R"({"type":"plan","id":"p","text":"1. do"})",
       {R"({"kind":"block","entry":{"id":"p","kind":"tool","tool":{"id":"p","name":"plan","done":true,"kind":"plan","state":"done","plan":[{"text":"1. do"}]},"turn":"t"}})"}},
      {R"({"type":"contextCompaction","id":"cc"})",
       {R"({"kind":"note","id":"cc","text":"Earlier messages were compacted","entry":{"id":"cc","kind":"note","text":"Earlier messages were compacted","turn":"t","note_kind":"compacted"}})"}},
      {R"({"type":"webSearch","id":"w","query":"q","status":"inProgress"})",
       {R"({"kind":"block","entry":{"id":"w","kind":"tool","tool":{"id":"w","name":"web_search","summary":"q","kind":"search","state":"running"},"turn":"t"}})"}},
      {R"({"type":"webSearch","id":"w","query":"q","status":"completed"})",
       {R"({"kind":"block","entry":{"id":"w","kind":"tool","tool":{"id":"w","name":"web_search","summary":"q","kind":"search","state":"running"},"turn":"t"}})",
        R"({"kind":"result","id":"w","state":"done"})"}},
      {R"({"type":"mystery","id":"x"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EventJSONs(events(read(c.item), "/w", "t")), c.want);

  // The entry time is the item's start, kept as found.
  auto evs = events(
      read(R"({"type":"agentMessage","id":"a","text":"x","startedAtMs":1700000000123})"), "", "t");
  // Reading the time back in milliseconds gives the same count, with the 123 ms rest included.
  EXPECT_EQ(base::UnixMilli(evs[0].Entry->At), 1700000000123);
}

TEST(Items, HistoryEvents) {
  // Turn t1 holds one undecodable item, which is skipped. t2 fails with a message, t3 is
  // interrupted with null items, and t4 is still in progress.
  std::string turns = R"([
    {"id":"t1","status":"completed","durationMs":1500,"items":[
      {"type":"userMessage","id":"u1","content":[{"type":"text","text":"hi"}]},
      "not an item",
      {"type":"agentMessage","id":"a1","text":"hello"}]},
    {"id":"t2","status":"failed","error":{"message":"quota"},"items":[]},
    {"id":"t3","status":"interrupted","items":null},
    {"id":"t4","status":"inProgress","items":[{"type":"agentMessage","id":"a4","text":"..."}]}
  ])";
  // Each finished turn's items come before its turn event. t2 has no duration, so its end has no
  // took, and t4's item appears without any end event.
  EXPECT_THAT(
      EventJSONs(historyEvents(turns, "/w")),
      ElementsAre(
          R"({"kind":"user","entry":{"id":"u1","kind":"user","text":"hi","turn":"t1"}})",
          R"({"kind":"block","entry":{"id":"a1","kind":"assistant","text":"hello","turn":"t1"}})",
          R"({"kind":"turn","turn":"t1","turn_end":{"id":"t1","outcome":"done","took":1500000000}})",
          R"({"kind":"turn","text":"quota","failed":true,"turn":"t2","turn_end":{"id":"t2","outcome":"error"}})",
          R"({"kind":"turn","turn":"t3","turn_end":{"id":"t3","outcome":"interrupted"}})",
          R"({"kind":"block","entry":{"id":"a4","kind":"assistant","text":"...","turn":"t4"}})"));
  // Input that is not a list of turns gives no events, and so does an empty list.
  EXPECT_TRUE(historyEvents("{}", "/w").empty());
  EXPECT_TRUE(historyEvents("[]", "/w").empty());
}

}  // namespace
}  // namespace velna::codex

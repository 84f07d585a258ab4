/*
 * Checks the text helpers and the tool handling by comparing marshalled models and events with
 * expected JSON. The fixture points the cache and attachment folders into a temporary home, which
 * the "~" cases also treat as the home folder. Parser cases build a fresh parser, set its fields
 * directly, feed one decoded line and compare each emitted event in order. Sub-agent cases write
 * transcripts under a session's subagents folder, then check parents, nesting depth, cycles, the
 * shared byte budget and the size limit for a single line.
 */
#include "claude/tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "claude/mentions.h"
#include "claude/text.h"
#include "claude/transcript.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::claude {
namespace {

// A marshal failure becomes text, so the comparison fails with the error visible instead of
// aborting.
template <class T>
std::string js(const T& v) {
  auto r = json::Marshal(v);
  return r ? *r : "marshal failed: " + r.error().Text();
}

class ToolsTest : public ::testing::Test {
 protected:
  // The cache and attachment folders both live inside the temporary home, so kept images stay
  // within the test; TearDown resets the attachment folder.
  void SetUp() override {
    setenv("XDG_CACHE_HOME", sys::Join({dir_, "cache"}).c_str(), 1);
    SetAttachDirForTest(sys::Join({dir_, "attach"}));
  }
  void TearDown() override { SetAttachDirForTest(""); }
  // Parent folders are made first. An ASSERT in a void helper returns only from the helper, not
  // from the test.
  void write(const std::string& path, std::string_view data) {
    ASSERT_FALSE(sys::MkdirAll(sys::DirName(path), 0755));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  // A line that fails to decode is reported and yields no events, so the case fails on its
  // expectation instead of reading an empty optional.
  std::vector<model::Event> feed(parser& p, std::string_view text) {
    auto l = decodeLine(text);
    EXPECT_TRUE(l.has_value()) << text;
    return l ? p.feed(*l) : std::vector<model::Event>{};
  }
  // home_ is declared before dir_, so it is constructed first and dir_ can take its path.
  velna::testing::TempHome home_{"velna-tools"};
  std::string dir_ = home_.Path();
};

TEST(TextTest, Functions) {
  // Trimming comes first, then the cut at the newline, so the leading blanks and "def" are both
  // gone.
  EXPECT_EQ(firstLine("  abc\ndef", 3), "abc");
  EXPECT_EQ(firstLine("abcd", 3), "abc…");
  // Each of these letters is two bytes in UTF-8, so counting bytes would have cut after the first
  // letter.
  EXPECT_EQ(firstLine("äöü", 3), "äöü") << "characters, not bytes";
  EXPECT_EQ(firstLine("äöüß", 3), "äöü…");
  EXPECT_EQ(firstLine("", 3), "");

  EXPECT_EQ(tag("command-name", "<command-name> /clear </command-name>"), "/clear");
  // The stray closing tag before the first opening tag is ignored, because the search for the
  // close starts after the open.
  EXPECT_EQ(tag("a", "x</a><a>1</a><a>2</a>"), "1");
  EXPECT_EQ(tag("a", "<a>open"), "");
  EXPECT_EQ(tag("a", "</a>"), "");

  // Removing both markers leaves "\n body \n tail", which trimming turns into the expected text.
  EXPECT_EQ(unwrapPasted("<pasted_content n=\"1\">\n body \n</pasted_content> tail"),
            "body \n tail");
  EXPECT_EQ(unwrapPasted("<pasted_content"), "<pasted_content") << "an unclosed tag stays";
  // The first marker is removed, while "<pasted_contentb" has no later '>' and so stays as text.
  EXPECT_EQ(unwrapPasted("<pasted_content>a<pasted_contentb"), "a<pasted_contentb");
  // The prefix is checked before any trimming, so a leading blank means no match.
  EXPECT_FALSE(unwrapPasted(" <pasted_content>a</pasted_content>"));
  EXPECT_EQ(itoa(-42), "-42");
}

TEST_F(ToolsTest, ShortPaths) {
  // A path equal to the folder or the home stays whole, because a '/' must follow the base. An
  // empty folder matches nothing, and relative paths pass through.
  struct {
    std::string path, folder, want;
  } cases[] = {
      {"", "/w", ""},           {"/w/a/b.go", "/w", "a/b.go"},   {"/w", "/w", "/w"},
      {"/w2/a", "/w", "/w2/a"}, {dir_ + "/x//y", "/w", "~/x/y"}, {dir_ + "/x", dir_, "x"},
      {dir_, "", dir_},         {"rel/a", "", "rel/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortPath(c.path, c.folder), c.want) << c.path;
}

// Names match exactly and case-sensitively: "Mcp__x", "read" and "Skill" get no kind, while
// "mcp__" alone is MCP.
TEST(ToolsKindTest, Kinds) {
  std::pair<std::string, std::string> cases[] = {
      {"Read", "read"},
      {"NotebookRead", "read"},
      {"LSP", "read"},
      {"Glob", "search"},
      {"Grep", "search"},
      {"WebSearch", "search"},
      {"ToolSearch", "search"},
      {"Bash", "shell"},
      {"BashOutput", "shell"},
      {"KillShell", "shell"},
      {"Monitor", "shell"},
      {"Edit", "edit"},
      {"MultiEdit", "edit"},
      {"NotebookEdit", "edit"},
      {"Write", "write"},
      {"WebFetch", "fetch"},
      {"TodoWrite", "plan"},
      {"ExitPlanMode", "plan"},
      {"EnterPlanMode", "plan"},
      {"AskUserQuestion", "ask"},
      {"Task", "subagent"},
      {"Agent", "subagent"},
      {"Workflow", "subagent"},
      {"mcp__github__search", "mcp"},
      {"mcp__", "mcp"},
      {"Mcp__x", ""},
      {"Skill", ""},
      {"read", ""},
      {"", ""},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(toolKind(name), kind) << name;
}

// A Task with a numeric subagent_type still gets a record with an empty type. Workflow gets the
// subagent kind but no record. In the to-do list only One and Two survive, and Two has no status
// because 1 is not text.
TEST_F(ToolsTest, Decorate) {
  struct {
    const char* name;
    const char* input;
    const char* want;
  } cases[] = {
      {"Agent", R"({"subagent_type":"explore","description":"Look"})",
       R"({"id":"","name":"Agent","kind":"subagent","state":"running","agent":{"type":"explore","description":"Look","status":"running"}})"},
      {"Task", R"({"subagent_type":7})",
       R"({"id":"","name":"Task","kind":"subagent","state":"running","agent":{"status":"running"}})"},
      {"Workflow", R"({"description":"Look"})",
       R"({"id":"","name":"Workflow","kind":"subagent","state":"running"})"},
      {"TodoWrite",
       R"({"todos":[{"content":"One","status":"done"},{"content":""},7,{"content":"Two","status":1},{"content":3}]})",
       R"({"id":"","name":"TodoWrite","kind":"plan","state":"running","plan":[{"text":"One","status":"done"},{"text":"Two"}]})"},
      {"TodoWrite", R"({"todos":{}})",
       R"({"id":"","name":"TodoWrite","kind":"plan","state":"running"})"},
      {"Skill", R"({})", R"({"id":"","name":"Skill","state":"running"})"},
  };
  for (const auto& c : cases) {
    model::ToolCall call;
    call.Name = c.name;
    decorate(call, inputObject(c.input));
    EXPECT_EQ(js(call), c.want) << c.name;
  }
  // Checks that decorate fills the state only when it is empty.
  model::ToolCall done;
  done.Name = "Bash";
  done.State = "done";
  decorate(done, inputObject("{}"));
  EXPECT_EQ(done.State, "done") << "a state already set stays";
}

TEST_F(ToolsTest, Summaries) {
  // These two probe Bash's 160-character cut on both sides of the edge.
  const std::string long200(200, 'x'), exact160(160, 'y');
  // In the MCP case "upper" wins because "B" sorts before the lowercase keys, "a" is empty and "c"
  // is a number. For to-dos that are not a list, the generic rule picks "other".
  struct {
    std::string name, input, want;
  } cases[] = {
      {"Glob", R"({"pattern":"**/*.go"})", "**/*.go"},
      {"Grep", R"({"pattern":"foo","path":"/w/src"})", "foo in src"},
      {"Grep", R"({"pattern":"foo","path":""})", "foo"},
      {"Read", R"({"file_path":"/w/a.go"})", "a.go"},
      {"Write", R"({"file_path":"/elsewhere/a.go"})", "/elsewhere/a.go"},
      {"Edit", R"({"file_path":")" + dir_ + R"(/notes/a.md"})", "~/notes/a.md"},
      {"NotebookEdit", R"({"notebook_path":"/w/n.ipynb"})", "n.ipynb"},
      {"MultiEdit", R"({"file_path":"","notebook_path":"/w/m.go"})", "m.go"},
      {"Bash", R"({"command":"rm -rf /","description":"Clean up"})", "Clean up"},
      {"Bash", R"({"command":"  make\nmake test"})", "make"},
      {"Bash", R"({"command":")" + long200 + R"("})", std::string(160, 'x') + "…"},
      {"Bash", R"({"command":")" + exact160 + R"("})", exact160},
      {"Bash", R"({"command":5})", ""},
      {"Task", R"({"description":"Check tests","prompt":"p"})", "Check tests"},
      {"Agent", R"({"prompt":"p"})", ""},
      {"Skill", R"({"skill":"pdf"})", "pdf"},
      {"WebFetch", R"({"url":"https://example.com","prompt":"p"})", "https://example.com"},
      {"TodoWrite", R"({"todos":[{},{},{}]})", "3 to-dos"},
      {"TodoWrite", R"({"todos":"none","a":"other"})", "other"},
      {"WebSearch", R"({"query":"q"})", "q"},
      {"ToolSearch", R"({"query":"q2"})", "q2"},
      {"mcp__x__y", R"({"b":"second","a":"","c":1,"B":"upper"})", "upper"},
      {"Other", R"({"z":5,"y":[]})", ""},
      {"Other", R"({"k":")" + long200 + R"("})", std::string(120, 'x') + "…"},
      {"Other", R"(not json)", ""},
  };
  // Every case shortens against /w, so /w paths lose that prefix and paths under the temporary
  // home become "~".
  for (const auto& c : cases)
    EXPECT_EQ(summary(c.name, inputObject(c.input), "/w"), c.want) << c.name << " " << c.input;
}

// Notable fallbacks: a Bash call with an empty command shows the pretty input, a Write with
// non-text content shows an empty text because the key is present, and an empty MultiEdit list
// shows the pretty input.
TEST_F(ToolsTest, ShownInputs) {
  struct {
    std::string name, input, want;
  } cases[] = {
      {"Bash", R"({"command":"ls -l"})", "$ ls -l"},
      {"Bash", R"({"command":""})", "{\n  \"command\": \"\"\n}"},
      {"Edit", R"({"old_string":"a\nb","new_string":"a"})", "- a\n- b\n+ a\n"},
      {"Edit", R"({"old_string":"","new_string":"x"})", "- \n+ x\n"},
      {"Edit", R"({"old_string":5})", "- \n+ \n"},
      {"Edit", R"({"file_path":"p"})", "{\n  \"file_path\": \"p\"\n}"},
      {"Write", R"({"file_path":"p","content":"body"})", "body"},
      {"Write", R"({"content":{"a":1}})", ""},
      {"Write", R"({"file_path":"p"})", "{\n  \"file_path\": \"p\"\n}"},
      {"MultiEdit", R"({"edits":[{"old_string":"a","new_string":"b"},7]})", "- a\n+ b\n\n- \n+ \n"},
      {"MultiEdit", R"({"edits":[]})", "{\n  \"edits\": []\n}"},
      {"Read", R"({"file_path":"a","limit":10})", "{\n  \"file_path\": \"a\",\n  \"limit\": 10\n}"},
      {"Read", R"(not json)", "not json"},
  };
  // The raw input doubles as the text for pretty, so "not json" comes back unchanged.
  for (const auto& c : cases)
    EXPECT_EQ(shownInput(c.name, inputObject(c.input), c.input), c.want) << c.name << c.input;
}

// Numbers pass through doubles: 1.0 prints as 1, 1e21 as 1e+21, and the large integer loses its
// last digits. 1e999 cannot be parsed, so the raw text returns, as it does for "{broken" and "".
TEST(PrettyTest, Renders) {
  std::pair<std::string, std::string> cases[] = {
      {R"("just text")", "just text"},
      {R"({"b":1,"a":[1,2.5,{}],"c":"<&>"})",
       "{\n  \"a\": [\n    1,\n    2.5,\n    {}\n  ],\n  \"b\": 1,\n  \"c\": "
       "\"\\u003c\\u0026\\u003e\"\n}"},
      {R"([1.0, 1e21, 12345678901234567890, -0.000001, 1e-7, true, null])",
       "[\n  1,\n  1e+21,\n  12345678901234567000,\n  -0.000001,\n  1e-7,\n  true,\n  null\n]"},
      {R"([])", "[]"},
      {R"(42)", "42"},
      {R"({"a":1e999})", R"({"a":1e999})"},
      {"{broken", "{broken"},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(pretty(raw), want) << raw;
}

// Args keeps the raw spacing, while Input is re-indented and Summary drops the /w prefix.
TEST_F(ToolsTest, ToolCallOfAParser) {
  parser p = newParser("/w");
  const std::string raw = R"({ "file_path": "/w/a.go" })";
  model::ToolCall call = p.tool("t1", "Read", raw);
  EXPECT_EQ(call.ID, "t1");
  EXPECT_EQ(call.Summary, "a.go");
  EXPECT_EQ(call.Input, "{\n  \"file_path\": \"/w/a.go\"\n}");
  EXPECT_EQ(call.Args.data, raw) << "the argument bytes as received";
  EXPECT_EQ(call.Kind, "read");
  EXPECT_EQ(call.State, "running");
}

// setup, when present, adjusts the fresh parser before its line is fed.
struct resultCase {
  const char* name;
  std::string line;
  std::vector<std::string> want;
  std::function<void(parser&)> setup;
};

// The content text becomes the message content as it stands, and extra is spliced in as further
// top-level fields.
std::string userLine(std::string_view content, std::string_view extra = "") {
  std::string l = R"({"type":"user","message":{"content":)" + std::string(content) + "}";
  if (!extra.empty()) l += "," + std::string(extra);
  return l + "}";
}

TEST_F(ToolsTest, ResultsAndEdits) {
  // A single result with content "ok", which makes it the lone result whose structured field is
  // read.
  const std::string one = R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])";
  const std::vector<resultCase> cases = {
      {"an edit",
       userLine(
           one,
           R"("toolUseResult":{"filePath":"/w/a.go","structuredPatch":[{"oldStart":3,"newStart":4,"lines":[" a","-b","+c","\\ No newline at end of file","","+d"]},{"oldStart":9,"newStart":10,"lines":["-x"]}]})"),
       {R"({"kind":"result","id":"t1","text":"ok","edits":[{"path":"/w/a.go","op":"edit","hunks":[{"old_start":3,"new_start":4,"old":"a\nb","new":"a\nc\nd"},{"old_start":9,"new_start":10,"old":"x"}]}],"state":"done"})"}},
      {"a create without a patch",
       userLine(
           one,
           R"("toolUseResult":{"type":"create","filePath":"/w/new.txt","content":"x\n","structuredPatch":[]})"),
       {R"({"kind":"result","id":"t1","text":"ok","edits":[{"path":"/w/new.txt","op":"create","hunks":[{"new_start":1,"new":"x"}]}],"state":"done"})"}},
      {"a create whose content is no text",
       userLine(one,
                R"("toolUseResult":{"type":"create","filePath":"/w/new.bin","content":{"a":1}})"),
       {R"({"kind":"result","id":"t1","text":"ok","edits":[{"path":"/w/new.bin","op":"create"}],"state":"done"})"}},
      {"an update without hunks",
       userLine(
           one,
           R"("toolUseResult":{"type":"update","filePath":"/w/a.go","content":"x","structuredPatch":[]})"),
       {R"({"kind":"result","id":"t1","text":"ok","state":"done"})"}},
      {"the snake-case result comes first",
       userLine(
           one,
           R"("tool_use_result":{"type":"create","filePath":"/w/one","content":"1"},"toolUseResult":{"type":"create","filePath":"/w/two","content":"2"})"),
       {R"({"kind":"result","id":"t1","text":"ok","edits":[{"path":"/w/one","op":"create","hunks":[{"new_start":1,"new":"1"}]}],"state":"done"})"}},
      {"a structured result that is no object",
       userLine(one, R"("toolUseResult":"Error: no such file")"),
       {R"({"kind":"result","id":"t1","text":"ok","state":"done"})"}},
      {"an error has no edits",
       userLine(R"([{"type":"tool_result","tool_use_id":"t1","content":"bad","is_error":true}])",
                R"("toolUseResult":{"type":"create","filePath":"/w/a","content":"x"})"),
       {R"({"kind":"result","id":"t1","text":"bad","failed":true,"state":"failed"})"}},
      {"two results in one line read no structured result",
       userLine(
           R"([{"type":"tool_result","tool_use_id":"t1","content":"a"},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"b"},{"type":"image","source":{"type":"url"}},{"type":"other","text":"no"}]}])",
           R"("toolUseResult":{"type":"create","filePath":"/w/a","content":"x","interrupted":true})"),
       {R"({"kind":"result","id":"t1","text":"a","state":"done"})",
        R"({"kind":"result","id":"t2","text":"b\n[image]","state":"done"})"}},
      {"a denied tool, marked as an error by the agent",
       userLine(
           R"([{"type":"tool_result","tool_use_id":"t1","content":"The user said no.","is_error":true}])"),
       {R"({"kind":"result","id":"t1","text":"The user said no.","failed":true,"state":"denied"})"},
       [](parser& p) { p.denied.insert("t1"); }},
      {"an interrupted tool",
       userLine(
           R"([{"type":"tool_result","tool_use_id":"t1","content":"[Request interrupted by user for tool use]","is_error":true},{"type":"text","text":"[Request interrupted by user for tool use]"}])"),
       {R"({"kind":"result","id":"t1","text":"[Request interrupted by user for tool use]","failed":true,"state":"interrupted"})"}},
      {"a tool the structured result calls interrupted",
       userLine(one, R"("toolUseResult":{"stdout":"","interrupted":true})"),
       {R"({"kind":"result","id":"t1","text":"ok","state":"interrupted"})"}},
      {"a result content that is neither text nor list",
       userLine(R"([{"type":"tool_result","tool_use_id":"t1","content":{"a":1}}])"),
       {R"({"kind":"result","id":"t1","state":"done"})"}},
      {"results come before the message's text, under the line's parent",
       R"({"type":"user","parent_tool_use_id":"p1","message":{"content":[{"type":"text","text":"first"},{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
       {R"({"kind":"result","id":"t1","text":"ok","parent":"p1","state":"done"})",
        R"({"kind":"user","parent":"p1","entry":{"id":"","kind":"user","text":"first"}})"}},
  };
  // Each case gets a fresh parser, so denied ids and reads do not carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser p = newParser("/w");
    if (c.setup) c.setup(p);
    std::vector<std::string> got;
    for (const auto& e : feed(p, c.line)) got.push_back(js(e));
    EXPECT_EQ(got, c.want);
  }
}

// costAfter is the parser's running total expected after the line; it defaults to zero.
struct turnCase {
  const char* name;
  std::string line;
  std::string want;
  std::function<void(parser&)> setup;
  double costAfter = 0;
};

TEST_F(ToolsTest, TurnEnds) {
  // In the first case a total of 0.5 after 0.2 gives a turn cost of 0.3 and raises the total to
  // 0.5. In the second, a total of 0.5 below 0.6 costs nothing, so 0.6 stays.
  const std::vector<turnCase> cases = {
      {"the cost of a turn is the growth of the total",
       R"({"type":"result","subtype":"success","total_cost_usd":0.5,"duration_ms":1500})",
       R"({"kind":"turn","cost":0.5,"turn":"u1","turn_end":{"id":"u1","outcome":"done","took":1500000000,"cost":0.3}})",
       [](parser& p) { p.cost = 0.2; }, 0.5},
      {"a lower total costs nothing",
       R"({"type":"result","subtype":"success","total_cost_usd":0.5})",
       R"({"kind":"turn","cost":0.5,"turn":"u1","turn_end":{"id":"u1","outcome":"done"}})",
       [](parser& p) { p.cost = 0.6; }, 0.6},
      {"an interrupted turn",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"x","terminal_reason":"api_error"})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"interrupted"}})",
       [](parser& p) { p.interrupted = true; }},
      {"a turn the agent calls interrupted",
       R"({"type":"result","subtype":"error_during_execution","terminal_reason":"interrupted"})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"interrupted"}})"},
      {"a turn whose streaming the agent aborted",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming"})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"interrupted"}})"},
      {"a successful turn after an interrupt is done", R"({"type":"result","subtype":"success"})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"done"}})",
       [](parser& p) { p.interrupted = true; }},
      {"an API error may be retried",
       R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 500","terminal_reason":"api_error"})",
       R"({"kind":"turn","text":"API Error: 500","failed":true,"turn":"u1","turn_end":{"id":"u1","outcome":"error","retryable":true}})"},
      {"errors joined",
       R"({"type":"result","subtype":"error_during_execution","errors":["a","b"]})",
       R"({"kind":"turn","text":"a\nb","failed":true,"turn":"u1","turn_end":{"id":"u1","outcome":"error"}})"},
      {"too many turns", R"({"type":"result","subtype":"error_max_turns","result":""})",
       R"({"kind":"turn","text":"The turn ended with an error (error_max_turns).","failed":true,"turn":"u1","turn_end":{"id":"u1","outcome":"error","retryable":true}})"},
      {"usage, context and window",
       R"({"type":"result","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4},"modelUsage":{"a":{"contextWindow":200000},"b":{"contextWindow":1000000},"c":{}}})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"done","usage":{"In":1,"Out":2,"CacheRead":3,"CacheWrite":4,"Context":1234,"Window":1000000}}})",
       [](parser& p) { p.context = 1234; }},
      {"a count of the wrong type leaves the others",
       R"({"type":"result","usage":{"input_tokens":1,"output_tokens":2.5},"modelUsage":{"a":{"contextWindow":100},"b":{"contextWindow":"big"}}})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"done","usage":{"In":1,"Out":0,"CacheRead":0,"CacheWrite":0,"Context":0,"Window":100}}})"},
      {"usage without models", R"({"type":"result","usage":{}})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"done","usage":{"In":0,"Out":0,"CacheRead":0,"CacheWrite":0,"Context":0,"Window":0}}})"},
      {"the time since the turn began",
       R"({"type":"result","duration_ms":500,"timestamp":"2025-01-01T00:00:02Z"})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"done","took":2000000000}})",
       [](parser& p) { p.turnAt = *base::ParseRFC3339("2025-01-01T00:00:00Z"); }},
      {"a turn that seems to end before it began",
       R"({"type":"result","duration_ms":500,"timestamp":"2025-01-01T00:00:02Z"})",
       R"({"kind":"turn","turn":"u1","turn_end":{"id":"u1","outcome":"done","took":500000000}})",
       [](parser& p) { p.turnAt = *base::ParseRFC3339("2025-01-01T00:00:03Z"); }},
  };
  // Each case starts inside a working turn u1, so the checks after feeding show what turnEnd
  // resets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser p = newParser("/w");
    p.turn = "u1";
    p.working = true;
    if (c.setup) c.setup(p);
    auto got = feed(p, c.line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(js(got[0]), c.want);
    EXPECT_DOUBLE_EQ(p.cost, c.costAfter);
    EXPECT_TRUE(p.turn.empty());
    EXPECT_FALSE(p.working);
    EXPECT_FALSE(p.interrupted);
    EXPECT_TRUE(base::IsZero(p.turnAt));
  }
}

// A Task call's result line that names the sub-agent with the id.
std::string taskResult(std::string_view toolID, std::string_view agentID) {
  // The agent id sits in the camel-case structured field of a single result with content "done".
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" +
         std::string(toolID) + R"(","content":"done"}]},"toolUseResult":{"agentId":")" +
         std::string(agentID) + R"("}})";
}

// An assistant sidechain line with one text block, used as the visible work of a sub-agent.
std::string textLine(std::string_view id, std::string_view text) {
  return R"({"type":"assistant","isSidechain":true,"message":{"id":")" + std::string(id) +
         R"(","content":[{"type":"text","text":")" + std::string(text) + R"("}]}})";
}

// The files follow the layout subagent reads: session/subagents/agent-<id>.jsonl.
TEST_F(ToolsTest, SubagentTranscripts) {
  const std::string session = sys::Join({dir_, "proj", "s1"});
  auto agentFile = [&](std::string_view id) {
    return sys::Join({session, "subagents", "agent-" + std::string(id) + ".jsonl"});
  };
  // The first user line is the opening prompt and is dropped; the later user line is kept.
  write(agentFile("a1"),
        R"({"type":"user","isSidechain":true,"message":{"content":"the prompt"}})"
        "\n" +
            textLine("m1", "working") + "\n" +
            R"({"type":"user","isSidechain":true,"message":{"content":"a later prompt"}})" + "\n");
  // This file exists, but its id contains a dot, so it must never be read.
  write(agentFile("a.b"), textLine("m1", "dotted") + "\n");

  auto texts = [&](parser& p, const std::string& line) {
    std::vector<std::string> out;
    for (const auto& e : feed(p, line)) {
      std::string s = e.Kind + (e.Parent.empty() ? "" : "<" + e.Parent);
      if (e.Entry) s += ":" + e.Entry->Text;
      out.push_back(s);
    }
    return out;
  };

  parser p = newParser("/w");
  p.sessionDir = session;
  // The sub-agent's events come before the Task's own result and name the tool id as their parent.
  EXPECT_EQ(texts(p, taskResult("t1", "a1")),
            (std::vector<std::string>{"block<t1:working", "user<t1:a later prompt", "result"}));
  EXPECT_EQ(texts(p, taskResult("t1", "a.b")), (std::vector<std::string>{"result"}));
  // A path-like id is refused before any file is opened.
  EXPECT_EQ(texts(p, taskResult("t1", "../s1/subagents/agent-a1")),
            (std::vector<std::string>{"result"}));
  // A missing file loses only the transcript; the result still appears.
  EXPECT_EQ(texts(p, taskResult("t1", "missing")), (std::vector<std::string>{"result"}));

  // Two results in the line: neither reads its sub-agent.
  EXPECT_EQ(
      texts(
          p,
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"},{"type":"tool_result","tool_use_id":"t2"}]},"toolUseResult":{"agentId":"a1"}})"),
      (std::vector<std::string>{"result", "result"}));

  // The camel-case result names the sub-agent first.
  EXPECT_EQ(
      texts(
          p,
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]},"tool_use_result":{"agentId":"missing"},"toolUseResult":{"agentId":"a1"}})")
          .size(),
      3u);

  // Live parsers and parsers without a session folder never read sub-agents.
  parser live = newParser("/w");
  live.live = true;
  live.sessionDir = session;
  EXPECT_EQ(texts(live, taskResult("t1", "a1")), (std::vector<std::string>{"result"}));
  parser page = newParser("/w");
  EXPECT_EQ(texts(page, taskResult("t1", "a1")), (std::vector<std::string>{"result"}))
      << "a parser without a session folder";
}

// Each file names the next, from d1 to d6. The top parser is at depth 0, so d1 to d4 are read, and
// d4's reference to d5 comes at depth 4, where reading stops.
TEST_F(ToolsTest, SubagentsNestFourDeep) {
  const std::string session = sys::Join({dir_, "s"});
  for (int level = 1; level <= 5; ++level) {
    std::string id = "d" + std::to_string(level);
    write(sys::Join({session, "subagents", "agent-" + id + ".jsonl"}),
          textLine("m" + id, "level " + std::to_string(level)) + "\n" +
              taskResult("t" + id, "d" + std::to_string(level + 1)) + "\n");
  }
  parser p = newParser("/w");
  p.sessionDir = session;
  std::vector<std::string> got;
  for (const auto& e : feed(p, taskResult("td0", "d1")))
    if (e.Entry) got.push_back(e.Entry->Text + " <" + e.Parent);
  EXPECT_EQ(got, (std::vector<std::string>{"level 1 <td0", "level 2 <td1", "level 3 <td2",
                                           "level 4 <td3"}));
}

// Events as kind<parent:text, the way the sub-agent tests compare them.
std::vector<std::string> shown(const std::vector<model::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string s = e.Kind + (e.Parent.empty() ? "" : "<" + e.Parent);
    if (e.Entry) s += ":" + e.Entry->Text;
    if (e.Kind == model::kind::Title) s += ":" + e.Text;
    out.push_back(s);
  }
  return out;
}

// a1 naming itself is refused because it is already in its own chain, leaving only its results. b1
// names b2, and b2's reference back to b1 stops for the same reason.
TEST_F(ToolsTest, SubagentsNamingThemselvesAreReadOnce) {
  const std::string session = sys::Join({dir_, "s"});
  auto agent = [&](std::string_view id, const std::string& lines) {
    write(sys::Join({session, "subagents", "agent-" + std::string(id) + ".jsonl"}), lines);
  };
  // a1 names itself twice; b1 and b2 name each other.
  agent("a1", textLine("ma", "a") + "\n" + taskResult("ta1", "a1") + "\n" +
                  taskResult("ta2", "a1") + "\n");
  agent("b1", textLine("mb1", "b1") + "\n" + taskResult("tb1", "b2") + "\n");
  agent("b2", textLine("mb2", "b2") + "\n" + taskResult("tb2", "b1") + "\n");
  parser p = newParser("/w");
  p.sessionDir = session;
  EXPECT_EQ(shown(feed(p, taskResult("t", "a1"))),
            (std::vector<std::string>{"block<t:a", "result<t", "result<t", "result"}));
  EXPECT_EQ(
      shown(feed(p, taskResult("t", "b1"))),
      (std::vector<std::string>{"block<t:b1", "block<tb1:b2", "result<tb1", "result<t", "result"}));
}

// The allowance is one and a half files minus 10 bytes. The first read takes the whole file: 10
// events plus the result make 11. The second gets 10 bytes short of half the file: four whole
// lines, a cut fifth, then the result make 5. The third finds nothing left.
TEST_F(ToolsTest, SubagentReadingIsBounded) {
  const std::string session = sys::Join({dir_, "s"});
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += textLine("m" + std::to_string(i), "line") + "\n";
  write(sys::Join({session, "subagents", "agent-x.jsonl"}), lines);
  SetSubagentBytesForTest(static_cast<int64_t>(lines.size() * 3 / 2 - 10));
  parser p = newParser("/w");
  p.sessionDir = session;
  EXPECT_EQ(feed(p, taskResult("t1", "x")).size(), 11u);
  EXPECT_EQ(feed(p, taskResult("t2", "x")).size(), 5u) << "four lines whole, then the limit";
  EXPECT_EQ(feed(p, taskResult("t3", "x")).size(), 1u);

  // A page, and each read of its tail, starts with the whole allowance.
  std::string transcript = sys::Join({dir_, "s.jsonl"});
  write(transcript, taskResult("t1", "x") + "\n" + taskResult("t2", "x") + "\n");
  auto last = ReadLast(transcript, "/w", 0);
  // Within one page, t1 yields 11 events and t2 yields 5, for 16 in all.
  EXPECT_EQ(last.Page.Events.size(), 16u);
  std::ofstream(transcript, std::ios::app) << taskResult("t3", "x") << "\n";
  // The tail's next read starts with a fresh allowance, so t3 reads the whole file again.
  EXPECT_EQ(last.Tail->Next().Events.size(), 11u);
  // subagentBytes is global, so the default is restored for the tests that follow.
  SetSubagentBytesForTest(kSubagentBytes);
}

// Init, title and result lines inside a sub-agent produce no events and leave the outer parser's
// turn and titled flag untouched.
TEST_F(ToolsTest, SubagentTitlesStartsAndEndsStayInside) {
  const std::string session = sys::Join({dir_, "s"});
  write(sys::Join({session, "subagents", "agent-x.jsonl"}),
        R"({"type":"system","subtype":"init","model":"m"})"
        "\n"
        R"({"type":"custom-title","customTitle":"renamed"})"
        "\n"
        R"({"type":"ai-title","aiTitle":"guessed"})"
        "\n" +
            textLine("m", "work") + "\n" +
            R"({"type":"result","subtype":"success","total_cost_usd":1})" + "\n");
  parser p = newParser("/w");
  p.sessionDir = session;
  p.turn = "main";
  EXPECT_EQ(shown(feed(p, taskResult("t", "x"))),
            (std::vector<std::string>{"block<t:work", "result"}));
  EXPECT_EQ(p.turn, "main");
  EXPECT_FALSE(p.titled);
}

TEST_F(ToolsTest, SubagentLinesOfFourMiBArePassedOver) {
  const std::string session = sys::Join({dir_, "s"});
  constexpr size_t limit = 4 << 20;
  auto sized = [](std::string_view id, size_t size) {
    std::string l = textLine(id, "");
    // The padding is measured against an empty-text line, and 'p' needs no escaping, so each line
    // is exactly the requested size.
    std::string pad(size - l.size(), 'p');
    return textLine(id, pad);
  };
  std::string big = sized("big", limit), fits = sized("fits", limit - 1);
  ASSERT_EQ(big.size(), limit);
  write(sys::Join({session, "subagents", "agent-x.jsonl"}), big + "\n" + fits + "\n");
  parser p = newParser("/w");
  p.sessionDir = session;
  auto got = feed(p, taskResult("t", "x"));
  // The line of exactly 4 MiB is skipped, and the one a byte shorter is kept, as its entry ID
  // shows.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Entry->ID, "fits:0");
}

}  // namespace
}  // namespace velna::claude

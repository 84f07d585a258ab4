/*
 * Tests the Claude Code codec through its public calls: Open for the first line written, Encode
 * for the user's inputs, and Parse and ParseInto for lines read from the agent. Each test builds
 * its own codec rooted at kDir, feeds it lines or inputs, and checks the lines it writes, the
 * events it returns, and the state it leaves in the parser p, the asks map and the request counter
 * next. An answer can only be encoded after an ask exists, so answer tests first parse a
 * can_use_tool line through askOf, which records the ask under its request id.
 */
#include "claude/codec.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace velna::claude {
namespace {

// The folder every test codec is made with; ask details shorten paths under it, so
// /work/proj/src/a.go shows as src/a.go, while paths elsewhere stay absolute.
constexpr const char* kDir = "/work/proj";

// Records a test failure when Encode errs, then returns an empty Encoded so the caller can keep
// checking without touching an absent value.
agent::Encoded encode(codec& c, const agent::Input& in) {
  auto out = c.Encode(in);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out ? *out : agent::Encoded{};
}

// A "can_use_tool" request line.
std::string canUse(std::string_view id, std::string_view tool, std::string_view input,
                   std::string_view more = "") {
  // Doubled braces are literal braces for fmt::format. The tool use id is "tu-" plus the request
  // id, so r1 gives tu-r1, which the tests match against ToolID and the parser's denied set. more
  // is spliced in raw after tool_use_id, so it must begin with a comma.
  return fmt::format(
      R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"can_use_tool","tool_name":"{}","input":{},"tool_use_id":"tu-{}"{}}}}})",
      id, tool, input, id, more);
}

// The line must give exactly one "ask" event and no reply lines; otherwise the test fails and an
// empty Ask is returned so that callers that dereference the result still work.
std::shared_ptr<const model::Ask> askOf(codec& c, const std::string& line) {
  auto out = c.Parse(line);
  EXPECT_TRUE(out.Lines.empty());
  if (out.Events.size() != 1 || out.Events[0].Kind != "ask") {
    ADD_FAILURE() << "no ask from " << line;
    return std::make_shared<model::Ask>();
  }
  return out.Events[0].Ask;
}

TEST(Codec, ParseIntoAReusedResultGivesWhatParseGives) {
  // The host parses every line into one result: what a line leaves there must not show in the
  // next, whichever way each goes (the quick delta, a reply, events, nothing).
  const std::vector<std::string> lines = {
      R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1","model":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}}})",
      canUse("r1", "Bash", R"({"command":"ls"})"),
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}}})",
      R"({"type":"control_request","request_id":"r2","request":{"subtype":"mystery"}})",
      "not json",
      R"({"type":"result","subtype":"success","result":"done","total_cost_usd":0.1})",
  };
  // Both codecs see the same lines in the same order, so their turn state stays in step and only
  // the result object differs: one is reused across lines, the other is fresh each time.
  codec reused(kDir), fresh(kDir);
  agent::Parsed into;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // into still holds whatever the previous line left, so any field ParseInto fails to reset
    // shows up as a mismatch with Parse.
    reused.ParseInto(line, into);
    agent::Parsed want = fresh.Parse(line);
    EXPECT_EQ(into.Lines, want.Lines);
    ASSERT_EQ(into.Events.size(), want.Events.size());
    // Events are compared by their marshalled JSON, so every serialised field counts, not only the
    // kind.
    for (size_t i = 0; i < want.Events.size(); ++i)
      EXPECT_EQ(json::Marshal(into.Events[i]).value(), json::Marshal(want.Events[i]).value());
  }
}

TEST(Codec, RequestsAreNumberedFromOne) {
  // Open writes the initialize request as velna-1, so the inputs below take 2, 3 and 4 in order;
  // keys in every written line come out sorted.
  codec c(kDir);
  EXPECT_EQ(
      c.Open(),
      std::vector<std::string>{
          R"({"request":{"subtype":"initialize"},"request_id":"velna-1","type":"control_request"})"});
  struct {
    agent::Input in;
    std::string line;
  } cases[] = {
      {{.Kind = "mode", .Value = "plan"},
       R"({"request":{"mode":"plan","subtype":"set_permission_mode"},"request_id":"velna-2","type":"control_request"})"},
      {{.Kind = "model", .Value = "opus"},
       R"({"request":{"model":"opus","subtype":"set_model"},"request_id":"velna-3","type":"control_request"})"},
      {{.Kind = "interrupt"},
       R"({"request":{"subtype":"interrupt"},"request_id":"velna-4","type":"control_request"})"},
  };
  for (const auto& tc : cases) {
    auto out = encode(c, tc.in);
    EXPECT_EQ(out.Lines, std::vector<std::string>{tc.line}) << tc.in.Kind;
    EXPECT_TRUE(out.Events.empty()) << tc.in.Kind;
  }
  // Besides its request line, an interrupt marks the parser's turn as interrupted.
  EXPECT_TRUE(c.p.interrupted);
}

TEST(Codec, RefusedInputsWriteNothing) {
  codec c(kDir);
  // Effort is refused with ErrLive rather than turned into a request.
  auto effort = c.Encode({.Kind = "effort", .Value = "high"});
  ASSERT_FALSE(effort);
  EXPECT_TRUE(base::Is(effort.error(), agent::ErrLive));
  EXPECT_EQ(effort.error().Text(), "the agent can't do that while it runs");

  auto bogus = c.Encode({.Kind = "tea\"pot"});
  ASSERT_FALSE(bogus);
  // The unknown kind appears quoted in the error, its inner quote escaped.
  EXPECT_EQ(bogus.error().Text(), R"(claude: no input "tea\"pot")");

  // An answer naming an id with no recorded ask fails before anything is written.
  auto unknown = c.Encode({.Kind = "answer", .Ask = "r9", .How = "allow"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "there's no ask r9");
  EXPECT_EQ(c.next, 0);  // none of them made a request
}

TEST(Codec, SendWhileIdleStartsATurn) {
  codec c(kDir);
  // Set beforehand so the test shows that starting a turn clears it.
  c.p.interrupted = true;
  // Each picture becomes an @mention after the text. shots/a.png is already mentioned and is
  // skipped; the name with a space and quotes is wrapped in quotes with its inner quotes escaped.
  auto out = encode(c, {.Kind = "send",
                        .ID = "m1",
                        .Text = "look at @shots/a.png",
                        .Pictures = {"shots/a.png", "My Shots/b \"c\".png"},
                        .Origin = "app"});
  // Mentions reach the agent's text only; one already in the text is not repeated.
  EXPECT_EQ(
      out.Lines,
      std::vector<std::string>{
          R"({"message":{"content":"look at @shots/a.png @\"My Shots/b \\\"c\\\".png\"","role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user","uuid":"m1"})"});
  // An idle send yields the user entry, whose turn is the message's own id, followed by a turn
  // event marking work begun.
  ASSERT_EQ(out.Events.size(), 2u);
  const auto& user = out.Events[0];
  EXPECT_EQ(user.Kind, "user");
  ASSERT_TRUE(user.Entry);
  EXPECT_EQ(user.Entry->ID, "m1");
  EXPECT_EQ(user.Entry->Kind, "user");
  EXPECT_EQ(user.Entry->Text, "look at @shots/a.png");
  EXPECT_EQ(user.Entry->Origin, "app");
  EXPECT_EQ(user.Entry->Turn, "m1");
  EXPECT_FALSE(user.Entry->Waiting);
  EXPECT_FALSE(base::IsZero(user.Entry->At));
  EXPECT_EQ(out.Events[1].Kind, "turn");
  EXPECT_TRUE(out.Events[1].Working);
  EXPECT_EQ(out.Events[1].Turn, "m1");

  EXPECT_TRUE(c.p.working);
  EXPECT_EQ(c.p.turn, "m1");
  EXPECT_EQ(c.p.turnAt, user.Entry->At);
  EXPECT_FALSE(c.p.interrupted);
  // Nothing waits in sent, because the message opened the turn itself.
  EXPECT_TRUE(c.p.sent.empty());
}

TEST(Codec, SendDuringATurnIsQueued) {
  codec c(kDir);
  // The first send starts turn m1, so the second arrives while the agent works.
  encode(c, {.Kind = "send", .ID = "m1", .Text = "first"});
  auto at = c.p.turnAt;
  // The written content loses the leading spaces but keeps the trailing ones before the mention: "
  // second  " gives "second   @x.png". The entry keeps the text as typed.
  auto out = encode(c, {.Kind = "send", .ID = "m2", .Text = "  second  ", .Pictures = {"x.png"}});
  // Written at once: nothing is held back while the agent works.
  EXPECT_EQ(
      out.Lines,
      std::vector<std::string>{
          R"({"message":{"content":"second   @x.png","role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user","uuid":"m2"})"});
  ASSERT_EQ(out.Events.size(), 2u);
  ASSERT_TRUE(out.Events[0].Entry);
  EXPECT_EQ(out.Events[0].Entry->Text, "  second  ");
  // A queued message joins the running turn m1 and is marked waiting rather than starting its own
  // turn.
  EXPECT_EQ(out.Events[0].Entry->Turn, "m1");
  EXPECT_TRUE(out.Events[0].Entry->Waiting);
  const auto& note = out.Events[1];
  EXPECT_EQ(note.Kind, "note");
  // The note's id is "queued-" followed by the message id.
  EXPECT_EQ(note.ID, "queued-m2");
  EXPECT_EQ(note.Text, "Sent while it worked");
  ASSERT_TRUE(note.Entry);
  EXPECT_EQ(note.Entry->ID, "queued-m2");
  EXPECT_EQ(note.Entry->Kind, "note");
  EXPECT_EQ(note.Entry->Text, "Sent while it worked");
  EXPECT_EQ(note.Entry->Note, "queued");

  // The turn is left as it was, and the message waits to be taken up.
  EXPECT_EQ(c.p.turn, "m1");
  EXPECT_EQ(c.p.turnAt, at);
  ASSERT_EQ(c.p.sent.count("m2"), 1u);
  EXPECT_TRUE(c.p.sent["m2"].Waiting);
  EXPECT_EQ(c.p.sent["m2"].Turn, "m1");
}

TEST(Codec, Answers) {
  struct {
    std::string name, input, more;
    agent::Input answer;
    std::string reply;  // the response object
    std::string how, note;
    bool denied = false;
  } cases[] = {
      {"allow",
       R"({"command": "ls", "timeout": 60000.0, "description": "list"})",
       "",
       {.How = "allow", .By = "ana"},
       R"({"behavior":"allow","updatedInput":{"command":"ls","timeout":60000.0,"description":"list"}})",
       "allowed"},
      {"allow without input",
       "",
       "",
       {.How = "allow"},
       R"({"behavior":"allow","updatedInput":{}})",
       "allowed"},
      {"always with suggestions",
       R"({"command":"ls"})",
       R"(,"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}])",
       {.How = "always"},
       R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash"}]}]})",
       "always"},
      {"always without suggestions",
       R"({"command":"ls"})",
       R"(,"permission_suggestions":[])",
       {.How = "always"},
       R"({"behavior":"allow","updatedInput":{"command":"ls"}})",
       "allowed"},
      {"deny without a note",
       R"({"command":"rm -rf /"})",
       "",
       {.How = "deny"},
       R"({"behavior":"deny","message":"The user said no."})",
       "denied",
       "",
       true},
      {"deny with a note",
       R"({"command":"rm"})",
       "",
       {.How = "deny", .Note = "not <that>"},
       R"({"behavior":"deny","message":"not \u003cthat\u003e"})",
       "denied",
       "not <that>",
       true},
      {"answer",
       R"({"questions":[{"question":"Which?"}]})",
       "",
       {.How = "answer", .Answers = {{"Which?", "B"}}},
       R"({"behavior":"allow","updatedInput":{"answers":{"Which?":"B"},"questions":[{"question":"Which?"}]}})",
       "answered"},
      {"answer to an input that is no object",
       "[1]",
       "",
       {.How = "answer", .Answers = {{"Q", "A"}}},
       R"({"behavior":"allow","updatedInput":{"answers":{"Q":"A"}}})",
       "answered"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    codec c(kDir);
    std::string input = tc.input.empty() ? "" : tc.input;
    // canUse always writes an input key, so the no-input case spells out its line by hand.
    std::string line =
        input.empty()
            ? R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu-r1"}})"
            : canUse("r1", "Bash", input, tc.more);
    askOf(c, line);
    tc.answer.Kind = "answer";
    tc.answer.Ask = "r1";
    auto out = encode(c, tc.answer);
    EXPECT_EQ(out.Lines,
              std::vector<std::string>{R"({"response":{"request_id":"r1","response":)" + tc.reply +
                                       R"(,"subtype":"success"},"type":"control_response"})"});
    ASSERT_EQ(out.Events.size(), 1u);
    EXPECT_EQ(out.Events[0].Kind, "ask_gone");
    EXPECT_EQ(out.Events[0].ID, "r1");
    ASSERT_TRUE(out.Events[0].Resolution);
    const auto& res = *out.Events[0].Resolution;
    EXPECT_EQ(res.How, tc.how);
    EXPECT_EQ(res.Note, tc.note);
    EXPECT_EQ(res.By, tc.answer.By);
    EXPECT_EQ(res.Answers, tc.answer.Answers);
    // Only a denial records the tool use id in the parser's denied set.
    EXPECT_EQ(c.p.denied.count("tu-r1"), tc.denied ? 1u : 0u);
    // Answered once: the ask is gone.
    EXPECT_TRUE(c.asks.empty());
    // Answering the same ask a second time fails, since it has been removed.
    EXPECT_FALSE(c.Encode(tc.answer));
  }
}

TEST(Codec, Cancellations) {
  codec c(kDir);
  askOf(c, canUse("r1", "Bash", R"({"command":"ls"})"));
  // Cancelling an id with no ask yields no event.
  EXPECT_TRUE(c.Parse(R"({"type":"control_cancel_request","request_id":"r2"})").Events.empty());
  auto out = c.Parse(R"({"type":"control_cancel_request","request_id":"r1"})");
  EXPECT_TRUE(out.Lines.empty());
  ASSERT_EQ(out.Events.size(), 1u);
  EXPECT_EQ(out.Events[0].Kind, "ask_gone");
  EXPECT_EQ(out.Events[0].ID, "r1");
  ASSERT_TRUE(out.Events[0].Resolution);
  // A cancellation resolves the ask as withdrawn, removing it just like an answer does.
  EXPECT_EQ(out.Events[0].Resolution->How, "withdrawn");
  // Once withdrawn, a repeated cancellation yields nothing and an answer to it fails.
  EXPECT_TRUE(c.Parse(R"({"type":"control_cancel_request","request_id":"r1"})").Events.empty());
  EXPECT_FALSE(c.Encode({.Kind = "answer", .Ask = "r1", .How = "allow"}));
}

TEST(Codec, AsksOutliveTurnsAndSameIdReplaces) {
  codec c(kDir);
  encode(c, {.Kind = "send", .ID = "m1", .Text = "go"});
  askOf(c, canUse("r1", "Bash", R"({"command":"ls"})"));
  // A second request under the same id replaces the first, so the answer carries pwd, not ls.
  askOf(c, canUse("r1", "Bash", R"({"command":"pwd"})"));
  // The result line ends the turn, but the ask is kept and can still be answered.
  c.Parse(R"({"type":"result","subtype":"success","total_cost_usd":0.1})");
  EXPECT_FALSE(c.p.working);
  auto out = encode(c, {.Kind = "answer", .Ask = "r1", .How = "allow"});
  EXPECT_EQ(
      out.Lines,
      std::vector<std::string>{
          R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"pwd"}},"subtype":"success"},"type":"control_response"})"});
}

TEST(Codec, ControlResponses) {
  struct {
    std::string name, line;
    // Expected event kinds in order: success gives a commands event only when the list is
    // non-empty; an error gives its commands and then a note, but only when the error text is not
    // empty.
    std::vector<std::string> kinds;
  } cases[] = {
      {"success with commands",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"velna-1","response":{"commands":[{"name":"review","description":"Review a PR","argumentHint":"[pr]"},{"name":"clear"}]}}})",
       {"commands"}},
      {"success without commands",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"velna-1","response":{"commands":[]}}})",
       {}},
      {"error with commands",
       R"({"type":"control_response","response":{"subtype":"error","request_id":"velna-2","error":"no such mode","response":{"commands":[{"name":"x"}]}}})",
       {"commands", "note"}},
      {"error without text",
       R"({"type":"control_response","response":{"subtype":"error","request_id":"velna-2","error":""}})",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    codec c(kDir);
    auto out = c.Parse(tc.line);
    EXPECT_TRUE(out.Lines.empty());
    std::vector<std::string> kinds;
    for (const auto& ev : out.Events) kinds.push_back(ev.Kind);
    EXPECT_EQ(kinds, tc.kinds);
    for (const auto& ev : out.Events) {
      if (ev.Kind == "note") {
        // The note's id is "control-" plus the request id, and it carries no entry.
        EXPECT_EQ(ev.ID, "control-velna-2");
        EXPECT_EQ(ev.Text, "no such mode");
        EXPECT_FALSE(ev.Entry);
      }
    }
  }
  codec c(kDir);
  auto out = c.Parse(cases[0].line);
  ASSERT_EQ(out.Events.size(), 1u);
  // argumentHint maps to Hint, and fields missing from a command come out empty.
  std::vector<model::Command> want = {{"review", "Review a PR", "[pr]"}, {"clear", "", ""}};
  ASSERT_EQ(out.Events[0].Commands.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out.Events[0].Commands[i].Name, want[i].Name);
    EXPECT_EQ(out.Events[0].Commands[i].Description, want[i].Description);
    EXPECT_EQ(out.Events[0].Commands[i].Hint, want[i].Hint);
  }
}

TEST(Codec, OtherRequestsAreRefused) {
  codec c(kDir);
  // A request whose subtype has no handling is refused at once with an error response naming the
  // subtype, and no ask is kept.
  auto out = c.Parse(
      R"({"type":"control_request","request_id":"q7","request":{"subtype":"hook_callback","callback_id":"h"}})");
  EXPECT_TRUE(out.Events.empty());
  EXPECT_EQ(
      out.Lines,
      std::vector<std::string>{
          R"({"response":{"error":"Velna doesn't handle hook_callback","request_id":"q7","subtype":"error"},"type":"control_response"})"});
  EXPECT_TRUE(c.asks.empty());
}

TEST(Codec, LinesThatDoNotDecodeAreDropped) {
  codec c(kDir);
  // Non-JSON, a non-object, and fields of the wrong type all decode to nothing: no events and no
  // reply.
  for (const char* line :
       {"not json", "[1,2]", R"({"type":5})", R"({"type":"control_request","request_id":7})",
        R"({"type":"control_response","response":"x"})"}) {
    auto out = c.Parse(line);
    EXPECT_TRUE(out.Events.empty()) << line;
    EXPECT_TRUE(out.Lines.empty()) << line;
  }
  // Conversation lines go to the parser.
  auto out =
      c.Parse(R"({"type":"system","subtype":"init","model":"opus","permissionMode":"plan"})");
  ASSERT_EQ(out.Events.size(), 1u);
  EXPECT_EQ(out.Events[0].Kind, "started");
  EXPECT_EQ(out.Events[0].Model, "opus");
  EXPECT_EQ(out.Events[0].Mode, "plan");
}

TEST(Codec, Suggestions) {
  struct {
    std::string given, want;
  } cases[] = {
      {"", ""},
      {R"(,"permission_suggestions":null)", ""},
      {R"(,"permission_suggestions":[])", ""},
      {R"(,"permission_suggestions":[{"type":"setMode","mode":"acceptEdits"}])",
       R"([{"type":"setMode","mode":"acceptEdits"}])"},
      {R"(,"permission_suggestions":{"a":1})", R"({"a":1})"},
  };
  for (const auto& tc : cases) {
    codec c(kDir);
    EXPECT_EQ(askOf(c, canUse("r1", "Bash", "{}", tc.given))->Suggestions, tc.want) << tc.given;
  }
}

TEST(Codec, AskTitlesAndDetails) {
  struct {
    std::string tool, input, more;
    std::string title, detail, plan;
  } cases[] = {
      {"Bash", R"({"command":"ls -la"})", "", "Run a command?", "ls -la"},
      {"Bash", R"({"command":"make","description":"Build it"})", "", "Build it?", "make"},
      {"Write", R"({"file_path":"/work/proj/src/a.go"})", "", "Write a.go?", "src/a.go"},
      {"Write", R"({"file_path":"/elsewhere/b.txt"})", "", "Write b.txt?", "/elsewhere/b.txt"},
      {"Edit", R"({"file_path":"/work/proj/x/y.cc"})", "", "Edit y.cc?", "x/y.cc"},
      {"NotebookEdit", R"({"notebook_path":"/work/proj/n.ipynb"})", "", "Edit n.ipynb?", "n.ipynb"},
      {"MultiEdit", R"({"file_path":"/work/proj/dir/"})", "", "Edit dir?", "dir/"},
      {"WebFetch", R"({"url":"https://example.com","prompt":"p"})", "", "Fetch a page?",
       "https://example.com"},
      {"ExitPlanMode", R"({"plan":"1. do it"})", "", "Start on this plan?", "", "1. do it"},
      {"mcp__velna__search", R"({"query":"needle","limit":3})",
       R"(,"display_name":"Search the code")", "Use Search the code?", "needle"},
      {"Glob", R"({"pattern":"**/*.go"})", "", "Use Glob?", "**/*.go"},
      {"Frob", R"({"n":1})", R"(,"description":"Frobs things")", "Use Frob?", "Frobs things"},
      {"Frob", R"("not an object")", "", "Use Frob?", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool + " " + tc.input);
    codec c(kDir);
    auto a = askOf(c, canUse("r1", tc.tool, tc.input, tc.more));
    EXPECT_EQ(a->ID, "r1");
    EXPECT_EQ(a->ToolID, "tu-r1");
    EXPECT_EQ(a->Tool, tc.tool);
    // Input keeps the raw JSON text as received, quotes of a string input included.
    EXPECT_EQ(a->Input, tc.input);
    EXPECT_EQ(a->Title, tc.title);
    EXPECT_EQ(a->Detail, tc.detail);
    EXPECT_EQ(a->Plan, tc.plan);
  }
}

TEST(Codec, AskUserQuestionOptions) {
  codec c(kDir);
  // Only non-empty string labels inside option objects survive, so Red and Green remain. A
  // non-boolean multiSelect counts as false, and a question that is not an object still takes a
  // slot, with an empty question.
  auto a = askOf(c, canUse("r1", "AskUserQuestion", R"({"questions":[
      {"question":"Which colour?","header":"Colour","multiSelect":true,
       "options":[{"label":"Red"},{"label":""},{"label":7},"Blue",{"label":"Green"}]},
      {"question":"Sure?","multiSelect":"yes"},
      "not an object"]})"));
  EXPECT_EQ(a->Title, "A question for you");
  EXPECT_EQ(a->Detail, "");
  ASSERT_EQ(a->Questions.size(), 3u);
  EXPECT_EQ(a->Questions[0].Question, "Which colour?");
  EXPECT_EQ(a->Questions[0].Header, "Colour");
  EXPECT_TRUE(a->Questions[0].Multi);
  EXPECT_EQ(a->Questions[0].Options, (std::vector<std::string>{"Red", "Green"}));
  EXPECT_EQ(a->Questions[1].Question, "Sure?");
  EXPECT_FALSE(a->Questions[1].Multi);
  EXPECT_TRUE(a->Questions[1].Options.empty());
  EXPECT_EQ(a->Questions[2].Question, "");
  // A question without options is written with "options": null.
  EXPECT_EQ(json::Marshal(a->Questions[2]).value_or(""), R"({"question":"","options":null})");
}

}  // namespace
}  // namespace velna::claude

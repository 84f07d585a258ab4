/*
 * Drives a hostScreen through one turn of records and checks its whole echo byte for byte. The
 * records cover what is drawn, what is dropped, how pending asks move the status, and how an
 * agent's control bytes are neutralised. The test also checks that a status is written at once,
 * while the records' echo waits for flush.
 */
#include "node/agent_host.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace velna::node {
namespace {

// Builds one entry for a record; streaming marks a block whose text is still arriving.
std::shared_ptr<model::Entry> entry(std::string id, std::string kind, std::string text,
                                    bool streaming = false) {
  auto e = std::make_shared<model::Entry>();
  e->ID = std::move(id);
  e->Kind = std::move(kind);
  e->Text = std::move(text);
  e->Streaming = streaming;
  return e;
}

// A tool entry shows only as its dimmed name. A thinking entry, a note and an "exited" record
// without text add nothing. An ask with no questions blocks as "permission" and one with questions
// blocks as "question". Each "ask_gone" returns to "working" until none are left.
TEST(HostScreen, ATurnWithAsks) {
  std::string out;
  hostScreen s([&](std::string_view t) { out += t; }, "velna-claude");
  auto tool = entry("t1", "tool", "");
  tool->Tool = std::make_shared<model::ToolCall>(model::ToolCall{.Name = "Bash"});
  auto question = std::make_shared<model::Ask>();
  question->Questions.resize(1);
  std::vector<model::Event> evs = {
      {.Kind = "user", .Entry = entry("u1", "user", "fix it\nplease")},
      {.Kind = "user"},  // no entry: nothing
      {.Kind = "turn", .Working = true},
      {.Kind = "delta", .ID = "a1", .Text = "Let me\r\nlook "},
      {.Kind = "delta", .ID = "a1", .Text = "now", .Field = "thinking"},
      {.Kind = "block", .Entry = entry("a1", "assistant", "Let me\r\nlook now", true)},
      {.Kind = "block", .Entry = entry("a1", "assistant", "Let me\r\nlook now")},
      {.Kind = "block", .Entry = tool},
      {.Kind = "block", .Entry = entry("h1", "thinking", "hmm")},
      {.Kind = "ask", .Ask = std::make_shared<model::Ask>()},
      {.Kind = "ask", .Ask = question},
      {.Kind = "ask_gone"},
      {.Kind = "ask_gone"},
      {.Kind = "ask_gone"},  // never below none
      // An agent's text can't forge the program's own sequences.
      {.Kind = "block",
       .Entry = entry("a2", "assistant", "Done\33]7501;state=idle:app=x\33\\ \a\b\t.")},
      {.Kind = "note", .Text = "not shown"},
      {.Kind = "turn"},
      {.Kind = "exited"},
      {.Kind = "exited", .Text = "Claude Code exited: exit status 1\nboom\33[2J"},
  };
  s.status("idle");
  // Record numbers start at 1, one per record, in order.
  for (size_t i = 0; i < evs.size(); ++i) s.event(agent::Rec{int64_t(i) + 1, evs[i]});
  // Only the status written before any record is out yet.
  const std::string unflushed = out;  // the records' echo waits for the flush
  s.flush();

  // The replacement character stands in for each control byte of an agent's text, here ESC, BEL
  // and BS; a tab is kept.
  const std::string bad = "\uFFFD";
  auto status = [](std::string_view st) {
    return "\33]7501;" + std::string(st) + ":app=velna-claude\33\\";
  };
  // The program's own line ends go through the newline replacement too, as every text does.
  const std::string nl = "\r\r\n", wait = "\33[33m… waiting on an answer in Velna\33[0m" + nl;
  // The agent's "\r\n" becomes "\r\r\n" by the same newline replacement. The second
  // "state=working" comes from the first of three "ask_gone" records. The third adds no status.
  const std::string want =
      status("state=idle") + nl + "\33[1m› fix it\r\nplease\33[0m" + nl + nl +
      status("state=working") + "Let me\r\r\nlook now" + nl + "\33[2m· Bash\33[0m" + nl +
      status("state=blocked:kind=permission") + wait + status("state=blocked:kind=question") +
      wait + status("state=working") + status("state=working") + "Done" + bad +
      "]7501;state=idle:app=x" + bad + "\\ " + bad + bad + "\t." + nl + status("state=idle") +
      "\33[31mClaude Code exited: exit status 1\r\nboom" + bad + "[2J\33[0m" + nl;
  EXPECT_EQ(out, want) << base::Quote(out);
  EXPECT_EQ(unflushed, status("state=idle"));
}

}  // namespace
}  // namespace velna::node

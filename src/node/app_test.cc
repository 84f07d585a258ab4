// The node's own answers to the app's calls, over a node whose threads are a table.
#include <gtest/gtest.h>

#include <map>

#include "json/json.h"
#include "jsonrpc/message.h"
#include "node/node.h"
#include "node/test_session.h"

namespace velna::node {
namespace {

// Each case gives the text, then the id expected or the exact error; node "box" appears in the
// misses.
TEST(FindThread, Table) {
  std::vector<ThreadInfo> threads = {
      {.ID = "abc", .Title = "Tidy Notes"},
      {.ID = "abcdef", .Title = "Ünïcode"},
      {.ID = "abx", .Title = "twice"},
      {.ID = "zz", .Title = "TWICE"},
  };
  struct {
    std::string text, id, err;
  } cases[] = {
      {"abc", "abc", ""},  // whole, though another id begins with it
      {"abcd", "abcdef", ""},
      {"ab", "", "\"ab\" names more than one thread here"},
      {"tidy notes", "abc", ""},
      {"  tidy notes\t", "abc", ""},
      {"üNÏCODE", "abcdef", ""},
      {"Twice", "", "\"Twice\" names more than one thread here"},
      {"   ", "", "no thread \"\" on box"},
      {"", "", "no thread \"\" on box"},
      {"nope\"", "", "no thread \"nope\\\"\" on box"},
  };
  // A case with an empty err must match; any other case must fail with exactly that message.
  for (const auto& c : cases) {
    auto got = matchThread(c.text, threads, "box");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.id) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
    }
  }
}

// A node whose threads and their operations are a table; each call is recorded.
class TableNode : public Node {
 public:
  // Every error below names this node as "box".
  TableNode() : Node("box") {}
  std::vector<ThreadInfo> Threads() override { return threads; }
  base::Error SendFrom(const std::string& t, const std::string& id, const std::string& text,
                       const std::string& origin) override {
    calls.push_back("send " + t + " [" + id + "] " + text + " [" + origin + "]");
    return fail;
  }
  base::Error Interrupt(const std::string& t) override {
    calls.push_back("interrupt " + t);
    return fail;
  }
  base::Error StopThread(const std::string& t) override {
    calls.push_back("stop " + t);
    return fail;
  }
  base::Error Answer(const std::string& t, const std::string& ask, bool allow, bool always,
                     const std::string& why,
                     const std::map<std::string, std::string>& answers) override {
    std::string a;
    for (const auto& [q, v] : answers) a += q + "=" + v;
    calls.push_back(fmt::format("answer {} {} {} {} {} {}", t, ask, allow, always, why, a));
    return fail;
  }
  std::optional<model::Ask> oldestAsk(const std::string& t) override {
    if (auto it = asks.find(t); it != asks.end()) return it->second;
    return std::nullopt;
  }
  base::Result<std::vector<model::Event>> ReadThreadOf(const std::string& t, const std::string&,
                                                       const std::string&,
                                                       const std::string&) override {
    // The one fail value breaks reads too, not only the operations.
    if (fail) return std::unexpected(fail);
    return events[t];
  }

  std::vector<ThreadInfo> threads;
  std::map<std::string, model::Ask> asks;
  std::map<std::string, std::vector<model::Event>> events;
  // When set, every recorded operation returns this error after recording its call.
  base::Error fail;
  std::vector<std::string> calls;
};

// The answer as JSON, or "error <code>: <message>".
std::string answer(Node& n, const std::string& method, const std::string& params) {
  // Errors that are not JSON-RPC errors print as "plain" so a missing code shows up. An answer
  // that fails to encode prints as "?".
  auto r = n.appClosed(method, json::Raw{params});
  if (!r) {
    const auto* e = base::As<jsonrpc::Error>(r.error());
    return e ? fmt::format("error {}: {}", e->Code, e->Message) : "plain " + r.error().Text();
  }
  return r->Encode().value_or(json::Raw{"?"}).text;
}

// An event carrying one entry of the given kind and text.
model::Event ev(std::string kind, std::string entryKind, std::string text) {
  model::Event e;
  e.Kind = std::move(kind);
  auto en = std::make_shared<model::Entry>();
  en->Kind = std::move(entryKind);
  en->Text = std::move(text);
  e.Entry = en;
  return e;
}

TEST(AppClosed, AnswersAsTheNode) {
  TableNode n;
  // With no threads the list is null, and the unknown "project" param is ignored.
  EXPECT_EQ(answer(n, "app.threads.list", R"({"project":"x"})"), "null");
  n.threads = {
      {.ID = "t1",
       .Dir = "/w",
       .Model = "opus",
       .Title = "Tidy notes",
       .State = "asking",
       .Waiting = "Bash: ls"},
      {.ID = "t2", .Dir = "/v", .State = "exited"},
  };
  EXPECT_EQ(answer(n, "app.threads.list", "null"),
            R"([{"id":"t1","machine":"local","model":"opus","path":"/w","project":"/w",)"
            R"("status":"asking","title":"Tidy notes","waiting_detail":"Bash: ls",)"
            R"("waiting_on":"Bash: ls"},{"id":"t2","machine":"local","model":"","path":"/v",)"
            R"("project":"/v","status":"exited","title":"","waiting_detail":"","waiting_on":""}])");

  std::string refusal =
      "error 1: Velna isn't running: open it for its queue and machines (this node answers its "
      "own threads)";
  // Methods outside the thread verbs are refused even when the thread exists.
  for (auto m : {"app.threads.start", "queue.list", "pool.machines", "app.other"})
    EXPECT_EQ(answer(n, m, R"({"thread":"t1"})"), refusal) << m;
  EXPECT_EQ(answer(n, "app.threads.read", R"({"thread":"t9"})"),
            "error 1: no thread \"t9\" on box");

  // Entries of user and block events with text; the last ones kept.
  auto& log = n.events["t1"];
  // Neither of these two is kept: a note is not a user or block event, and this block's text is
  // empty.
  log.push_back(ev("note", "note", "left out"));
  log.push_back(ev("block", "assistant", ""));
  // Twelve alternating user and assistant entries with texts "0" to "11"; even numbers are user.
  for (int i = 0; i < 12; ++i)
    log.push_back(ev(i % 2 ? "block" : "user", i % 2 ? "assistant" : "user", std::to_string(i)));
  // "tidy NOTES" matches t1 by its title regardless of case. Five are kept, so earlier = 12 - 5 =
  // 7.
  std::string read5 = answer(n, "app.threads.read", R"({"thread":"tidy NOTES","last":5})");
  EXPECT_EQ(read5,
            R"({"earlier":7,"entries":[{"kind":"assistant","text":"7"},{"kind":"user","text":"8"},)"
            R"({"kind":"assistant","text":"9"},{"kind":"user","text":"10"},)"
            R"({"kind":"assistant","text":"11"}],"thread":{"id":"t1","machine":"local",)"
            R"("path":"/w","project":"/w","status":"asking","title":"Tidy notes",)"
            R"("waiting_detail":"Bash: ls","waiting_on":"Bash: ls"}})");
  // last=0 falls back to 20, so all twelve are kept and earlier is 0.
  std::string read0 = answer(n, "app.threads.read", R"({"thread":"t1","last":0})");
  EXPECT_NE(read0.find(R"("earlier":0,)"), std::string::npos) << read0;
  // t2 has no events, so entries is null.
  EXPECT_EQ(answer(n, "app.threads.read", R"({"thread":"t2"})"),
            R"({"earlier":0,"entries":null,"thread":{"id":"t2","machine":"local","path":"/v",)"
            R"("project":"/v","status":"exited","title":"","waiting_detail":"","waiting_on":""}})");

  // The unread "wait" key is ignored. The name is empty because t2 has no title.
  EXPECT_EQ(answer(n, "app.threads.send", R"({"thread":"t2","text":"hi","wait":9})"),
            R"({"name":"","thread":"t2","working":true})");
  EXPECT_EQ(answer(n, "app.threads.stop", R"({"thread":"t1"})"),
            "\"Stopped “Tidy notes”'s turn.\"");
  EXPECT_EQ(answer(n, "app.threads.close", R"({"thread":"t2"})"), "\"Ended t2's session.\"");
  // t2 has no entry in asks, so oldestAsk finds nothing.
  EXPECT_EQ(answer(n, "app.threads.answer", R"({"thread":"t2"})"),
            "error 1: t2 isn't waiting on anything");
  model::Ask ask;
  ask.ID = "a1";
  ask.Questions = {{.Question = "Which?", .Options = {"x", "y"}}};
  n.asks["t1"] = ask;
  // "y" is filed under the ask's first question, "Which?", as the recorded call shows.
  EXPECT_EQ(answer(n, "app.threads.answer",
                   R"({"thread":"t1","allow":true,"always":true,"answer":"y","why":"w"})"),
            "\"Answered “Tidy notes”.\"");
  // Params that do not decode count as absent.
  EXPECT_EQ(answer(n, "app.threads.send", R"({"thread":"t1","text":5})"),
            R"({"name":"Tidy notes","thread":"t1","working":true})");
  EXPECT_EQ(n.calls,
            (std::vector<std::string>{"send t2 [] hi []", "interrupt t1", "stop t2",
                                      "answer t1 a1 true true w Which?=y", "send t1 []  []"}));

  // Read, send and answer fail with code 1; stop and close fail with -32000.
  n.fail = base::Error("it broke");
  EXPECT_EQ(answer(n, "app.threads.read", R"({"thread":"t1"})"), "error 1: it broke");
  EXPECT_EQ(answer(n, "app.threads.send", R"({"thread":"t1"})"), "error 1: it broke");
  EXPECT_EQ(answer(n, "app.threads.stop", R"({"thread":"t1"})"), "error -32000: it broke");
  EXPECT_EQ(answer(n, "app.threads.close", R"({"thread":"t1"})"), "error -32000: it broke");
  // t1 still has ask a1, so this reaches Answer and takes its failure.
  EXPECT_EQ(answer(n, "app.threads.answer", R"({"thread":"t1"})"), "error 1: it broke");
}

// An ask event whose id and ask id agree, with optional questions.
model::Event askEvent(const std::string& id, std::vector<model::Question> questions = {}) {
  auto a = std::make_shared<model::Ask>();
  a->ID = id;
  a->Title = "Run " + id;
  a->Questions = std::move(questions);
  return {.Kind = "ask", .ID = id, .Ask = a};
}

// A real Node with one live thread, whose session is a stub that records the inputs it is given.
TEST(AppClosed, AnswerTakesTheOldestPendingAsk) {
  // A live thread of the node's, its session driven by the test.
  auto n = std::make_shared<Node>("box");
  auto sess = std::make_shared<stubSession>();
  auto t = std::make_shared<thread>();
  t->info = {.ID = "t", .Title = "Tidy notes", .State = "working"};
  t->described = true;
  t->sess = sess;
  n->threads["t"] = t;
  // Their order of arrival is not the order of their ids.
  t->emit(askEvent("zeta"));
  t->emit(askEvent("alpha", {{.Question = "Which?", .Options = {"x", "y"}}}));
  t->emit(askEvent("mid"));

  // The answer, then the ask the session was given, how, and the answers to its questions.
  auto answered = [&](const std::string& params) {
    std::string got = answer(*n, "app.threads.answer", params);
    auto inputs = sess->Inputs();
    if (inputs.empty()) return got;
    const auto& in = inputs.back();
    got += " " + in.Ask + " " + in.How;
    for (const auto& [q, a] : in.Answers) got += " " + q + "=" + a;
    return got;
  };
  std::string allow = R"({"thread":"t","allow":true,"answer":"y"})";
  // The same call answers the same ask, as long as it waits.
  EXPECT_EQ(answered(allow), "\"Answered “Tidy notes”.\" zeta allow");
  // Nothing removed zeta, so the same call reaches it again.
  EXPECT_EQ(answered(allow), "\"Answered “Tidy notes”.\" zeta allow");
  t->emit({.Kind = "ask_gone", .ID = "zeta"});
  // alpha has a question, so it is answered as "answer" with Which?=y instead of "allow".
  EXPECT_EQ(answered(allow), "\"Answered “Tidy notes”.\" alpha answer Which?=y");
  t->emit({.Kind = "ask_gone", .ID = "alpha"});
  // A repeated ask keeps its place.
  t->emit(askEvent("late"));
  // mid arrived before late, so the repeat leaves it ahead of late.
  t->emit(askEvent("mid"));
  // Without allow, a permission ask is denied.
  EXPECT_EQ(answered(R"({"thread":"t"})"), "\"Answered “Tidy notes”.\" mid deny");
  t->emit({.Kind = "ask_gone", .ID = "mid"});
  t->emit({.Kind = "ask_gone", .ID = "late"});
  EXPECT_EQ(answer(*n, "app.threads.answer", R"({"thread":"t"})"),
            "error 1: “Tidy notes” isn't waiting on anything");
}

}  // namespace
}  // namespace velna::node

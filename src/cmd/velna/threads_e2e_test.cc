// Threads of the fake agent through the built velna: a node on its socket, clients on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "base/ids.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "cmd/velna/e2e_test.h"
#include "cmd/velna/tools_e2e.h"
#include "jsonrpc/conn.h"
#include "node/transport.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/net.h"
#include "testing/http_client.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(FakeThreads, TurnsAsksInterruptsQueueAndStop) {
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto info = Call(*c, "threads.start", {{"id", "t1"}, {"dir", dir_}, {"agent", "fake"}});
  ASSERT_EQ(info["agent"], "fake") << info.dump();
  EXPECT_EQ(info["state"], "idle");
  auto evs = Follow(*c, "t1");
  auto other = Dial();
  auto evs2 = Follow(*other, "t1");

  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t1"}, {"text", "hello world"}}), json::object());
  int end = evs->wait(turnEnd);
  ASSERT_GE(end, 0);
  auto all = evs->all();
  EXPECT_EQ(replyText(all, 0), "echo: hello world");
  ASSERT_TRUE(all[end].TurnEnd);
  EXPECT_EQ(all[end].TurnEnd->Cost, 0.25);

  // An ask allowed, then one denied.
  for (auto [answer, reply] : {std::pair{true, "You allowed it."}, {false, "You said no."}}) {
    size_t from = evs->all().size();
    Call(*c, "threads.send", {{"thread", "t1"}, {"text", "ask"}});
    int ask = evs->wait([](const model::Event& e) { return e.Kind == "ask"; }, from);
    ASSERT_GE(ask, 0);
    EXPECT_TRUE(State(*c, "t1").starts_with("asking|")) << State(*c, "t1");
    std::string id = evs->all()[ask].Ask->ID;
    EXPECT_EQ(Call(*c, "threads.answer", {{"thread", "t1"}, {"ask", id}, {"allow", answer}}),
              json::object());
    ASSERT_GE(evs->wait(turnEnd, ask), 0);
    EXPECT_EQ(replyText(evs->all(), ask), reply);
  }

  // An interrupt during a sleep, and a message queued behind it.
  size_t from = evs->all().size();
  Call(*c, "threads.send", {{"thread", "t1"}, {"text", "sleep 30"}});
  Call(*c, "threads.send", {{"thread", "t1"}, {"text", "after"}});
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Kind == "turn" && e.Working; }, from),
            0);
  EXPECT_EQ(Call(*c, "threads.interrupt", {{"thread", "t1"}}), json::object());
  int stopped = evs->wait(turnEnd, from);
  ASSERT_GE(stopped, 0);
  ASSERT_GE(evs->wait([&](const model::Event& e) { return e.Kind == "delta" && e.Text == "after"; },
                      stopped),
            0);
  ASSERT_GE(evs->wait(turnEnd, stopped + 1), 0);

  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t1"}}), json::object());
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Kind == "exited"; }), 0);
  EXPECT_EQ(State(*c, "t1"), "exited|");

  // The second connection saw the same events, each once and in order.
  ASSERT_GE(evs2->wait([](const model::Event& e) { return e.Kind == "exited"; }), 0);
  auto a = evs->all(), b = evs2->all();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Kind, b[i].Kind) << i;
    EXPECT_EQ(a[i].Text, b[i].Text) << i;
  }

  // A message restarts the session.
  from = evs->all().size();
  Call(*c, "threads.send", {{"thread", "t1"}, {"text", "back"}});
  ASSERT_GE(evs->wait(turnEnd, from), 0);
  EXPECT_EQ(replyText(evs->all(), from), "echo: back");
  EXPECT_EQ(Call(*c, "node.shutdown", json::object()), json::object());
  EXPECT_EQ(node_->Wait(), 0) << node_->Log();
}

TEST_F(FakeThreads, AJoinerMidTurnReplaysThenFollows) {
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  Call(*c, "threads.start", {{"id", "t2"}, {"dir", dir_}, {"agent", "fake"}});
  auto first = Follow(*c, "t2");
  Call(*c, "threads.send",
       {{"thread", "t2"}, {"text", "one two three four five six seven eight nine ten"}});
  ASSERT_GE(first->wait([](const model::Event& e) { return e.Kind == "delta"; }), 0);
  auto late = Dial();
  auto joined = Follow(*late, "t2");
  ASSERT_GE(first->wait(turnEnd), 0);
  ASSERT_GE(joined->wait(turnEnd), 0);
  auto a = first->all(), b = joined->all();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].Text, b[i].Text) << i;
}

TEST_F(FakeThreads, NoSavedConversationGivesOneNote) {
  setenv("VELNA_FAKE_NO_SESSION", "1", 1);
  Serve();
  // A transcript placed for the thread makes the start resume it.
  Transcript("t3", {"earlier"});
  auto c = Dial();
  ASSERT_TRUE(c);
  auto info = Call(*c, "threads.start",
                   {{"id", "t3"}, {"dir", dir_}, {"agent", "fake"}, {"prompt", "again"}});
  ASSERT_EQ(info["id"], "t3") << info.dump();
  auto evs = Follow(*c, "t3");
  int end = evs->wait([](const model::Event& e) { return e.Kind == "delta" && e.Text == "again"; });
  ASSERT_GE(end, 0);
  ASSERT_GE(evs->wait(turnEnd, end), 0);
  int notes = 0;
  for (auto& e : evs->all()) {
    if (e.Kind == "note" && e.ID.starts_with("fresh-")) ++notes;
    EXPECT_EQ(e.Text.find("No conversation found"), std::string::npos) << e.Text;
    EXPECT_NE(e.Kind, "exited");
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(State(*c, "t3"), "idle|");
}

TEST_F(FakeThreads, ToolsOfTheStarterThroughTheEndpoint) {
  Serve();
  ToolHost host(home_.Path() + "/.velna/node.sock");
  ASSERT_TRUE(host.ok());
  auto info =
      host.Call("threads.start", {{"id", "t4"}, {"dir", dir_}, {"agent", "fake"}, {"mcp", true}});
  ASSERT_EQ(info["id"], "t4") << info.dump();
  host.Call("threads.subscribe", {{"thread", "t4"}});

  host.Call("threads.send", {{"thread", "t4"}, {"text", "tools"}});
  int end = host.events.wait(turnEnd);
  ASSERT_GE(end, 0);
  EXPECT_EQ(replyText(host.events.all(), 0), "2 tools: velna/clock, velna/echo");

  host.Call("threads.send", {{"thread", "t4"}, {"text", "call echo {\"say\": \"hi\"}"}});
  int second = host.events.wait(turnEnd, end + 1);
  ASSERT_GE(second, 0);
  EXPECT_EQ(replyText(host.events.all(), end + 1), R"({"arguments":{"say":"hi"},"name":"echo"})");
  // The request reached the tool host compacted, with its meaning unchanged.
  auto bodies = host.bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back()["params"], json::parse(R"({"name":"echo","arguments":{"say":"hi"}})"));
  EXPECT_NE(host.lastRaw().find(R"({"say":"hi"})"), std::string::npos) << host.lastRaw();
}

// Starts a thread with tools that the host follows, whose agent lists them; gives what the
// agent was handed.
Handed startWithTools(ToolHost& host, const std::string& id, const std::string& dir,
                      const std::string& agents) {
  auto info =
      host.Call("threads.start", {{"id", id}, {"dir", dir}, {"agent", "fake"}, {"mcp", true}});
  EXPECT_EQ(info["id"], id) << info.dump();
  host.Call("threads.subscribe", {{"thread", id}});
  host.Call("threads.send", {{"thread", id}, {"text", "tools"}});
  EXPECT_GE(host.events.wait(turnEnd), 0);
  EXPECT_EQ(replyText(host.events.all(), 0), "2 tools: velna/clock, velna/echo");
  return expectHandedAFile(agents, id);
}

TEST_F(FakeThreads, TheAgentIsHandedAFileNotAToken) {
  Serve();
  ToolHost host(home_.Path() + "/.velna/node.sock");
  ASSERT_TRUE(host.ok());
  // Found by its id among every process of the machine: one of its own.
  const std::string id = base::NewUUID();
  Handed h = startWithTools(host, id, dir_, home_.Path() + "/.velna/agents");

  // The file goes with the session.
  host.Call("threads.stop", {{"thread", id}});
  ASSERT_GE(host.events.wait([](const model::Event& e) { return e.Kind == "exited"; }), 0);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (sys::Exists(h.file) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sys::Exists(h.file));
}

TEST_F(FakeThreads, AStoppedThreadsTokenOpensNothingTillItRestarts) {
  Serve();
  ToolHost host(home_.Path() + "/.velna/node.sock");
  ASSERT_TRUE(host.ok());
  const std::string id = base::NewUUID();
  Handed h = startWithTools(host, id, dir_, home_.Path() + "/.velna/agents");
  ASSERT_GT(h.port, 0);
  // What the agent was handed, used by anyone who learnt it.
  auto list = [&] {
    auto r = testing::HttpClient(h.port).Do(
        "POST", "/mcp/" + id,
        {"Authorization: Bearer " + h.token, "Accept: application/json, text/event-stream"},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    return r ? r->Status : 0;
  };
  EXPECT_EQ(list(), 200);

  host.Call("threads.stop", {{"thread", id}});
  int exited = host.events.wait([](const model::Event& e) { return e.Kind == "exited"; });
  ASSERT_GE(exited, 0);
  EXPECT_EQ(list(), 401);

  // The thread's next agent has its tools, and so has the token again.
  host.Call("threads.send", {{"thread", id}, {"text", "tools"}});
  int again = host.events.wait(turnEnd, exited + 1);
  ASSERT_GE(again, 0) << node_->Log();
  EXPECT_EQ(replyText(host.events.all(), exited + 1), "2 tools: velna/clock, velna/echo");
  EXPECT_EQ(list(), 200);
}

// The ids of a process's children.
std::vector<std::string> childPids(pid_t pid) {
  std::vector<std::string> out;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& tid : sys::ReadDir(task).value_or(std::vector<std::string>{})) {
    std::istringstream kids(sys::ReadFile(task + "/" + tid + "/children").value_or(""));
    for (std::string kid; kids >> kid;) out.push_back(kid);
  }
  return out;
}

// The fake agent run by the node, with its command line's words joined by blanks; empty when
// there is none.
std::pair<std::string, std::string> fakeAgent(pid_t node) {
  for (const auto& kid : childPids(node)) {
    std::string words = sys::ReadFile("/proc/" + kid + "/cmdline").value_or("");
    std::replace(words.begin(), words.end(), '\0', ' ');
    if (base::Contains(words, " agent fake ")) return {kid, words};
  }
  return {};
}

bool resumes(pid_t node, const std::string& thread) {
  return base::Contains(fakeAgent(node).second, " --resume " + thread + " ");
}

TEST_F(FakeThreads, AThreadResumesAfterTheNodeRestarts) {
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  Call(*c, "threads.start", {{"id", "t5"}, {"dir", dir_}, {"agent", "fake"}});
  auto evs = Follow(*c, "t5");
  Call(*c, "threads.send", {{"thread", "t5"}, {"text", "hello"}});
  ASSERT_GE(evs->wait(turnEnd), 0);
  // The transcript Claude Code keeps of that turn; the fake agent writes none of its own.
  std::string transcript = Transcript("t5", {"hello", "echo: hello"});

  // The node's end ends its agent.
  auto [agentPid, words] = fakeAgent(node_->Pid());
  ASSERT_FALSE(agentPid.empty());
  EXPECT_FALSE(base::Contains(words, "--resume")) << words;
  int agent = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(agentPid), 0));
  ASSERT_GE(agent, 0);
  EXPECT_EQ(Call(*c, "node.shutdown", json::object()), json::object());
  EXPECT_EQ(node_->Wait(), 0) << node_->Log();
  pollfd gone{.fd = agent, .events = POLLIN};
  EXPECT_EQ(::poll(&gone, 1, 20000), 1) << "the agent outlived the node";
  ::close(agent);
  c.reset();

  // The next node knows no threads; the app starts it again, resuming.
  Serve();
  c = Dial();
  ASSERT_TRUE(c);
  for (auto& t : Call(*c, "threads.list", json::object())) EXPECT_NE(t["id"], "t5");
  auto info =
      Call(*c, "threads.start", {{"id", "t5"}, {"dir", dir_}, {"agent", "fake"}, {"resume", true}});
  ASSERT_EQ(info["id"], "t5") << info.dump();
  EXPECT_TRUE(resumes(node_->Pid(), "t5"));
  evs = Follow(*c, "t5");
  // The turn before the restart comes first, from the transcript.
  auto said = [](const std::string& text) {
    return [text](const model::Event& e) { return e.Entry && e.Entry->Text == text; };
  };
  ASSERT_GE(evs->wait(said("echo: hello")), 0);
  EXPECT_EQ(entryTexts(evs->all()), (std::vector<std::string>{"hello", "echo: hello"}));
  Call(*c, "threads.send", {{"thread", "t5"}, {"text", "again"}});
  int end = evs->wait(turnEnd);
  ASSERT_GE(end, 0);
  EXPECT_EQ(replyText(evs->all(), 0), "echo: again");

  // Stopped, a message starts it again, resuming again.
  Call(*c, "threads.stop", {{"thread", "t5"}});
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Kind == "exited"; }, end), 0);
  size_t from = evs->all().size();
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t5"}, {"text", "more"}}), json::object());
  EXPECT_TRUE(resumes(node_->Pid(), "t5"));
  ASSERT_GE(evs->wait(turnEnd, from), 0);
  EXPECT_EQ(replyText(evs->all(), from), "echo: more");
  for (auto& e : evs->all()) EXPECT_FALSE(e.ID.starts_with("fresh-")) << e.Text;

  // A client that comes now gets the transcript's turn, then the session's, each once.
  auto late = Dial();
  auto replay = Follow(*late, "t5");
  int more =
      replay->wait([](const model::Event& e) { return e.Kind == "delta" && e.Text == "more"; });
  ASSERT_GE(more, 0);
  ASSERT_GE(replay->wait(turnEnd, more), 0);
  auto got = replay->all();
  EXPECT_EQ(entryTexts(got).front(), "hello");
  EXPECT_EQ(replyText(got, 0), "echo: more");
  EXPECT_EQ(*sys::ReadFile(claude::ProjectDir(dir_) + "/t5.jsonl"), transcript);
}

// A thread's terminal view of its own through the built velna: opened during a turn, it ends
// the turn as an interrupt would before it takes the session; it is handed its tools in a file
// of its own, no token shown anywhere; while it runs the thread starts no agent of its own on the
// session; once it ends, a message resumes the one conversation.
TEST_F(FakeThreads, AViewTakesTheSessionOverAndHandsItBack) {
  testing::SavedEnv saved({"PATH", "STANDIN_TUI_LOG"});
  const std::string bin = home_.Path() + "/bin", log = home_.Path() + "/tui.log";
  ASSERT_FALSE(sys::MkdirAll(bin, 0700));
  ASSERT_EQ(symlink(VELNA_STANDIN_DIR "/standin_tui", (bin + "/claude").c_str()), 0);
  setenv("PATH", (bin + ":" + sys::Getenv("PATH")).c_str(), 1);
  setenv("STANDIN_TUI_LOG", log.c_str(), 1);
  Serve();
  ToolHost host(home_.Path() + "/.velna/node.sock");
  ASSERT_TRUE(host.ok());
  const std::string id = base::NewUUID(), agents = home_.Path() + "/.velna/agents";
  Transcript(id, {"earlier", "echo: earlier"});
  auto info =
      host.Call("threads.start", {{"id", id}, {"dir", dir_}, {"agent", "fake"}, {"mcp", true}});
  ASSERT_EQ(info["id"], id) << info.dump();
  host.Call("threads.subscribe", {{"thread", id}});
  host.Call("threads.send", {{"thread", id}, {"text", "sleep 30"}});
  int working =
      host.events.wait([](const model::Event& e) { return e.Kind == "turn" && e.Working; });
  ASSERT_GE(working, 0);
  const Handed h = expectHandedAFile(agents, id);
  ASSERT_FALSE(h.token.empty());

  auto view = host.Call("terminals.open", {{"thread", id}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(view.contains("id")) << view.dump();
  const int end = host.events.wait(turnEnd, working);
  const int exited = host.events.wait([](const model::Event& e) { return e.Kind == "exited"; });
  ASSERT_GE(end, 0);
  ASSERT_GT(exited, end);
  auto events = host.events.all();
  ASSERT_TRUE(events[end].TurnEnd);
  EXPECT_EQ(events[end].TurnEnd->Outcome, "interrupted");
  EXPECT_EQ(std::count_if(events.begin() + working, events.end(), turnEnd), 1);

  auto until = std::chrono::steady_clock::now() + 20s;
  while (!sys::Exists(log) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const std::string recorded = sys::ReadFile(log).value_or("");
  EXPECT_TRUE(base::Contains(recorded, "arg=--resume\narg=" + id + "\n")) << recorded;
  EXPECT_TRUE(
      base::Contains(recorded, "arg=--mcp-config\narg=" + agents + "/" + id + "/view.json\n"))
      << recorded;
  auto listed = host.Call("terminals.list", json::object());
  for (const std::string& shown : {view.dump(), listed.dump(), recorded}) {
    EXPECT_FALSE(base::Contains(shown, h.token)) << shown;
    EXPECT_FALSE(base::Contains(shown, "Bearer")) << shown;
  }

  // A turn of the view's own, on the session.
  const std::string transcript = claude::ProjectDir(dir_) + "/" + id + ".jsonl";
  EXPECT_EQ(host.Call("terminals.input",
                      {{"id", view["id"]}, {"data", base::Base64Encode("from the view\r")}}),
            json::object());
  until = std::chrono::steady_clock::now() + 20s;
  while (!base::Contains(sys::ReadFile(transcript).value_or(""), "tui: from the view") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(base::Contains(sys::ReadFile(transcript).value_or(""), "tui: from the view"));

  const std::string held =
      "thread " + id + " is open in a terminal view: close the view to go on (-32000)";
  EXPECT_EQ(host.Call("threads.send", {{"thread", id}, {"text", "meanwhile"}}),
            json({{"error", held}}));
  EXPECT_EQ(host.Call("terminals.open", {{"thread", id}}), json({{"error", held}}));
  EXPECT_TRUE(fakeAgentWords(id).empty());

  EXPECT_EQ(host.Call("terminals.close", {{"id", view["id"]}}), json::object());
  const size_t from = host.events.all().size();
  EXPECT_EQ(host.Call("threads.send", {{"thread", id}, {"text", "back"}}), json::object());
  ASSERT_GE(host.events.wait(turnEnd, from), 0);
  EXPECT_EQ(replyText(host.events.all(), from), "echo: back");
  auto words = fakeAgentWords(id);
  EXPECT_NE(std::find(words.begin(), words.end(), "--resume"), words.end())
      << base::Join(words, " ");
  // The thread goes on with the view's turn in it.
  auto c = Dial();
  ASSERT_TRUE(c);
  auto replay = Follow(*c, id);
  EXPECT_GE(replay->wait([](const model::Event& e) {
    return e.Kind == "user" && e.Entry && e.Entry->Text == "from the view";
  }),
            0);
}

// Threads of a stand-in Claude Code that streams bursts of numbered deltas.
class BurstThreads : public FakeThreads {
 protected:
  BurstThreads() {
    const std::string bin = home_.Path() + "/bin";
    EXPECT_FALSE(sys::MkdirAll(bin, 0700));
    EXPECT_EQ(symlink(VELNA_STANDIN_DIR "/standin_claude_burst", (bin + "/claude").c_str()), 0);
    setenv("PATH", (bin + ":" + sys::Getenv("PATH")).c_str(), 1);
  }
  // Serves the node and starts the thread "t"; gives a client that follows it, none on failure.
  std::unique_ptr<node::Client> started(std::shared_ptr<Events>& evs) {
    Serve();
    auto c = Dial();
    if (!c) return nullptr;
    auto info = Call(*c, "threads.start", {{"id", "t"}, {"dir", dir_}, {"agent", "claude"}});
    if (info.value("id", "") != "t") {
      ADD_FAILURE() << info.dump() << node_->Log();
      return nullptr;
    }
    evs = Follow(*c, "t");
    return c;
  }
  testing::SavedEnv saved_{"PATH"};
};

TEST_F(BurstThreads, AnUnsubscribeSentWithTheSubscribeHolds) {
  std::shared_ptr<Events> evs;
  auto c = started(evs);
  ASSERT_TRUE(c);
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t"}, {"text", "burst 12000"}}), json::object());
  ASSERT_GE(evs->wait(turnEnd), 0) << node_->Log();
  e2e::ExpectUnsubscribeEndsTheReplay(home_.Path() + "/.velna/node.sock", "t",
                                      static_cast<int>(evs->all().size()), [&] {
                                        const size_t from = evs->all().size();
                                        Call(*c, "threads.send", {{"thread", "t"}, {"text", "hi"}});
                                        EXPECT_GE(evs->wait(turnEnd, from), 0);
                                      });
}

// A burst far larger than a connection holds, to a client that reads on and parses every line:
// it gets all of it, however far it falls behind.
TEST_F(BurstThreads, ABurstReachesAClientThatKeepsReadingWhole) {
  std::shared_ptr<Events> evs;
  auto c = started(evs);
  ASSERT_TRUE(c);
  ExpectWholeBurst(*c, *evs, "t", 200000);
  EXPECT_FALSE(Call(*c, "node.ping", nlohmann::json::object()).contains("error"));
}

}  // namespace
}  // namespace velna::cmd

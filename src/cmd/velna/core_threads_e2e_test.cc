// Threads whose agent host runs in the terminal-host core, through the built velna and the
// stand-in core: the agent host outlives the node that started it, and the next node adopts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/ids.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "cmd/velna/e2e_test.h"
#include "cmd/velna/tools_e2e.h"
#include "mcpkeep/keep.h"
#include "node/hostconn.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/net.h"
#include "tc/client.h"
#include "testing/foreign_listener.h"
#include "testing/standin_core_run.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The ids of the processes of a session: a terminal's, whose program leads it.
std::vector<pid_t> sessionOf(pid_t leader) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = sys::ReadFile(e.path().string() + "/stat").value_or("");
    // After the name: state, parent, group, session.
    std::istringstream rest(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
    std::string state, parent, group;
    pid_t session = 0;
    if (rest >> state >> parent >> group >> session && session == leader && state != "Z")
      out.push_back(std::stoi(name));
  }
  return out;
}

// The connected sockets of a process that were accepted on the Unix socket at the path: its
// descriptors by the sockets' inodes.
std::map<std::string, int> acceptedAt(pid_t pid, const std::string& path) {
  std::set<std::string> inodes;
  std::istringstream table(sys::ReadFile("/proc/net/unix").value_or(""));
  std::string line;
  std::getline(table, line);  // Num RefCount Protocol Flags Type St Inode Path
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, st, inode, at;
    if (f >> num >> refs >> proto >> flags >> type >> st >> inode >> at && at == path && st == "03")
      inodes.insert(inode);
  }
  std::map<std::string, int> out;
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  for (const auto& fd : sys::ReadDir(fds).value_or(std::vector<std::string>{})) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fds + "/" + fd, ec);
    if (ec || !target.starts_with("socket:[")) continue;
    std::string inode = target.substr(8, target.size() - 9);
    if (inodes.contains(inode)) out.emplace(inode, std::stoi(fd));
  }
  return out;
}

// FakeThreads with the stand-in core as the node's core (VELNA_TC naming a copy in the home).
class CoreThreads : public FakeThreads {
 protected:
  CoreThreads() {
    for (const char* v : {"VELNA_TC_SESSION", "VELNA_TC_STATE", "TC_SOCKET", "LOCALAPPDATA"})
      unsetenv(v);
    setenv("USER", "tester", 1);
    const std::string bin = home_.Path() + "/bin/tolmo-core";
    EXPECT_FALSE(sys::MkdirAll(home_.Path() + "/bin", 0700));
    auto core = sys::ReadFile(std::string(VELNA_STANDIN_DIR) + "/standin_core");
    EXPECT_TRUE(core);
    EXPECT_FALSE(sys::WriteFile(bin, core.value_or(""), 0700));
    setenv("VELNA_TC", bin.c_str(), 1);
    setenv("XDG_STATE_HOME", (home_.Path() + "/state").c_str(), 1);
  }
  ~CoreThreads() override {
    node_.reset();
    // The core ends its terminals' sessions with it: the agent hosts and their agents.
    pid_t core = corePid();
    if (core > 1 && kill(core, SIGTERM) == 0 && !e2e::WaitGone(core, 10s)) kill(core, SIGKILL);
    for (pid_t p : hosts_) EXPECT_TRUE(e2e::WaitGone(p, 10s)) << p;
  }
  // The core the test's node started; 0 before it has.
  pid_t corePid() {
    auto text = sys::ReadFile(home_.Path() + "/state/tolmo-core/velna/core.pid");
    return text ? atoi(text->c_str()) : 0;
  }
  // The agent host of this test's node, found by its agents folder; 0 when none runs.
  pid_t host() {
    const std::string agents = home_.Path() + "/.velna/agents";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      pid_t pid = std::stoi(name);
      auto words = testing::Cmdline(pid);
      auto state = std::find(words.begin(), words.end(), "--state");
      if (std::find(words.begin(), words.end(), "agent-host") != words.end() &&
          state != words.end() && std::next(state) != words.end() && *std::next(state) == agents) {
        if (std::find(hosts_.begin(), hosts_.end(), pid) == hosts_.end()) hosts_.push_back(pid);
        return pid;
      }
    }
    return 0;
  }
  // The socket the agent host serves its session on: its --sock.
  static std::string sockOf(pid_t host) {
    auto words = testing::Cmdline(host);
    auto sock = std::find(words.begin(), words.end(), "--sock");
    return sock == words.end() || std::next(sock) == words.end() ? "" : *std::next(sock);
  }
  // Cuts the agent host's connections on its session socket from the host's side, through
  // copies of its descriptors; gives the inodes of the sockets cut.
  std::set<std::string> cut(pid_t host) {
    std::set<std::string> out;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
    EXPECT_GE(pidfd, 0) << strerror(errno);
    for (auto [inode, fd] : acceptedAt(host, sockOf(host))) {
      int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
      EXPECT_GE(copy, 0) << strerror(errno);
      if (copy < 0) continue;
      EXPECT_EQ(::shutdown(copy, SHUT_RDWR), 0) << strerror(errno);
      ::close(copy);
      out.insert(inode);
    }
    if (pidfd >= 0) ::close(pidfd);
    return out;
  }
  void shutdown(node::Client& c) {
    EXPECT_EQ(Call(c, "node.shutdown", json::object()), json::object());
    EXPECT_EQ(node_->Wait(), 0) << node_->Log();
  }
  // Starts a thread of the agent and follows it.
  std::shared_ptr<Events> start(node::Client& c, const std::string& id,
                                const std::string& agent = "fake") {
    auto info = Call(c, "threads.start", {{"id", id}, {"dir", dir_}, {"agent", agent}});
    EXPECT_EQ(info["id"], id) << info.dump() << node_->Log();
    return Follow(c, id);
  }
  struct Ran {
    std::unique_ptr<node::Client> c;
    std::shared_ptr<Events> evs;
    pid_t host = 0;  // 0 when the turn didn't run
  };
  // A node with a thread whose agent host has been sent the message, once the event came.
  Ran begin(const std::string& id, const std::string& message,
            const std::function<bool(const model::Event&)>& until = turnEnd,
            const std::string& agent = "fake") {
    Serve();
    Ran r{.c = Dial()};
    if (!r.c) return r;
    r.evs = start(*r.c, id, agent);
    EXPECT_EQ(Call(*r.c, "threads.send", {{"thread", id}, {"text", message}}), json::object());
    if (r.evs->wait(until) >= 0) r.host = host();
    EXPECT_GT(r.host, 0) << node_->Log();
    return r;
  }
  // One more turn of the thread, whole.
  void again(node::Client& c, Events& evs, const std::string& id) {
    size_t from = evs.all().size();
    EXPECT_EQ(Call(c, "threads.send", {{"thread", id}, {"text", "again"}}), json::object());
    ASSERT_GE(evs.wait(turnEnd, from), 0) << node_->Log();
    EXPECT_EQ(replyText(evs.all(), from), "echo: again");
  }

  std::vector<pid_t> hosts_;
};

int count(const std::vector<model::Event>& evs, const std::string& text) {
  return static_cast<int>(std::count_if(evs.begin(), evs.end(), [&](const model::Event& e) {
    return e.Entry && e.Entry->Text == text;
  }));
}

// A message whose reply streams as many deltas as it has words, one every 20 ms.
std::string longMessage(int words) {
  std::string text = "w1";
  for (int i = 2; i <= words; ++i) text += fmt::format(" w{}", i);
  return text;
}

// The delta of a long message's reply that streams its kth word (the last one has no blank).
auto word(int k) {
  return [w = fmt::format("w{}", k)](const model::Event& e) {
    return e.Kind == "delta" && base::TrimSpace(e.Text) == w;
  };
}

bool exited(const model::Event& e) { return e.Kind == "exited"; }

TEST_F(CoreThreads, AThreadOutlivesTheNodeAndIsAdopted) {
  auto [c, evs, h] = begin("t6", "hello");
  ASSERT_GT(h, 0);
  Transcript("t6", {"hello", "echo: hello"});

  // The node leaves the agent host running in the core.
  shutdown(*c);
  c.reset();
  EXPECT_EQ(host(), h) << "the agent host ended with the node";

  // The next node adopts it: the history once, then a new turn in the same host.
  Serve();
  c = Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(State(*c, "t6"), "idle|") << node_->Log();
  evs = Follow(*c, "t6");
  ASSERT_GE(
      evs->wait([](const model::Event& e) { return e.Entry && e.Entry->Text == "echo: hello"; }), 0)
      << node_->Log();
  size_t from = evs->all().size();
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t6"}, {"text", "again"}}), json::object());
  int end = evs->wait(turnEnd, from);
  ASSERT_GE(end, 0) << node_->Log();
  EXPECT_EQ(replyText(evs->all()), "echo: again");
  EXPECT_EQ(count(evs->all(), "hello"), 1);
  EXPECT_EQ(count(evs->all(), "echo: hello"), 1);
  EXPECT_EQ(host(), h);

  // Stopping the thread ends the agent host's terminal.
  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t6"}}), json::object());
  ASSERT_GE(evs->wait(exited, end), 0);
  EXPECT_TRUE(e2e::WaitGone(h, 15s)) << "the agent host outlived its stop";
  shutdown(*c);
}

// The events of one turn after the history's, as a client of the node sees them: the user's
// message once, then the reply streamed whole and in order, then the turn's end.
void expectWholeTurn(const std::vector<model::Event>& evs, const std::vector<std::string>& before,
                     const std::string& message) {
  auto texts = before;
  texts.push_back(message);
  texts.push_back("echo: " + message);
  std::vector<model::Event> done;  // but the reply's block while it streams
  std::copy_if(evs.begin(), evs.end(), std::back_inserter(done),
               [](const model::Event& e) { return !e.Entry || !e.Entry->Streaming; });
  EXPECT_EQ(entryTexts(done), texts);
  EXPECT_EQ(replyText(evs), "echo: " + message);
  auto user = std::find_if(evs.begin(), evs.end(), [&](const model::Event& e) {
    return e.Kind == "user" && e.Entry && e.Entry->Text == message;
  });
  EXPECT_EQ(std::count_if(user, evs.end(), turnEnd), 1);
}

TEST_F(CoreThreads, AKilledNodesTurnIsShownWholeByTheNext) {
  auto [c, evs, h] = begin("t7", "hello");
  ASSERT_GT(h, 0);

  // The node dies in the middle of a long turn, with Claude Code's transcript holding the
  // message of that turn.
  const std::string message = longMessage(200);
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t7"}, {"text", message}}), json::object());
  ASSERT_GE(evs->wait(word(20)), 0) << node_->Log();
  Transcript("t7", {"hello", "echo: hello", message});
  ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
  node_->Wait();
  c.reset();
  ASSERT_EQ(host(), h) << "the agent host ended with the node";

  Serve();
  c = Dial();
  ASSERT_TRUE(c);
  evs = Follow(*c, "t7");
  int last = evs->wait(word(200));
  ASSERT_GE(last, 0) << node_->Log();
  ASSERT_GE(evs->wait(turnEnd, last), 0) << node_->Log();
  expectWholeTurn(evs->all(), {"hello", "echo: hello"}, message);
  again(*c, *evs, "t7");
  EXPECT_EQ(host(), h);
  shutdown(*c);
}

TEST_F(CoreThreads, StopEndsTheHostsTerminalAndItsProcesses) {
  auto [c, evs, h] =
      begin("t8", "sleep 60", [](const model::Event& e) { return e.Kind == "turn" && e.Working; });
  ASSERT_GT(h, 0);
  // The core's terminal runs the agent host, whose session holds the agent.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto core = tc::Client::Dial(ctx, Call(*c, "node.info", json::object())["tc"]["socket"]);
  ASSERT_TRUE(core) << core.error().Text();
  const std::string name = "ve-" + base::Hex64(base::Fnv1a64("t8"));
  auto term = (*core)->Get(ctx, name);
  ASSERT_TRUE(term) << term.error().Text();
  EXPECT_TRUE(term->Live());
  EXPECT_EQ(term->pid, h);
  auto procs = sessionOf(h);
  EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [](pid_t p) {
    auto words = testing::Cmdline(p);
    return words.size() >= 3 && words[1] == "agent" && words[2] == "fake";
  })) << "no agent in the host's terminal";

  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t8"}}), json::object());
  ASSERT_GE(evs->wait(exited), 0) << node_->Log();
  for (pid_t p : procs) EXPECT_TRUE(e2e::WaitGone(p)) << p << " outlived the stop";
  term = (*core)->Get(ctx, name);
  EXPECT_TRUE(!term || !term->Live()) << "the host's terminal outlived the stop";
  cancel();
  shutdown(*c);
}

TEST_F(CoreThreads, ALostHostConnectionMissesAndRepeatsNothing) {
  const std::string message = longMessage(150);
  auto [c, evs, h] = begin("t9", message, word(1));
  ASSERT_GT(h, 0);
  // Cutting the node's connections takes copies of the host's descriptors, which needs the right
  // to trace it: a sandbox without that can't run this test.
  {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, h, 0));
    int probe = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 0, 0));
    int err = errno;
    if (probe >= 0) ::close(probe);
    if (pidfd >= 0) ::close(pidfd);
    if (probe < 0 && (err == EPERM || err == ENOSYS)) {
      shutdown(*c);
      GTEST_SKIP() << "no right to take the agent host's descriptors: " << strerror(err);
    }
  }
  // The node's connection to the agent host's own socket is cut three times in the turn, the
  // second time with the core's clients dropped too; the node connects there again each time.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_GE(evs->wait(word(30 * i)), 0) << node_->Log();
    if (i == 2) kill(corePid(), SIGUSR1);
    auto gone = cut(h);
    ASSERT_FALSE(gone.empty()) << "the node had no connection to " << sockOf(h);
    const auto until = std::chrono::steady_clock::now() + 15s;
    auto again = [&] {
      for (auto& [inode, fd] : acceptedAt(h, sockOf(h)))
        if (!gone.contains(inode)) return true;
      return false;
    };
    while (!again() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(again()) << "the node didn't connect again\n" << node_->Log();
  }
  int last = evs->wait(word(150));
  ASSERT_GE(last, 0) << node_->Log();
  ASSERT_GE(evs->wait(turnEnd, last), 0) << node_->Log();
  expectWholeTurn(evs->all(), {}, message);
  again(*c, *evs, "t9");  // over the new connection
  shutdown(*c);
}

// A thread with tools, started and followed by the tool host; gives the reply to "tools".
std::string toolsOf(ToolHost& host, const std::string& id) {
  size_t from = host.events.all().size();
  host.Call("threads.subscribe", {{"thread", id}});
  host.Call("threads.send", {{"thread", id}, {"text", "tools"}});
  int end = host.events.wait(turnEnd, from);
  return end < 0 ? "" : replyText(host.events.all(), from);
}

TEST_F(CoreThreads, AnAdoptedAgentsToolsOutlastAProgramOnItsPort) {
  const std::string velna = home_.Path() + "/.velna", sock = velna + "/node.sock";
  // Found by their ids among every process of the machine: ones of their own.
  const std::string a = base::NewUUID(), b = base::NewUUID();
  Serve();
  Handed before;
  {
    ToolHost tools(sock);
    ASSERT_TRUE(tools.ok());
    auto info =
        tools.Call("threads.start", {{"id", a}, {"dir", dir_}, {"agent", "fake"}, {"mcp", true}});
    ASSERT_EQ(info["id"], a) << info.dump();
    EXPECT_EQ(toolsOf(tools, a), "2 tools: velna/clock, velna/echo");
    EXPECT_GT(host(), 0);
    before = expectHandedAFile(velna + "/agents", a);
    EXPECT_EQ(std::to_string(before.port), sys::ReadFile(velna + "/mcp.port").value_or(""));
    EXPECT_EQ(before.token, mcpkeep::Token(sys::ReadFile(velna + "/mcp.key").value_or(""), a));
    // Killed, the node takes nothing of the agent's with it.
    ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
    node_->Wait();
  }
  EXPECT_TRUE(sys::Exists(before.file));

  // Another program takes the port while no node runs. A thread started meanwhile waits for a
  // port the node holds: the program's once it has let it go.
  testing::ForeignListener foreign(before.port);
  ASSERT_EQ(foreign.Port(), before.port);
  Serve();
  ToolHost app(sock), other(sock);
  ASSERT_TRUE(app.ok() && other.ok());
  EXPECT_EQ(app.Call("node.app", json::object()), json::object());
  auto started = std::async(std::launch::async, [&] {
    return app.Call("threads.start", {{"id", b}, {"dir", dir_}, {"agent", "fake"}, {"mcp", true}});
  });
  EXPECT_EQ(started.wait_for(2s), std::future_status::timeout)
      << "a thread was handed a port another program holds";
  foreign.Close();
  EXPECT_EQ(started.get()["id"], b) << node_->Log();
  EXPECT_EQ(toolsOf(app, b), "2 tools: velna/clock, velna/echo");
  EXPECT_EQ(expectHandedAFile(velna + "/agents", b).port, before.port);

  // The adopted agent's tools work again on its port, through the app.
  EXPECT_EQ(toolsOf(other, a), "2 tools: velna/clock, velna/echo") << node_->Log();
  EXPECT_EQ(foreign.Got().find(before.token), std::string::npos) << foreign.Got();
  EXPECT_EQ(app.Call("node.shutdown", json::object()), json::object());
  EXPECT_EQ(node_->Wait(), 0) << node_->Log();
}

// Stand-ins for the agents on the PATH the core's agent hosts are given, each logging what it
// read to a file of the test's.
class CoreAgents : public CoreThreads {
 protected:
  CoreAgents() {
    const std::string bin = home_.Path() + "/bin", standins = VELNA_STANDIN_DIR;
    const std::pair<const char*, const char*> links[] = {{"tandril", "standin_tandril"},
                                                         {"codex", "standin_appserver"},
                                                         {"claude", "standin_claude_ask"}};
    for (auto [name, standin] : links)
      std::filesystem::create_symlink(standins + "/" + standin, bin + "/" + name);
    setenv("PATH", (bin + ":" + sys::Getenv("PATH")).c_str(), 1);
    log_ = home_.Path() + "/agent.log";
    setenv("STANDIN_TANDRIL_LOG", log_.c_str(), 1);
    setenv("STANDIN_APPSERVER_LOG", log_.c_str(), 1);
    // Read by each agent as it starts: a test may change it between sessions.
    script_ = home_.Path() + "/agent.script";
    setenv("STANDIN_TANDRIL_SCRIPT", script_.c_str(), 1);
    setenv("STANDIN_APPSERVER_SCRIPT", script_.c_str(), 1);
  }
  void Script(const std::string& text) { EXPECT_FALSE(sys::WriteFile(script_, text, 0600)); }
  // The methods of the messages the agents read, in order.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& line : base::Split(sys::ReadFile(log_).value_or(""), "\n")) {
      auto m = json::parse(line, nullptr, false);
      if (m.is_object() && m.contains("method")) out.push_back(m["method"]);
    }
    return out;
  }
  // The session request the agents were sent last, with its params.
  json LastOf(const std::vector<std::string>& methods) {
    json last;
    for (const auto& line : base::Split(sys::ReadFile(log_).value_or(""), "\n")) {
      auto m = json::parse(line, nullptr, false);
      if (m.is_object() &&
          std::find(methods.begin(), methods.end(), m.value("method", "")) != methods.end())
        last = m;
    }
    return last;
  }
  json Listed(node::Client& c, const std::string& id) {
    for (auto& t : Call(c, "threads.list", json::object()))
      if (t["id"] == id) return t;
    return json::object();
  }
  // The node dies with the thread's agent host left running in the core; the next one is up.
  std::unique_ptr<node::Client> Killed(std::unique_ptr<node::Client> c, pid_t h) {
    EXPECT_EQ(kill(node_->Pid(), SIGKILL), 0);
    node_->Wait();
    c.reset();
    EXPECT_EQ(host(), h) << "the agent host ended with the node";
    Serve();
    return Dial();
  }
  // After a stop nothing of the thread's host is left in the agents folders.
  void ExpectNothingLeftOf(const std::string& id) {
    const std::string agents = home_.Path() + "/.velna/agents";
    for (const auto& f : {node::hostSpec(agents, id), node::hostSock(agents, id),
                          agents + "/" + id + "/mcp.json", agent::SocketPath(id)})
      EXPECT_FALSE(sys::Lstat(f)) << f << " outlived the stop";
  }

  testing::SavedEnv saved_{"PATH",
                           "STANDIN_TANDRIL_LOG",
                           "STANDIN_TANDRIL_SCRIPT",
                           "STANDIN_APPSERVER_LOG",
                           "STANDIN_APPSERVER_SCRIPT",
                           "STANDIN_CLAUDE_TRANSCRIPT"};
  std::string log_, script_;
};

bool hasEntry(const std::vector<model::Event>& evs, const std::string& text) {
  return count(evs, text) > 0;
}

TEST_F(CoreAgents, AnAdoptedTandrilThreadKeepsItsSessionAndConversation) {
  Script(R"(session sess-9
saved sess-9
replay {"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"remember alpha"}}
replay {"sessionUpdate":"agent_message_chunk","messageId":"a1","content":{"type":"text","text":"alpha kept"}}
prompt
update {"sessionUpdate":"agent_message_chunk","messageId":"a1","content":{"type":"text","text":"alpha kept"}}
)");
  auto [c, evs, h] = begin("t10", "remember alpha", turnEnd, "tandril");
  ASSERT_GT(h, 0);

  c = Killed(std::move(c), h);
  ASSERT_TRUE(c);
  // The session as the first node knew it, and the conversation from the agent's own history.
  auto listed = Listed(*c, "t10");
  EXPECT_EQ(listed.value("session", ""), "sess-9") << listed.dump() << node_->Log();
  auto page = Call(*c, "threads.page", {{"thread", "t10"}});
  ASSERT_TRUE(page.contains("events")) << page.dump();
  std::vector<model::Event> paged;
  for (const auto& e : page["events"]) {
    model::Event ev;
    EXPECT_FALSE(::velna::json::Unmarshal(e.dump(), ev));
    paged.push_back(std::move(ev));
  }
  EXPECT_TRUE(hasEntry(paged, "remember alpha")) << page.dump();
  evs = Follow(*c, "t10");
  ASSERT_GE(
      evs->wait([](const model::Event& e) { return e.Entry && e.Entry->Text == "alpha kept"; }), 0)
      << node_->Log();
  EXPECT_EQ(count(evs->all(), "remember alpha"), 1);

  // Stopped and sent a message, the thread goes on in the same session.
  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t10"}}), json::object());
  ASSERT_GE(evs->wait(exited), 0);
  EXPECT_TRUE(e2e::WaitGone(h, 15s));
  ExpectNothingLeftOf("t10");
  size_t from = evs->all().size();
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t10"}, {"text", "what was it"}}), json::object());
  ASSERT_GE(evs->wait(turnEnd, from), 0) << node_->Log();
  auto load = LastOf({"session/new", "session/load"});
  EXPECT_EQ(load.value("method", ""), "session/load") << load.dump();
  EXPECT_EQ(load["params"].value("sessionId", ""), "sess-9") << load.dump();
  auto all = evs->all();
  std::vector<model::Event> after(all.begin() + long(from), all.end());
  EXPECT_TRUE(hasEntry(after, "remember alpha"));  // replayed by the agent
  shutdown(*c);
}

TEST_F(CoreAgents, AnAdoptedCodexThreadKeepsItsSessionAndAStopLeavesNothing) {
  const std::string open = R"(expect initialize
reply {"userAgent":"codex/0.177.3"}
)";
  // One turn, finished: the start is not replayed to the next node.
  Script(open + R"(expect thread/start
reply {"thread":{"id":"th-7","model":"gpt-5","name":""},"model":"gpt-5"}
expect turn/start
send {"method":"turn/started","params":{"threadId":"th-7","turn":{"id":"tu","items":[],"status":"inProgress"}}}
reply {"turn":{"id":"tu","items":[],"status":"inProgress"}}
send {"method":"item/completed","params":{"threadId":"th-7","turnId":"tu","item":{"type":"agentMessage","id":"a1","text":"beta kept"}}}
send {"method":"turn/completed","params":{"threadId":"th-7","turn":{"id":"tu","items":[],"status":"completed","durationMs":5}}}
)");
  auto [c, evs, h] = begin("t11", "remember beta", turnEnd, "codex");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(sys::Lstat(agent::SocketPath("t11"))) << "no served socket";

  c = Killed(std::move(c), h);
  ASSERT_TRUE(c);
  auto listed = Listed(*c, "t11");
  EXPECT_EQ(listed.value("session", ""), "th-7") << listed.dump() << node_->Log();
  EXPECT_EQ(listed.value("model", ""), "gpt-5") << listed.dump();

  // The stop removes the served socket's link, the session socket and the spec file with the
  // agent's token.
  evs = Follow(*c, "t11");
  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t11"}}), json::object());
  ASSERT_GE(evs->wait(exited), 0);
  EXPECT_TRUE(e2e::WaitGone(h, 15s));
  ExpectNothingLeftOf("t11");

  Script(open + R"(expect thread/resume
reply {"thread":{"id":"th-7","model":"gpt-5","name":"","turns":[]},"model":"gpt-5"}
)");
  size_t from = evs->all().size();
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t11"}, {"text", "go on"}}), json::object());
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Kind == "started"; }, from), 0)
      << node_->Log();
  auto resumed = LastOf({"thread/start", "thread/resume"});
  EXPECT_EQ(resumed.value("method", ""), "thread/resume") << resumed.dump();
  EXPECT_EQ(resumed["params"].value("threadId", ""), "th-7") << resumed.dump();
  shutdown(*c);
}

TEST_F(CoreAgents, AToolCallAskedAboutWhenTheNodeDiedIsShownOnce) {
  const std::string transcript = claude::ProjectDir(dir_) + "/t12.jsonl";
  ASSERT_FALSE(sys::MkdirAll(claude::ProjectDir(dir_), 0700));
  setenv("STANDIN_CLAUDE_TRANSCRIPT", transcript.c_str(), 1);
  auto [c, evs, h] = begin(
      "t12", "run it", [](const model::Event& e) { return e.Kind == "ask"; }, "claude");
  ASSERT_GT(h, 0);

  c = Killed(std::move(c), h);
  ASSERT_TRUE(c);
  evs = Follow(*c, "t12");
  int ask = evs->wait([](const model::Event& e) { return e.Kind == "ask"; });
  ASSERT_GE(ask, 0) << node_->Log();
  auto all = evs->all();
  auto tool = [](const model::Event& e) { return e.Entry && e.Entry->ID == "toolu_1"; };
  EXPECT_EQ(std::count_if(all.begin(), all.end(), tool), 1) << node_->Log();
  EXPECT_EQ(count(all, "run it"), 1);

  // The ask is still the session's to answer.
  EXPECT_EQ(Call(*c, "threads.answer", {{"thread", "t12"}, {"ask", "ask-1"}, {"allow", true}}),
            json::object());
  ASSERT_GE(evs->wait(turnEnd, size_t(ask)), 0) << node_->Log();
  EXPECT_EQ(count(evs->all(), "done 1"), 1);
  shutdown(*c);
}

// Requests written to the node in one go, and their replies by id as they came.
std::map<int64_t, json> pipelined(const std::string& sock, const std::vector<json>& requests) {
  std::map<int64_t, json> out;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto fd = sys::DialUnix(ctx, sock);
  cancel();
  if (!fd) return out;
  std::string all;
  for (size_t i = 0; i < requests.size(); ++i)
    all += json({{"jsonrpc", "2.0"},
                 {"id", i + 1},
                 {"method", requests[i]["method"]},
                 {"params", requests[i]["params"]}})
               .dump() +
           "\n";
  EXPECT_FALSE(sys::WriteAll(fd->get(), all));
  sys::LineReader lines(fd->get());
  while (out.size() < requests.size()) {
    auto l = lines.Next();
    if (!l) break;
    auto m = json::parse(*l, nullptr, false);
    if (m.is_object() && m.contains("id")) out[m["id"].get<int64_t>()] = m;
  }
  sys::Shutdown(fd->get());
  return out;
}

TEST_F(CoreThreads, InputsSentTogetherAreEachAnsweredAtOnce) {
  auto [c, evs, h] = begin("t13", "ask", [](const model::Event& e) { return e.Kind == "ask"; });
  ASSERT_GT(h, 0);
  auto answer = json{{"method", "threads.answer"},
                     {"params", {{"thread", "t13"}, {"ask", "ask-1"}, {"allow", true}}}};
  auto send = [](const std::string& text) {
    return json{{"method", "threads.send"}, {"params", {{"thread", "t13"}, {"text", text}}}};
  };
  const auto before = std::chrono::steady_clock::now();
  auto replies = pipelined(home_.Path() + "/.velna/node.sock",
                           {answer, answer, send("one"), send("two"), send("three")});
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(replies.size(), 5u) << node_->Log();
  // One answer is taken, the other refused with what refused it: by then the ask was gone.
  std::vector<std::string> answered;
  for (int64_t id : {1, 2})
    answered.push_back(replies[id].contains("error")
                           ? replies[id]["error"]["message"].get<std::string>()
                           : std::string("taken"));
  if (answered[0] == "taken") std::swap(answered[0], answered[1]);
  EXPECT_TRUE(answered[0].ends_with("no ask ask-1")) << answered[0];
  EXPECT_EQ(answered[1], "taken");
  for (int64_t id : {3, 4, 5}) EXPECT_EQ(replies[id]["result"], json::object()) << replies[id];
  // Each input waits for its answer only, not for a time: the host needs far less than the
  // 150 ms four of them once waited each.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 600);
  for (const std::string text : {"one", "two", "three"})
    EXPECT_GE(evs->wait([&](const model::Event& e) {
      return e.Kind == "user" && e.Entry && e.Entry->Text == text;
    }),
              0)
        << text;
  shutdown(*c);
}

// CoreThreads with a stand-in Claude Code that streams bursts of numbered deltas.
class CoreBursts : public CoreThreads {
 protected:
  CoreBursts() {
    const std::string bin = home_.Path() + "/bin";
    EXPECT_EQ(symlink(VELNA_STANDIN_DIR "/standin_claude_burst", (bin + "/claude").c_str()), 0);
    setenv("PATH", (bin + ":" + sys::Getenv("PATH")).c_str(), 1);
  }
  testing::SavedEnv saved_{"PATH"};
};

TEST_F(CoreBursts, AnUnsubscribeSentWithTheSubscribeHolds) {
  auto r = begin("t", "burst 12000", turnEnd, "claude");
  ASSERT_TRUE(r.c);
  e2e::ExpectUnsubscribeEndsTheReplay(
      home_.Path() + "/.velna/node.sock", "t", static_cast<int>(r.evs->all().size()), [&] {
        const size_t from = r.evs->all().size();
        Call(*r.c, "threads.send", {{"thread", "t"}, {"text", "hi"}});
        EXPECT_GE(r.evs->wait(turnEnd, from), 0);
      });
  shutdown(*r.c);
}

}  // namespace
}  // namespace velna::cmd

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
#include <iostream>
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
    EXPECT_FALSE(testing::InstallCore(bin));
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
  // The agent hosts of this test's node, found by its agents folder.
  std::vector<pid_t> hostsNow() {
    const std::string agents = home_.Path() + "/.velna/agents";
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      pid_t pid = std::stoi(name);
      auto words = testing::Cmdline(pid);
      auto state = std::find(words.begin(), words.end(), "--state");
      if (std::find(words.begin(), words.end(), "agent-host") != words.end() &&
          state != words.end() && std::next(state) != words.end() && *std::next(state) == agents) {
        if (std::find(hosts_.begin(), hosts_.end(), pid) == hosts_.end()) hosts_.push_back(pid);
        out.push_back(pid);
      }
    }
    return out;
  }
  // The agent host of this test's node; 0 when none runs.
  pid_t host() {
    auto all = hostsNow();
    return all.empty() ? 0 : all.front();
  }
  // The agent host of the thread: the one serving its session socket; 0 when none runs.
  pid_t hostOf(const std::string& id) {
    const std::string sock = node::hostSock(home_.Path() + "/.velna/agents", id);
    for (pid_t p : hostsNow())
      if (sockOf(p) == sock) return p;
    return 0;
  }
  // The fake agent an agent host runs; 0 when none.
  static pid_t agentOf(pid_t host) {
    for (pid_t p : sessionOf(host)) {
      auto words = testing::Cmdline(p);
      if (words.size() >= 3 && words[1] == "agent" && words[2] == "fake") return p;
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
  EXPECT_EQ(replyText(evs->all(), from), "echo: again");
  EXPECT_EQ(count(evs->all(), "hello"), 1);
  EXPECT_EQ(count(evs->all(), "echo: hello"), 1);
  EXPECT_EQ(host(), h);

  // Stopping the thread ends the agent host's terminal.
  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t6"}}), json::object());
  ASSERT_GE(evs->wait(exited, end), 0);
  EXPECT_TRUE(e2e::WaitGone(h, 15s)) << "the agent host outlived its stop";
  shutdown(*c);
}

// The events of one turn after the earlier ones, as a client of the node sees them: the user's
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
  auto user = std::find_if(evs.begin(), evs.end(), [&](const model::Event& e) {
    return e.Kind == "user" && e.Entry && e.Entry->Text == message;
  });
  EXPECT_EQ(replyText(evs, size_t(user - evs.begin())), "echo: " + message);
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

// A thread with tools, started and followed by the tool host; gives the reply to "tools", the
// thread's turn-th. The thread's earlier turns come first, in the subscription's replay.
std::string toolsOf(ToolHost& host, const std::string& id, int turn = 1) {
  size_t from = host.events.all().size();
  host.Call("threads.subscribe", {{"thread", id}});
  host.Call("threads.send", {{"thread", id}, {"text", "tools"}});
  auto asked = [](const model::Event& e) {
    return e.Kind == "user" && e.Entry && e.Entry->Text == "tools";
  };
  int at = -1;
  for (int i = 0; i < turn; ++i, from = size_t(at) + 1)
    if ((at = host.events.wait(asked, from)) < 0) return "";
  const int end = host.events.wait(turnEnd, size_t(at));
  if (end < 0) return "";
  auto evs = host.events.all();
  return replyText({evs.begin() + at, evs.begin() + end});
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

  // Another program takes the port while no node runs. A thread started meanwhile has its
  // tools at once, on a port the node holds of its own.
  testing::ForeignListener foreign(before.port);
  ASSERT_EQ(foreign.Port(), before.port);
  Serve();
  ToolHost app(sock), other(sock);
  ASSERT_TRUE(app.ok() && other.ok());
  EXPECT_EQ(app.Call("node.app", json::object()), json::object());
  auto started = std::async(std::launch::async, [&] {
    return app.Call("threads.start", {{"id", b}, {"dir", dir_}, {"agent", "fake"}, {"mcp", true}});
  });
  ASSERT_EQ(started.wait_for(15s), std::future_status::ready)
      << "the thread waited for the port another program holds";
  EXPECT_EQ(started.get()["id"], b) << node_->Log();
  EXPECT_EQ(toolsOf(app, b), "2 tools: velna/clock, velna/echo");
  const int fresh = expectHandedAFile(velna + "/agents", b).port;
  EXPECT_NE(fresh, before.port);

  // The adopted agent's tools work again on its port once the program lets it go, through the
  // app.
  foreign.Close();
  for (auto end = std::chrono::steady_clock::now() + 15s;
       !mcpkeep::HeldByVelna(before.port) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(toolsOf(other, a, 2), "2 tools: velna/clock, velna/echo") << node_->Log();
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
  // The app-server's side of a session's opening, up to the start of the first turn of the
  // thread (its id), and the end of that turn.
  static constexpr std::string_view kCodexOpen = R"(expect initialize
reply {"userAgent":"codex/0.177.3"}
)";
  static std::string codexTurn(const std::string& thread) {
    return std::string(kCodexOpen) + fmt::format(R"(expect thread/start
reply {{"thread":{{"id":"{0}","model":"gpt-5","name":""}},"model":"gpt-5"}}
expect turn/start
send {{"method":"turn/started","params":{{"threadId":"{0}","turn":{{"id":"tu","items":[],"status":"inProgress"}}}}}}
reply {{"turn":{{"id":"tu","items":[],"status":"inProgress"}}}}
)",
                                                 thread);
  }
  static std::string codexTurnEnd(const std::string& thread) {
    return fmt::format(
        R"(send {{"method":"turn/completed","params":{{"threadId":"{}","turn":{{"id":"tu","items":[],"status":"completed","durationMs":5}}}}}}
)",
        thread);
  }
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
  // Sends a message to the stopped Codex thread (its id, and the app-server's thread), which
  // resumes it; gives the request it was resumed with.
  json Resumed(node::Client& c, Events& evs, const std::string& id, const std::string& thread,
               const std::string& model) {
    Script(std::string(kCodexOpen) + fmt::format(R"(expect thread/resume
reply {{"thread":{{"id":"{0}","model":"{1}","name":"","turns":[]}},"model":"{1}"}}
)",
                                                 thread, model));
    size_t from = evs.all().size();
    EXPECT_EQ(Call(c, "threads.send", {{"thread", id}, {"text", "go on"}}), json::object());
    EXPECT_GE(evs.wait([](const model::Event& e) { return e.Kind == "started"; }, from), 0)
        << node_->Log();
    auto resumed = LastOf({"thread/start", "thread/resume"});
    EXPECT_EQ(resumed.value("method", ""), "thread/resume") << resumed.dump();
    return resumed;
  }
  // Follows the thread and stops it; once its host has gone, gives its events.
  std::shared_ptr<Events> Stopped(node::Client& c, const std::string& id, pid_t h) {
    auto evs = Follow(c, id);
    EXPECT_EQ(Call(c, "threads.stop", {{"thread", id}}), json::object());
    EXPECT_GE(evs->wait(exited), 0);
    EXPECT_TRUE(e2e::WaitGone(h, 15s));
    return evs;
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
  // One turn, finished.
  Script(
      codexTurn("th-7") +
      R"(send {"method":"item/completed","params":{"threadId":"th-7","turnId":"tu","item":{"type":"agentMessage","id":"a1","text":"beta kept"}}}
)" + codexTurnEnd("th-7"));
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
  evs = Stopped(*c, "t11", h);
  ExpectNothingLeftOf("t11");

  auto resumed = Resumed(*c, *evs, "t11", "th-7", "gpt-5");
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

// The words after a flag on a command line; empty when it has none.
std::string flagOf(const std::vector<std::string>& words, const std::string& flag) {
  auto at = std::find(words.begin(), words.end(), flag);
  return at == words.end() || std::next(at) == words.end() ? "" : *std::next(at);
}

TEST_F(CoreThreads, ModeAndModelSetLiveAreAdoptedAndStartedWithAgain) {
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto info =
      Call(*c, "threads.start",
           {{"id", "t20"}, {"dir", dir_}, {"agent", "fake"}, {"mode", "plan"}, {"model", "m0"}});
  ASSERT_EQ(info["id"], "t20") << info.dump() << node_->Log();
  auto evs = Follow(*c, "t20");
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t20"}, {"text", "hello"}}), json::object());
  ASSERT_GE(evs->wait(turnEnd), 0) << node_->Log();
  // Changed with no turn after: only the node and the agent's input know of it.
  EXPECT_EQ(Call(*c, "threads.set-mode", {{"thread", "t20"}, {"mode", "acceptEdits"}}),
            json::object());
  EXPECT_EQ(Call(*c, "threads.set-model", {{"thread", "t20"}, {"model", "m1"}}), json::object());
  const pid_t h = host();
  ASSERT_GT(h, 0);
  ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
  node_->Wait();
  c.reset();

  Serve();
  c = Dial();
  ASSERT_TRUE(c);
  json listed;
  for (auto& t : Call(*c, "threads.list", json::object()))
    if (t["id"] == "t20") listed = t;
  EXPECT_EQ(listed.value("mode", ""), "acceptEdits") << listed.dump() << node_->Log();
  EXPECT_EQ(listed.value("model", ""), "m1") << listed.dump();

  // Stopped and sent a message, the thread's agent starts with them.
  evs = Follow(*c, "t20");
  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t20"}}), json::object());
  ASSERT_GE(evs->wait(exited), 0) << node_->Log();
  ASSERT_TRUE(e2e::WaitGone(h, 15s));
  size_t from = evs->all().size();
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t20"}, {"text", "again"}}), json::object());
  ASSERT_GE(evs->wait(turnEnd, from), 0) << node_->Log();
  const pid_t agent = agentOf(host());
  ASSERT_GT(agent, 0);
  auto words = testing::Cmdline(agent);
  EXPECT_EQ(flagOf(words, "--permission-mode"), "acceptEdits") << base::Join(words, " ");
  EXPECT_EQ(flagOf(words, "--model"), "m1") << base::Join(words, " ");
  shutdown(*c);
}

TEST_F(CoreThreads, EveryTurnTheHostRecordedIsShownOnceAndInOrder) {
  // The fake agent keeps no history of its own: what its host recorded is all there is.
  auto [c, evs, h] = begin("t21", "one");
  ASSERT_GT(h, 0);
  again(*c, *evs, "t21");
  // A turn that ends while no node runs.
  size_t from = evs->all().size();
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t21"}, {"text", "sleep 1"}}), json::object());
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Kind == "turn" && e.Working; }, from),
            0);
  ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
  node_->Wait();
  c.reset();
  const std::string log = home_.Path() + "/.velna/agents/t21.events.jsonl";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!base::Contains(sys::ReadFile(log).value_or(""), "slept 1s") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(base::Contains(sys::ReadFile(log).value_or(""), "slept 1s"));

  Serve();
  c = Dial();
  ASSERT_TRUE(c);
  evs = Follow(*c, "t21");
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Entry && e.Entry->Text == "slept 1s"; }),
            0)
      << node_->Log();
  std::vector<model::Event> done;
  for (const auto& e : evs->all())
    if (e.Entry && !e.Entry->Streaming) done.push_back(e);
  EXPECT_EQ(entryTexts(done), (std::vector<std::string>{"one", "echo: one", "again", "echo: again",
                                                        "sleep 1", "slept 1s"}));
  auto all = evs->all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), turnEnd), 3);
  again(*c, *evs, "t21");
  EXPECT_EQ(host(), h);
  shutdown(*c);
}

TEST_F(CoreThreads, AProbeThatLeavesAChildHoldsNeitherTheNodeNorAStart) {
  // `claude auth status` exits at once, leaving a child that holds its error output.
  testing::SavedEnv saved{"PATH", "STANDIN_CLAUDE_AUTH", "STANDIN_CLAUDE_CHILD",
                          "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
  std::filesystem::create_symlink(std::string(VELNA_STANDIN_DIR) + "/standin_claude",
                                  home_.Path() + "/bin/claude");
  setenv("PATH", (home_.Path() + "/bin:" + sys::Getenv("PATH")).c_str(), 1);
  const std::string childFile = home_.Path() + "/child";
  setenv("STANDIN_CLAUDE_AUTH", "leave", 1);
  setenv("STANDIN_CLAUDE_CHILD", childFile.c_str(), 1);
  unsetenv("ANTHROPIC_API_KEY");
  unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
  const auto before = std::chrono::steady_clock::now();
  Serve();
  const auto listening = std::chrono::steady_clock::now() - before;
  pid_t child = atoi(sys::ReadFile(childFile).value_or("0").c_str());
  ASSERT_GT(child, 0) << "the sign-in check didn't run";
  // The node listened while the child still held the check's pipe (it holds it for minutes):
  // it is still running, not killed with the check at the check's time limit.
  auto stat = sys::ReadFile(fmt::format("/proc/{}/stat", child)).value_or("");
  ASSERT_FALSE(stat.empty());
  EXPECT_NE(stat.substr(stat.rfind(") ") + 2, 1), "Z") << "the check was cut off at its time limit";
  auto c = Dial();
  ASSERT_TRUE(c);
  const auto asked = std::chrono::steady_clock::now();
  auto info = Call(*c, "threads.start", {{"id", "t22"}, {"dir", dir_}, {"agent", "fake"}});
  const auto started = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(info["id"], "t22") << info.dump() << node_->Log();
  std::cout << "listening after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(listening).count()
            << " ms, threads.start answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(started).count() << " ms\n";
  kill(child, SIGKILL);
  shutdown(*c);
}

TEST_F(CoreAgents, ModeAndModelSetLiveAreAdoptedAndStartedWithAgain) {
  Script(codexTurn("th-8") + codexTurnEnd("th-8"));
  auto [c, evs, h] = begin("t26", "hello", turnEnd, "codex");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Call(*c, "threads.set-mode", {{"thread", "t26"}, {"mode", "acceptEdits"}}),
            json::object());
  EXPECT_EQ(Call(*c, "threads.set-model", {{"thread", "t26"}, {"model", "gpt-x"}}), json::object());

  c = Killed(std::move(c), h);
  ASSERT_TRUE(c);
  auto listed = Listed(*c, "t26");
  EXPECT_EQ(listed.value("mode", ""), "acceptEdits") << listed.dump() << node_->Log();
  EXPECT_EQ(listed.value("model", ""), "gpt-x") << listed.dump();

  evs = Stopped(*c, "t26", h);
  auto resumed = Resumed(*c, *evs, "t26", "th-8", "gpt-x");
  EXPECT_EQ(resumed["params"].value("model", ""), "gpt-x") << resumed.dump();
  EXPECT_EQ(resumed["params"].value("sandbox", ""), "workspace-write") << resumed.dump();
  shutdown(*c);
}

TEST_F(CoreAgents, ACodexTurnAdoptedMidwayEndsOnceWithItsRealEnd) {
  // Codex's own record of the thread, read by another process of it, tells of the running turn
  // as interrupted.
  const std::string history = home_.Path() + "/history.json";
  ASSERT_FALSE(sys::WriteFile(history,
                              R"({"id":"th-3","turns":[{"id":"tu","status":"interrupted","items":[
{"type":"userMessage","id":"u1","content":[{"type":"text","text":"go"}]},
{"type":"agentMessage","id":"a1","text":"part one "}]}]})",
                              0600));
  testing::SavedEnv env{"STANDIN_APPSERVER_HISTORY"};
  setenv("STANDIN_APPSERVER_HISTORY", history.c_str(), 1);
  Script(
      codexTurn("th-3") +
      R"(send {"method":"item/started","params":{"threadId":"th-3","turnId":"tu","item":{"type":"agentMessage","id":"a1","text":""}}}
send {"method":"item/agentMessage/delta","params":{"threadId":"th-3","turnId":"tu","itemId":"a1","delta":"part one "}}
sleep 2000
send {"method":"item/agentMessage/delta","params":{"threadId":"th-3","turnId":"tu","itemId":"a1","delta":"part two"}}
send {"method":"item/completed","params":{"threadId":"th-3","turnId":"tu","item":{"type":"agentMessage","id":"a1","text":"part one part two"}}}
)" + codexTurnEnd("th-3"));
  auto [c, evs, h] = begin(
      "t25", "go", [](const model::Event& e) { return e.Kind == "delta"; }, "codex");
  ASSERT_GT(h, 0);

  c = Killed(std::move(c), h);
  ASSERT_TRUE(c);
  evs = Follow(*c, "t25");
  ASSERT_GE(evs->wait(turnEnd), 0) << node_->Log();
  // A client that waits for the end gets the real one, with the whole reply.
  auto all = evs->all();
  auto ends = std::count_if(all.begin(), all.end(), turnEnd);
  EXPECT_EQ(ends, 1);
  auto end = std::find_if(all.begin(), all.end(), turnEnd);
  ASSERT_NE(end, all.end());
  ASSERT_TRUE(end->TurnEnd);
  EXPECT_EQ(end->TurnEnd->Outcome, "done");
  EXPECT_EQ(replyText(all), "part one part two");
  EXPECT_EQ(count(all, "go"), 1);
  shutdown(*c);
}

TEST_F(CoreAgents, AdoptedThreadsAreListedBeforeTheirHistoriesAreIn) {
  // Each thread's history is read by an agent of its own, which answers once the test lets it.
  constexpr int kThreads = 50;
  const std::string gates = home_.Path() + "/gates";
  ASSERT_FALSE(sys::MkdirAll(gates, 0700));
  Script("session cwd\nsaved *\nload-wait " + gates +
         "\nreplay "
         R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"said before"}})"
         "\n");
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto id = [](int i) { return fmt::format("h{}", i); };
  for (int i = 0; i < kThreads; ++i) {
    const std::string dir = dir_ + "/" + id(i);
    ASSERT_FALSE(sys::MkdirAll(dir, 0700));
    auto info = Call(*c, "threads.start", {{"id", id(i)}, {"dir", dir}, {"agent", "tandril"}});
    ASSERT_EQ(info["id"], id(i)) << info.dump() << node_->Log();
  }
  auto sessions = [&] {
    int n = 0;
    for (auto& t : Call(*c, "threads.list", json::object()))
      if (t.value("session", "").starts_with("s-h")) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (sessions() < kThreads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sessions(), kThreads) << node_->Log();
  ASSERT_EQ(hostsNow().size(), size_t(kThreads));
  ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
  node_->Wait();
  c.reset();

  const auto before = std::chrono::steady_clock::now();
  Serve();
  const auto listening = std::chrono::steady_clock::now();
  c = Dial();
  ASSERT_TRUE(c);
  // No history can be in yet: every thread is listed all the same.
  auto listed = Call(*c, "threads.list", json::object());
  const auto all = std::chrono::steady_clock::now();
  EXPECT_EQ(listed.size(), size_t(kThreads)) << listed.dump() << node_->Log();
  std::cout << "listening "
            << std::chrono::duration_cast<std::chrono::milliseconds>(listening - before).count()
            << " ms after the start, all " << listed.size() << " listed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(all - listening).count()
            << " ms later\n";

  // One thread's history let in: a subscription to it is answered, with that history.
  ASSERT_FALSE(sys::WriteFile(gates + "/s-h37", "", 0600));
  auto evs = Follow(*c, "h37");
  EXPECT_GE(
      evs->wait([](const model::Event& e) { return e.Entry && e.Entry->Text == "said before"; }), 0)
      << node_->Log();
  for (int i = 0; i < kThreads; ++i) (void)sys::WriteFile(gates + "/s-" + id(i), "", 0600);
  shutdown(*c);
}

// A core that dies with kill -9, either hanging up its terminals or leaving their processes
// running: their agent hosts end, with their agents, and the next node lists the threads as
// ended, to be resumed by a message, each with one host.
class CoreDeath : public CoreThreads, public ::testing::WithParamInterface<const char*> {
 protected:
  CoreDeath() { setenv("STANDIN_CORE_DEATH", GetParam(), 1); }
  ~CoreDeath() override { unsetenv("STANDIN_CORE_DEATH"); }
};

TEST_P(CoreDeath, LeavesNoHostAndItsThreadsResumeWithOneHostEach) {
  auto [c, evs, h1] = begin("t23", "one");
  ASSERT_GT(h1, 0);
  auto evs2 = start(*c, "t24");
  EXPECT_EQ(Call(*c, "threads.send", {{"thread", "t24"}, {"text", "two"}}), json::object());
  ASSERT_GE(evs2->wait(turnEnd), 0) << node_->Log();
  const pid_t h2 = hostOf("t24");
  ASSERT_GT(h2, 0);
  const pid_t a1 = agentOf(h1), a2 = agentOf(h2);
  ASSERT_GT(a1, 0);
  ASSERT_GT(a2, 0);
  ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
  node_->Wait();
  c.reset();
  const pid_t core = corePid();
  ASSERT_GT(core, 1);
  ASSERT_EQ(kill(core, SIGKILL), 0);
  for (pid_t p : {h1, h2, a1, a2}) EXPECT_TRUE(e2e::WaitGone(p, 15s)) << p << " outlived its core";

  Serve();
  c = Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(State(*c, "t23"), "exited|") << node_->Log();
  EXPECT_EQ(State(*c, "t24"), "exited|");
  for (const char* id : {"t23", "t24"}) {
    auto e = Follow(*c, id);
    size_t from = e->all().size();
    EXPECT_EQ(Call(*c, "threads.send", {{"thread", id}, {"text", "back"}}), json::object());
    ASSERT_GE(e->wait(turnEnd, from), 0) << node_->Log();
    EXPECT_EQ(replyText(e->all(), from), "echo: back");
  }
  EXPECT_EQ(hostsNow().size(), 2u);
  EXPECT_GT(hostOf("t23"), 0);
  EXPECT_GT(hostOf("t24"), 0);
  shutdown(*c);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoreDeath, ::testing::Values("hangup", "liveon"));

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

// The same burst through the core, whose host hands its events over in runs.
TEST_F(CoreBursts, ABurstReachesAClientThatKeepsReadingWhole) {
  auto r = begin("t", "hi", turnEnd, "claude");
  ASSERT_TRUE(r.c);
  ExpectWholeBurst(*r.c, *r.evs, "t", 200000);
  EXPECT_FALSE(Call(*r.c, "node.ping", nlohmann::json::object()).contains("error"));
  shutdown(*r.c);
}

}  // namespace
}  // namespace velna::cmd

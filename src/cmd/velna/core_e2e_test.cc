// Terminals in the terminal-host core, through the built velna and the stand-in core: the node
// starts the core as it would the real one (VELNA_TC naming a copy in the test's folder), and
// the terminals outlive the node and the node's connections to the core.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "cmd/velna/e2e_test.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/net.h"
#include "testing/standin_core_run.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& cond, base::Duration limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(20000);
  }
  return true;
}

bool gone(pid_t pid) {
  auto stat = sys::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

using Conn = e2e::TerminalClient;

// A node of the built velna with the stand-in core as its core. The core is a daemon of its
// own: teardown ends it by the pid it wrote down, and it ends its terminals with it.
class CoreTerminals : public ::testing::Test {
 protected:
  CoreTerminals() : home_("vc") {
    for (const char* v :
         {"VELNA_NODE_SOCK", "VELNA_WORKSPACE", "VELNA_E2E_PARENT", "VELNA_TC_SESSION",
          "VELNA_TC_STATE", "TC_SOCKET", "LOCALAPPDATA", "USERNAME"})
      unsetenv(v);
    setenv("USER", "tester", 1);
    bin_ = home_.Path() + "/bin/tolmo-core";
    EXPECT_FALSE(sys::MkdirAll(home_.Path() + "/bin", 0700));
    EXPECT_FALSE(testing::InstallCore(bin_));
    setenv("VELNA_TC", bin_.c_str(), 1);
    setenv("XDG_STATE_HOME", (home_.Path() + "/state").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    sock_ = home_.Path() + "/.velna/node.sock";
  }
  ~CoreTerminals() override {
    node_.reset();
    for (pid_t pid : cores_) stopCore(pid);
    stopCore(corePid());
  }
  void serve() {
    node_ = std::make_unique<e2e::Background>(std::vector<std::string>{"node", "serve"});
    ASSERT_TRUE(node_->WaitLog("listening on")) << node_->Log();
  }
  void stopNode() {
    Conn c(sock_);
    EXPECT_EQ(c.call("node.shutdown"), json::object());
    EXPECT_EQ(node_->Wait(), 0) << node_->Log();
  }
  pid_t corePid() {
    auto text = sys::ReadFile(home_.Path() + "/state/tolmo-core/velna/core.pid");
    pid_t pid = text ? atoi(text->c_str()) : 0;
    if (pid > 1 && std::find(cores_.begin(), cores_.end(), pid) == cores_.end())
      cores_.push_back(pid);
    return pid;
  }
  static void stopCore(pid_t pid) {
    if (pid <= 1 || gone(pid)) return;
    kill(pid, SIGTERM);
    if (!eventually([&] { return gone(pid); }, 10s)) kill(pid, SIGKILL);
  }
  // Opens a terminal running the command and follows it on c.
  std::string open(Conn& c, const json& command) {
    json t = c.call("terminals.open", {{"command", command}, {"cols", 100}, {"rows", 30}});
    EXPECT_TRUE(t.contains("id")) << t.dump();
    std::string id = t.value("id", "");
    EXPECT_EQ(c.call("terminals.subscribe", {{"id", id}}), json::object());
    return id;
  }
  static json input(const std::string& id, const std::string& text) {
    return {{"id", id}, {"data", base::Base64Encode(text)}};
  }

  testing::TempHome home_;
  std::string bin_, sock_;
  std::unique_ptr<e2e::Background> node_;
  std::vector<pid_t> cores_;
};

TEST_F(CoreTerminals, AShellInTheCore) {
  serve();
  EXPECT_TRUE(node_->WaitLog("terminals and threads run in tolmo-core velna (" + bin_ + ")"))
      << node_->Log();
  Conn c(sock_);
  json info = c.call("node.info");
  EXPECT_EQ(info["tc"],
            json({{"session", "velna"},
                  {"socket", home_.Path() + "/state/tolmo-core/tolmo-core-tester-velna.sock"},
                  {"bin", bin_}}))
      << info.dump();
  // Listing starts the core when none answers; it has no terminals yet.
  EXPECT_TRUE(c.call("terminals.list").is_null());

  json t = c.call("terminals.open", {{"cols", 100}, {"rows", 30}, {"dir", "~"}});
  ASSERT_TRUE(t.contains("id")) << t.dump();
  std::string id = t["id"];
  EXPECT_EQ(t["command"], json({"/bin/sh", "-l"}));
  EXPECT_EQ(t["dir"], home_.Path());
  EXPECT_GT(corePid(), 1);

  ASSERT_EQ(c.call("terminals.subscribe", {{"id", id}}), json::object());
  EXPECT_EQ(c.call("terminals.input", input(id, "echo hi-$((6*7)) $TERM_PROGRAM\n")),
            json::object());
  ASSERT_TRUE(c.waitText(id, "hi-42 Velna")) << c.output(id);
  EXPECT_EQ(c.output(id).find("\x1b"
                              "c"),
            std::string::npos);

  // Through the follower's own view, and from a connection that does not follow it.
  EXPECT_EQ(c.call("terminals.resize", {{"id", id}, {"cols", 120}, {"rows", 40}}), json::object());
  c.call("terminals.input", input(id, "stty size\n"));
  ASSERT_TRUE(c.waitText(id, "40 120")) << c.output(id);
  Conn other(sock_);
  EXPECT_EQ(other.call("terminals.resize", {{"id", id}, {"cols", 90}, {"rows", 20}}),
            json::object());
  EXPECT_EQ(other.call("terminals.input", input(id, "stty size; echo from-$((1+1))\n")),
            json::object());
  ASSERT_TRUE(c.waitText(id, "from-2")) << c.output(id);
  EXPECT_NE(c.output(id).find("20 90"), std::string::npos) << c.output(id);

  json list = c.call("terminals.list");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["command"], json({"/bin/sh", "-l"}));
  EXPECT_FALSE(list[0].contains("exited"));
  EXPECT_TRUE(c.exits(id).empty());

  // Not a terminal of the core, or of no one.
  EXPECT_EQ(c.call("terminals.input", input("nope", "x"))["error"],
            "no terminal nope on " + info["name"].get<std::string>());
}

TEST_F(CoreTerminals, PipelinedInputArrivesInOrder) {
  serve();
  Conn c(sock_), other(sock_);
  std::string id = open(c, e2e::kEchoInput);
  // Through the follower's own view, then from a connection that does not follow it.
  e2e::ExpectInputInOrder(c, c, id, 1000);
  e2e::ExpectInputInOrder(other, c, id, 200);
}

TEST_F(CoreTerminals, TextsWithANulAreRefused) {
  serve();
  Conn c(sock_);
  ASSERT_FALSE(sys::MkdirAll(home_.Path() + "/a", 0700));
  e2e::ExpectNulRefused(c, home_.Path());
  EXPECT_TRUE(c.call("terminals.list").is_null());
}

TEST_F(CoreTerminals, TerminalsOutliveTheNode) {
  serve();
  std::string id, seen;
  {
    Conn c(sock_);
    id = open(c, {"/bin/sh"});
    c.call("terminals.input", input(id, "echo one-$((1))\n"));
    ASSERT_TRUE(c.waitText(id, "one-1")) << c.output(id);
    seen = c.output(id);
  }
  stopNode();
  serve();
  Conn c(sock_);
  json list = c.call("terminals.list");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["command"], json({"/bin/sh"}));
  // A subscriber that had seen output comes back with its screen reset first.
  ASSERT_EQ(c.call("terminals.subscribe", {{"id", id}, {"from", seen.size()}}), json::object());
  c.call("terminals.input", input(id, "echo two-$((2))\n"));
  ASSERT_TRUE(c.waitText(id, "two-2")) << c.output(id);
  EXPECT_EQ(c.output(id).rfind("\x1b"
                               "c",
                               0),
            0u)
      << c.output(id);
}

TEST_F(CoreTerminals, FollowsAcrossALostConnection) {
  serve();
  Conn c(sock_);
  std::string id = open(c, {"/bin/sh"});
  c.call("terminals.input", input(id, "echo before-$((1))\n"));
  ASSERT_TRUE(c.waitText(id, "before-1")) << c.output(id);
  size_t mark = c.output(id).size();
  ASSERT_EQ(kill(corePid(), SIGUSR1), 0);  // the core drops every client, keeps its terminals
  // The follower sees its screen reset once attached again; input goes through again.
  ASSERT_TRUE(c.waitText(id,
                         "\x1b"
                         "c",
                         mark))
      << c.output(id);
  ASSERT_TRUE(eventually([&] {
    return c.call("terminals.input", input(id, "echo after-$((2))\n")) == json::object();
  }));
  ASSERT_TRUE(c.waitText(id, "after-2", mark)) << c.output(id);
  EXPECT_TRUE(c.exits(id).empty());
}

TEST_F(CoreTerminals, EndedAndClosedTerminals) {
  serve();
  Conn c(sock_);
  std::string ended = open(c, {"/bin/sh", "-c", "echo bye; exit 3"});
  ASSERT_TRUE(c.waitExit(ended));
  EXPECT_EQ(c.exits(ended), std::vector<int64_t>{3});
  json list = c.call("terminals.list");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["exited"], true);
  EXPECT_EQ(list[0]["code"], 3);

  // Following an ended terminal gives its exit and no output.
  Conn late(sock_);
  ASSERT_EQ(late.call("terminals.subscribe", {{"id", ended}}), json::object());
  ASSERT_TRUE(late.waitExit(ended));
  EXPECT_EQ(late.exits(ended), std::vector<int64_t>{3});
  EXPECT_EQ(late.output(ended), "");

  // Closing it, and a running one.
  EXPECT_EQ(c.call("terminals.close", {{"id", ended}}), json::object());
  std::string running = open(c, {"/bin/sh"});
  Conn watcher(sock_);
  ASSERT_EQ(watcher.call("terminals.subscribe", {{"id", running}}), json::object());
  EXPECT_EQ(c.call("terminals.close", {{"id", running}}), json::object());
  EXPECT_TRUE(watcher.waitExit(running));
  EXPECT_EQ(watcher.exits(running).size(), 1u);
  EXPECT_TRUE(c.call("terminals.list").is_null());
  EXPECT_TRUE(c.call("terminals.close", {{"id", running}}).contains("error"));
}

TEST_F(CoreTerminals, EndedTerminalsRefuseInputAndResizes) {
  serve();
  Conn c(sock_), other(sock_);
  std::string id = open(c, {"/bin/sh", "-c", "echo bye; exit 3"});
  ASSERT_TRUE(c.waitExit(id));
  e2e::ExpectEndedRefused(c, other, id);
}

// More than a frame holds: the input goes in frames the wire takes, and arrives whole.
TEST_F(CoreTerminals, APasteOf17MiBArrivesWhole) {
  serve();
  Conn c(sock_);
  constexpr size_t kSize = 17 << 20;
  const std::string file = home_.Path() + "/pasted";
  std::string id = open(
      c, {"/bin/sh", "-c",
          fmt::format("stty raw -echo; echo ready; head -c {} > {}; echo got-it", kSize, file)});
  ASSERT_TRUE(c.waitText(id, "ready\n")) << c.output(id);
  std::string paste;
  paste.reserve(kSize);
  for (size_t i = 0; paste.size() < kSize; ++i) paste += fmt::format("{:015}\n", i);
  paste.resize(kSize);
  EXPECT_EQ(c.call("terminals.input", input(id, paste)), json::object());
  ASSERT_TRUE(c.waitText(id, "got-it")) << c.output(id);
  EXPECT_TRUE(sys::ReadFile(file).value_or("") == paste);
  EXPECT_EQ(c.output(id).find("\x1b"
                              "c"),
            std::string::npos);  // the connection stayed
}

TEST_F(CoreTerminals, ListingWhileTheCoreIsDown) {
  serve();
  Conn c(sock_);
  std::string id = open(c, {"/bin/sh"});
  pid_t core = corePid();
  // The program is replaced by one that can't start a core, and the running one ends.
  ASSERT_FALSE(sys::Remove(bin_));
  ASSERT_FALSE(sys::WriteFile(bin_, "#!/bin/sh\necho no core today; exit 1\n", 0700));
  stopCore(core);
  EXPECT_TRUE(c.call("terminals.list").is_null());
  json open = c.call("terminals.open", {{"command", {"/bin/sh"}}});
  EXPECT_NE(open.value("error", "").find("no core today"), std::string::npos) << open.dump();
  // The follower gives up only after a minute; its connection ends first.
  EXPECT_TRUE(c.exits(id).empty());
}

}  // namespace
}  // namespace velna::cmd

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A paste of 1 MiB into a core terminal whose program takes no input, from its follower, while
// another connection lists, feeds another terminal, opens one and closes the stuck one. A core
// that reads its connection on (inlineInput false) answers each at once; one that writes input
// on the thread that reads the connection stops reading it, and the node then answers each
// within a call's limit, leaves that connection as lost, and goes on with a new one.
class StuckCoreTerminal : public CoreTerminals, public ::testing::WithParamInterface<bool> {
 protected:
  StuckCoreTerminal() {
    if (GetParam()) setenv("STANDIN_CORE_INLINE_INPUT", "1", 1);
  }
  ~StuckCoreTerminal() override { unsetenv("STANDIN_CORE_INLINE_INPUT"); }
};

TEST_P(StuckCoreTerminal, HoldsBackOnlyItself) {
  const bool inlineInput = GetParam();
  serve();
  Conn f(sock_), o(sock_);
  std::string stuck = open(f, {"/bin/sh", "-c", "stty raw -echo; exec sleep 1000"});
  std::string other = open(o, e2e::kEchoInput);
  ASSERT_TRUE(o.waitText(other, "ready\n")) << o.output(other);
  std::vector<json> pieces(16, input(stuck, std::string(64 << 10, 'p')));
  auto pasted = f.sendAll("terminals.input", pieces);
  // Once the second piece is answered the core has read the first: one that writes input as it
  // reads has stopped reading the connection.
  EXPECT_EQ(f.result(pasted[1]), json::object());

  // Answered at once, or within the call's own limit of 20 s with an error.
  const auto limit = inlineInput ? 25s : 5s;
  auto timed = [&](const char* what, const std::function<json()>& op) {
    auto t0 = std::chrono::steady_clock::now();
    json r = op();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit) << what << " " << r.dump();
    EXPECT_NE(r, json({{"error", "no reply"}})) << what;
    return r;
  };
  json list = timed("list", [&] { return o.call("terminals.list"); });
  json fed = timed("input", [&] { return o.call("terminals.input", input(other, "x")); });
  json opened = timed("open", [&] {
    return o.call("terminals.open", {{"command", {"/bin/cat"}}});
  });
  json closed = timed("close", [&] { return o.call("terminals.close", {{"id", stuck}}); });
  if (!inlineInput) {
    EXPECT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(fed, json::object());
    EXPECT_TRUE(opened.contains("id")) << opened.dump();
    EXPECT_EQ(closed, json::object());
  }
  for (int64_t id : pasted) EXPECT_NE(f.result(id), json({{"error", "no reply"}}));

  // Afterwards the node works with the core again.
  EXPECT_TRUE(eventually(
      [&] {
        json r = o.call("terminals.close", {{"id", stuck}});
        return r == json::object() || r.value("error", "").starts_with("no terminal");
      },
      60s));
  size_t mark = o.output(other).size();
  EXPECT_TRUE(eventually(
      [&] { return o.call("terminals.input", input(other, "again\n")) == json::object(); }, 60s));
  EXPECT_TRUE(o.waitText(other, "again\n", mark)) << o.output(other);
  std::vector<std::string> ids;
  for (auto& t : o.call("terminals.list")) ids.push_back(t.value("id", ""));
  EXPECT_NE(std::find(ids.begin(), ids.end(), other), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), stuck), ids.end());
}

INSTANTIATE_TEST_SUITE_P(Core, StuckCoreTerminal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InlineInput" : "ReadsOn"; });

}  // namespace
}  // namespace velna::cmd

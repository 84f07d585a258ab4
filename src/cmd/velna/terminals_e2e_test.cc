// Terminals of a node without a core, through the built velna: a plain JSON-RPC connection on
// the node's socket opens, follows, feeds, resizes and closes them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "cmd/velna/e2e_test.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/net.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using Conn = e2e::TerminalClient;

class NodeTerminals : public ::testing::Test {
 protected:
  NodeTerminals() : home_("vte") {
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");
    unsetenv("VELNA_E2E_PARENT");
    setenv("VELNA_TC", "off", 1);
  }
  void Serve() {
    node_ = std::make_unique<e2e::Background>(std::vector<std::string>{"node", "serve"});
    ASSERT_TRUE(node_->WaitLog("listening on")) << node_->Log();
  }
  std::string Sock() { return home_.Path() + "/.velna/node.sock"; }
  // Opens a terminal and gives its id.
  std::string Open(Conn& c, const json& command) {
    auto t = c.call("terminals.open", {{"command", command}, {"cols", 80}, {"rows", 24}});
    EXPECT_TRUE(t.contains("id")) << t.dump();
    return t.value("id", "");
  }
  // The process ids a shell printed as "pids <a> <b>".
  static std::vector<pid_t> Pids(const std::string& out) {
    std::vector<pid_t> pids;
    size_t at = out.find("pids ");
    if (at == std::string::npos) return pids;
    std::istringstream in(out.substr(at + 5));
    pid_t p;
    while (pids.size() < 2 && in >> p) pids.push_back(p);
    // Whole only once the line has ended.
    if (out.find("\r\n", at) == std::string::npos) pids.clear();
    return pids;
  }
  static constexpr const char* kPids = "sleep 1000 & echo pids $$ $!; wait";

  testing::TempHome home_;
  std::unique_ptr<e2e::Background> node_;
};

TEST_F(NodeTerminals, ShellThroughTheSocket) {
  Serve();
  Conn a(Sock()), b(Sock()), c(Sock());
  EXPECT_EQ(a.call("terminals.list"), json::array());
  std::string id = Open(a, {"bash", "--noprofile", "--norc"});
  ASSERT_FALSE(id.empty());
  auto list = a.call("terminals.list");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["command"], json({sys::LookPath("bash").value(), "--noprofile", "--norc"}));
  EXPECT_EQ(list[0]["dir"], home_.Path());
  EXPECT_FALSE(list[0].contains("exited"));

  EXPECT_EQ(a.call("terminals.subscribe", {{"id", id}, {"from", 0}}), json::object());
  EXPECT_EQ(a.call("terminals.input", {{"id", id}, {"data", base::Base64Encode("echo hi\n")}}),
            json::object());
  EXPECT_TRUE(a.waitText(id, "hi\r\n")) << a.output(id);
  a.call("terminals.resize", {{"id", id}, {"cols", 100}, {"rows", 40}});
  a.call("terminals.input",
         {{"id", id}, {"data", base::Base64Encode("stty size; echo x$((6*7))\n")}});
  ASSERT_TRUE(a.waitText(id, "40 100\r\nx42\r\n")) << a.output(id);

  // B joins at a position inside what A has seen: the rest of it, then the live output.
  const size_t from = a.output(id).find("40 100");
  EXPECT_EQ(b.call("terminals.subscribe", {{"id", id}, {"from", from}}), json::object());
  // A connection that does not follow the terminal feeds it through the node.
  c.call("terminals.input", {{"id", id}, {"data", base::Base64Encode("echo more$((1+1))\n")}});
  ASSERT_TRUE(a.waitText(id, "more2\r\n"));
  ASSERT_TRUE(b.waitText(id, "more2\r\n")) << b.output(id);
  // Compared up to that line: the shell's next prompt may have reached one of them only.
  auto upTo = [](const std::string& out) { return out.substr(0, out.find("more2\r\n") + 7); };
  EXPECT_EQ(upTo(b.output(id)), upTo(a.output(id).substr(from)));

  // C closes it: both followers get its end once, with the code of a killed program.
  EXPECT_EQ(c.call("terminals.close", {{"id", id}}), json::object());
  ASSERT_TRUE(a.waitExit(id));
  ASSERT_TRUE(b.waitExit(id));
  EXPECT_EQ(a.code(id), 1);
  EXPECT_EQ(a.call("terminals.list"), json::array());
  EXPECT_EQ(b.call("node.ping"), json::object());
  EXPECT_EQ(a.exits(id).size(), 1u);
  EXPECT_EQ(b.exits(id).size(), 1u);
  EXPECT_EQ(c.exits(id).size(), 0u);
  EXPECT_EQ(a.call("terminals.input", {{"id", id}, {"data", ""}}),
            json({{"error", "no terminal " + id + " on " + sys::Hostname()}}));
}

TEST_F(NodeTerminals, ProgramThatExitsByItself) {
  Serve();
  Conn a(Sock());
  std::string id = Open(a, {"sh", "-c", "read x; printf done; exit 7"});
  a.call("terminals.subscribe", {{"id", id}});
  a.call("terminals.input", {{"id", id}, {"data", base::Base64Encode("\n")}});
  ASSERT_TRUE(a.waitExit(id));
  EXPECT_EQ(a.code(id), 7);
  EXPECT_EQ(a.output(id), "\r\ndone");
  auto list = a.call("terminals.list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["exited"], true);
  EXPECT_EQ(list[0]["code"], 7);
  // Subscribing after the end gives what it wrote and its end again.
  Conn late(Sock());
  late.call("terminals.subscribe", {{"id", id}});
  ASSERT_TRUE(late.waitExit(id));
  EXPECT_EQ(late.output(id), "\r\ndone");
  EXPECT_EQ(a.exits(id).size(), 1u);
  EXPECT_EQ(late.exits(id).size(), 1u);
}

TEST_F(NodeTerminals, PipelinedInputArrivesInOrder) {
  Serve();
  Conn a(Sock());
  std::string id = Open(a, e2e::kEchoInput);
  a.call("terminals.subscribe", {{"id", id}});
  e2e::ExpectInputInOrder(a, a, id, 1000);
}

TEST_F(NodeTerminals, TextsWithANulAreRefused) {
  Serve();
  Conn a(Sock());
  // A folder that the text cut at the NUL would name.
  ASSERT_FALSE(sys::MkdirAll(home_.Path() + "/a", 0700));
  e2e::ExpectNulRefused(a, home_.Path());
  EXPECT_EQ(a.call("terminals.list"), json::array());
}

TEST_F(NodeTerminals, EndedTerminalsRefuseInputAndResizes) {
  Serve();
  Conn a(Sock()), b(Sock());
  std::string id = Open(a, {"sh", "-c", "echo bye; exit 3"});
  a.call("terminals.subscribe", {{"id", id}});
  ASSERT_TRUE(a.waitExit(id));
  e2e::ExpectEndedRefused(a, b, id);
}

// Pipelined input to a terminal that takes none waits for it within a bound of its own, and
// holds back nothing else on its connection.
TEST_F(NodeTerminals, ATerminalThatTakesNoInputHoldsBackOnlyItself) {
  Serve();
  Conn a(Sock());
  std::string stuck = Open(a, {"sh", "-c", "stty raw -echo; exec sleep 1000"});
  std::string other = Open(a, e2e::kEchoInput);
  a.call("terminals.subscribe", {{"id", other}});
  ASSERT_TRUE(a.waitText(other, "ready\n"));
  // 64 KiB each, more than the terminal's queue holds.
  constexpr int kPieces = 250;
  std::vector<json> pieces(
      kPieces, {{"id", stuck}, {"data", base::Base64Encode(std::string(64 << 10, 'p'))}});
  auto ids = a.sendAll("terminals.input", pieces);
  const json full = {{"error", "the terminal isn't taking input"}};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a.result(ids.back()), full);
  EXPECT_EQ(a.call("node.ping"), json::object());
  EXPECT_EQ(a.call("terminals.input", {{"id", other}, {"data", base::Base64Encode("more\n")}}),
            json::object());
  EXPECT_TRUE(a.waitText(other, "more\n"));
  EXPECT_EQ(a.call("terminals.close", {{"id", stuck}}), json::object());
  // Not held up by the pieces waiting: far from the 20 s a request may take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Each piece is answered: those past the bound at once, the others once it has closed.
  int refused = 0;
  for (int64_t id : ids) {
    json r = a.result(id);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    refused += r == full;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, kPieces - 100);
}

TEST_F(NodeTerminals, SubscriberThatNeverReads) {
  Serve();
  // Far more than the stuck connection's socket takes: its notifications wait in the node,
  // within their bounds, while the terminal and the reader go on.
  constexpr size_t kOut = 8 << 20;
  Conn reader(Sock()), stuck(Sock(), /*reads=*/false);
  std::string id = Open(
      reader,
      {"sh", "-c", fmt::format("read x; head -c {} /dev/zero | tr '\\0' x; printf end", kOut)});
  stuck.send("terminals.subscribe", {{"id", id}});
  reader.call("terminals.subscribe", {{"id", id}});
  reader.call("terminals.input", {{"id", id}, {"data", base::Base64Encode("\n")}});
  // The terminal runs to its end and the reader gets it, once.
  ASSERT_TRUE(reader.waitExit(id, 100s)) << reader.output(id).size();
  std::string out = reader.output(id);
  EXPECT_TRUE(out.ends_with(std::string(4096, 'x') + "end"));
  EXPECT_EQ(reader.exits(id).size(), 1u);
  EXPECT_EQ(reader.code(id), 0);
}

TEST_F(NodeTerminals, ShutdownEndsEveryTerminal) {
  Serve();
  Conn a(Sock());
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    std::string id = Open(a, {"bash", "--noprofile", "--norc", "-c", kPids});
    a.call("terminals.subscribe", {{"id", id}});
    ASSERT_TRUE(a.waitFor(id, [](const std::string& out) { return Pids(out).size() == 2; }))
        << a.output(id);
    for (pid_t p : Pids(a.output(id))) pids.push_back(p);
  }
  EXPECT_EQ(a.call("node.shutdown"), json::object());
  EXPECT_EQ(node_->Wait(), 0);
  for (pid_t p : pids) EXPECT_TRUE(e2e::WaitGone(p)) << p;
}

TEST_F(NodeTerminals, TerminalsEndWithAKilledNode) {
  Serve();
  Conn a(Sock());
  std::string id = Open(a, {"bash", "--noprofile", "--norc", "-c", kPids});
  a.call("terminals.subscribe", {{"id", id}});
  ASSERT_TRUE(a.waitFor(id, [](const std::string& out) { return Pids(out).size() == 2; }))
      << a.output(id);
  ASSERT_EQ(kill(node_->Pid(), SIGKILL), 0);
  node_->Wait();
  for (pid_t p : Pids(a.output(id))) EXPECT_TRUE(e2e::WaitGone(p)) << p;
}

}  // namespace
}  // namespace velna::cmd

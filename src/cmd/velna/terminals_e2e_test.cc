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

// One connection to the node that keeps every terminal notification it is sent. Without a
// reader it sends requests but never reads: a client that has stopped reading.
class Conn {
 public:
  explicit Conn(const std::string& sock, bool reads = true) {
    auto fd = sys::DialUnix(base::Context(), sock);
    EXPECT_TRUE(fd) << fd.error().Text();
    if (fd) fd_ = std::move(*fd);
    if (reads) reader_ = std::jthread([this] { read(); });
  }
  ~Conn() {
    sys::Shutdown(fd_.get());
    if (reader_.joinable()) reader_.join();
  }
  void send(const std::string& method, const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    EXPECT_FALSE(sys::WriteAll(fd_.get(), req.dump() + "\n"));
  }
  // The result of a call, or {"error": message}.
  json call(const std::string& method, const json& params = json::object()) {
    send(method, params);
    int64_t id = id_;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return replies_.contains(id); });
    if (!replies_.contains(id)) return {{"error", "no reply"}};
    json r = replies_[id];
    if (r.contains("error")) return {{"error", r["error"]["message"]}};
    return r["result"];
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mu_);
    return out_[id];
  }
  int exits(const std::string& id) {
    std::lock_guard lock(mu_);
    return int(codes_[id].size());
  }
  int64_t code(const std::string& id) {
    std::lock_guard lock(mu_);
    return codes_[id].empty() ? -100 : codes_[id].front();
  }
  bool waitText(const std::string& id, const std::string& text) {
    return wait([&] { return out_[id].find(text) != std::string::npos; });
  }
  bool waitFor(const std::string& id, const std::function<bool(const std::string&)>& pred) {
    return wait([&] { return pred(out_[id]); });
  }
  bool waitExit(const std::string& id, base::Duration limit = 20s) {
    return wait([&] { return !codes_[id].empty(); }, limit);
  }
  bool waitSize(const std::string& id, size_t n, base::Duration limit = 60s) {
    return wait([&] { return out_[id].size() >= n; }, limit);
  }

 private:
  bool wait(const std::function<bool()>& pred, base::Duration limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  // The text of a key's value in a line, up to the next double quote.
  static std::string_view field(std::string_view line, std::string_view key) {
    size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
  }
  void read() {
    // Lines of output can be long: each read is scanned once, and output is taken apart
    // without a JSON reader.
    std::string buf;
    size_t scanned = 0;
    char chunk[256 << 10];
    for (;;) {
      size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        auto n = sys::Read(fd_.get(), chunk, sizeof chunk);
        if (!n || *n == 0) break;
        buf.append(chunk, *n);
        continue;
      }
      std::string_view line(buf.data(), nl);
      take(line);
      buf.erase(0, nl + 1);
      scanned = 0;
    }
  }
  void take(std::string_view line) {
    std::lock_guard lock(mu_);
    if (line.find(R"("method":"terminals.output")") != std::string_view::npos) {
      out_[std::string(field(line, R"("id":")"))] +=
          base::Base64Decode(field(line, R"("data":")")).value_or("<bad base64>");
    } else {
      json m = json::parse(line, nullptr, false);
      if (m.contains("id") && !m.contains("method"))
        replies_[m["id"].get<int64_t>()] = m;
      else if (m.value("method", "") == "terminals.exit")
        codes_[m["params"]["id"].get<std::string>()].push_back(m["params"]["code"].get<int64_t>());
    }
    cv_.notify_all();
  }

  sys::Fd fd_;
  int64_t id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, json> replies_;
  std::map<std::string, std::string> out_;
  std::map<std::string, std::vector<int64_t>> codes_;
  std::jthread reader_;
};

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
  std::string seenA = a.output(id);
  EXPECT_EQ(b.output(id), seenA.substr(from));

  // C closes it: both followers get its end once, with the code of a killed program.
  EXPECT_EQ(c.call("terminals.close", {{"id", id}}), json::object());
  ASSERT_TRUE(a.waitExit(id));
  ASSERT_TRUE(b.waitExit(id));
  EXPECT_EQ(a.code(id), 1);
  EXPECT_EQ(a.call("terminals.list"), json::array());
  EXPECT_EQ(b.call("node.ping"), json::object());
  EXPECT_EQ(a.exits(id), 1);
  EXPECT_EQ(b.exits(id), 1);
  EXPECT_EQ(c.exits(id), 0);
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
  EXPECT_EQ(a.exits(id), 1);
  EXPECT_EQ(late.exits(id), 1);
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
  EXPECT_EQ(reader.exits(id), 1);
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

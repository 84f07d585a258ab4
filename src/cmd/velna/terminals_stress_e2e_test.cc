// Terminals of a node without a core under load: many connections at once open, feed, resize,
// follow and close terminals, some of them going away in the middle of a request. Every open
// asked on a connection that stays is answered, and every followed terminal's end is told once.
// VELNA_TERMINAL_STRESS_OPENS sets how many terminals are opened: 400 by default, within a
// test's time under the sanitizers; 100,000 for a soak of a release build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "cmd/velna/e2e_test.h"
#include "sys/env.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Conn = e2e::TerminalClient;

json input(const std::string& id, const std::string& text) {
  return {{"id", id}, {"data", base::Base64Encode(text)}};
}

TEST(TerminalStress, EveryOpenIsAnsweredAndEveryEndToldOnce) {
  testing::TempHome home("vts");
  for (const char* v : {"VELNA_NODE_SOCK", "VELNA_WORKSPACE", "VELNA_E2E_PARENT"}) unsetenv(v);
  setenv("VELNA_TC", "off", 1);
  const std::string given = sys::Getenv("VELNA_TERMINAL_STRESS_OPENS");
  const int total = given.empty() ? 400 : atoi(given.c_str());
  e2e::Background node({"node", "serve"});
  ASSERT_TRUE(node.WaitLog("listening on")) << node.Log();
  const std::string sock = home.Path() + "/.velna/node.sock";

  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  // Opens on c, which stays; the id, or empty (and a failure noted) when it isn't answered.
  auto open = [&](Conn& c, const json& command) -> std::string {
    json t = c.call("terminals.open", {{"command", command}, {"cols", 80}, {"rows", 24}});
    if (!t.contains("id")) fail("open: " + t.dump());
    return t.value("id", "");
  };
  // The exits a connection was told of a terminal, once a round trip after it has settled them.
  auto exitsOf = [&](Conn& c, const std::string& id) {
    c.call("node.ping");
    return c.exits(id);
  };

  auto work = [&](int worker) {
    Conn c(sock), watcher(sock);
    std::vector<std::pair<std::string, int64_t>> followed;  // by watcher, with the code wanted
    // What this worker's connections that went had opened: closed now and then, as it has no
    // id of them.
    const std::string mark = fmt::format("vanished-{}", worker);
    auto sweep = [&] {
      for (auto& t : c.call("terminals.list")) {
        json command = t.value("command", json::array());
        if (!command.empty() && command.back() == mark)
          c.call("terminals.close", {{"id", t["id"]}});
      }
    };
    for (int i, mine = 1; (i = next++) < total; ++mine) {
      if (mine % 64 == 0) sweep();
      switch (i % 4) {
        case 0: {  // exits by itself, told to its follower
          std::string id = open(c, {"sh", "-c", "read x; exit 7"});
          if (id.empty()) break;
          c.call("terminals.subscribe", {{"id", id}});
          c.send("terminals.resize", {{"id", id}, {"cols", 100}, {"rows", 30}});
          c.send("terminals.input", input(id, "\n"));
          if (!c.waitExit(id)) fail("no exit of " + id);
          if (auto e = exitsOf(c, id); e != std::vector<int64_t>{7})
            fail(id + " told its end as " + json(e).dump());
          c.call("terminals.close", {{"id", id}});
          break;
        }
        case 1: {  // closed by its opener while another connection follows it
          std::string id = open(c, {"cat"});
          if (id.empty()) break;
          watcher.call("terminals.subscribe", {{"id", id}});
          c.send("terminals.input", input(id, "x\n"));
          c.send("terminals.resize", {{"id", id}, {"cols", 90}, {"rows", 20}});
          if (json r = c.call("terminals.close", {{"id", id}}); r != json::object())
            fail("close " + id + ": " + r.dump());
          followed.emplace_back(id, 1);
          break;
        }
        case 2: {  // a connection that goes while its open is under way
          Conn v(sock);
          v.send("terminals.open", {{"command", {"sh", "-c", "exec cat", mark}}});
          break;
        }
        case 3: {  // one that goes while it follows a terminal and its input waits
          std::string id;
          {
            Conn v(sock);
            id = open(v, {"sh", "-c", "stty raw -echo; exec sleep 1000"});
            if (id.empty()) break;
            watcher.call("terminals.subscribe", {{"id", id}});
            v.call("terminals.subscribe", {{"id", id}});
            std::vector<json> keys(4, input(id, std::string(64 << 10, 'k')));
            v.sendAll("terminals.input", keys);
          }
          if (json r = c.call("terminals.close", {{"id", id}}); r != json::object())
            fail("close " + id + ": " + r.dump());
          followed.emplace_back(id, 1);
          break;
        }
      }
    }
    for (auto& [id, code] : followed) {
      if (!watcher.waitExit(id)) fail("no exit of " + id);
      if (auto e = exitsOf(watcher, id); e != std::vector<int64_t>{code})
        fail(id + " told its end as " + json(e).dump());
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) workers.emplace_back(work, w);
  for (auto& w : workers) w.join();
  for (auto& f : failures) ADD_FAILURE() << f;

  // What the connections that went had opened is still there, and closes.
  Conn c(sock);
  json list = c.call("terminals.list");
  ASSERT_TRUE(list.is_array()) << list.dump();
  for (auto& t : list) EXPECT_EQ(c.call("terminals.close", {{"id", t["id"]}}), json::object());
  EXPECT_EQ(c.call("terminals.list"), json::array());
  EXPECT_EQ(c.call("node.shutdown"), json::object());
  EXPECT_EQ(node.Wait(), 0) << node.Log();
}

}  // namespace
}  // namespace velna::cmd

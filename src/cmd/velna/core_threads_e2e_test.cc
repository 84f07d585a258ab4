// Threads whose agent host runs in the terminal-host core, through the built velna and the
// stand-in core: the agent host outlives the node that started it, and the next node adopts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/adapter.h"
#include "cmd/velna/e2e_test.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
    auto text = sys::ReadFile(home_.Path() + "/state/tolmo-core/velna/core.pid");
    pid_t core = text ? atoi(text->c_str()) : 0;
    if (core > 1 && kill(core, SIGTERM) == 0 && !e2e::WaitGone(core, 10s)) kill(core, SIGKILL);
    for (pid_t p : hosts_) EXPECT_TRUE(e2e::WaitGone(p, 10s)) << p;
  }
  // The agent host of this test's node, found by its agents folder; 0 when none runs.
  pid_t host() {
    const std::string agents = " --state " + home_.Path() + "/.velna/agents ";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::string words = sys::ReadFile(e.path().string() + "/cmdline").value_or("");
      std::replace(words.begin(), words.end(), '\0', ' ');
      if (base::Contains(words, " agent-host ") && base::Contains(words, agents)) {
        pid_t pid = std::stoi(name);
        if (std::find(hosts_.begin(), hosts_.end(), pid) == hosts_.end()) hosts_.push_back(pid);
        return pid;
      }
    }
    return 0;
  }
  void shutdown(node::Client& c) {
    EXPECT_EQ(Call(c, "node.shutdown", json::object()), json::object());
    EXPECT_EQ(node_->Wait(), 0) << node_->Log();
  }

  std::vector<pid_t> hosts_;
};

int count(const std::vector<model::Event>& evs, const std::string& text) {
  return static_cast<int>(std::count_if(evs.begin(), evs.end(), [&](const model::Event& e) {
    return e.Entry && e.Entry->Text == text;
  }));
}

TEST_F(CoreThreads, AThreadOutlivesTheNodeAndIsAdopted) {
  Serve();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto info = Call(*c, "threads.start", {{"id", "t6"}, {"dir", dir_}, {"agent", "fake"}});
  ASSERT_EQ(info["id"], "t6") << info.dump() << node_->Log();
  auto evs = Follow(*c, "t6");
  Call(*c, "threads.send", {{"thread", "t6"}, {"text", "hello"}});
  ASSERT_GE(evs->wait(turnEnd), 0) << node_->Log();
  pid_t h = host();
  ASSERT_GT(h, 0);
  // The transcript Claude Code keeps of that turn; the fake agent writes none of its own.
  std::string project = claude::ProjectDir(dir_);
  ASSERT_FALSE(sys::MkdirAll(project, 0700));
  ASSERT_FALSE(sys::WriteFile(
      project + "/t6.jsonl",
      R"({"type":"user","uuid":"u1","sessionId":"t6","message":{"role":"user","content":"hello"}})"
      "\n"
      R"({"type":"assistant","uuid":"a1","parentUuid":"u1","sessionId":"t6","message":{"id":"msg_fake_1","role":"assistant","model":"fake","content":[{"type":"text","text":"echo: hello"}]}})"
      "\n",
      0600));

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
  std::string reply;
  for (const auto& e : evs->all())
    if (e.Kind == "delta") reply += e.Text;
  EXPECT_EQ(reply, "echo: again");
  EXPECT_EQ(count(evs->all(), "hello"), 1);
  EXPECT_EQ(count(evs->all(), "echo: hello"), 1);
  EXPECT_EQ(host(), h);

  // Stopping the thread ends the agent host's terminal.
  EXPECT_EQ(Call(*c, "threads.stop", {{"thread", "t6"}}), json::object());
  ASSERT_GE(evs->wait([](const model::Event& e) { return e.Kind == "exited"; }, end), 0);
  EXPECT_TRUE(e2e::WaitGone(h, 15s)) << "the agent host outlived its stop";
  shutdown(*c);
}

}  // namespace
}  // namespace velna::cmd

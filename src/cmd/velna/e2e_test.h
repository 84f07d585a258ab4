// Running the built velna as a user would: one command to its end, or a node in the background
// whose log lines can be waited for.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"
#include "model/event.h"
#include "node/client.h"
#include "node/transport.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::cmd::e2e {

struct Ran {
  std::string out, err;
  int code = -1;
};

// Runs velna with the words (and the input on its standard input), killing it after 20 s.
Ran Velna(std::vector<std::string> words, const std::string& input = "");
// Runs velna with its standard output on the file at path (such as /dev/full); out stays empty.
Ran VelnaTo(const std::string& path, std::vector<std::string> words);

// A node (or any long-running velna command) with its standard error read as it comes.
class Background {
 public:
  explicit Background(std::vector<std::string> words);
  ~Background();  // kills it when it still runs
  pid_t Pid() const { return p_->Pid(); }
  // Waits until the log holds the text; false after the deadline.
  bool WaitLog(const std::string& text, base::Duration limit = std::chrono::seconds(15));
  // Waits for the end (killing it after the deadline) and gives the exit code.
  int Wait(base::Duration limit = std::chrono::seconds(15));
  std::string Log();

 private:
  std::unique_ptr<sys::Process> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
  std::jthread reader_;
  bool waited_ = false;
  int code_ = -1;
};

// Waits for a process this test did not start as a child (by its id, which it learnt) to end.
bool WaitGone(pid_t pid, base::Duration limit = std::chrono::seconds(15));

// A log line's text after "velna: YYYY/MM/DD HH:MM:SS "; empty when the line has no such form.
std::string Message(const std::string& line);

// One connection to a node that keeps every terminal notification it is sent. Without a reader
// it sends requests but never reads: a client that has stopped reading.
class TerminalClient {
 public:
  explicit TerminalClient(const std::string& sock, bool reads = true);
  ~TerminalClient();
  // Sends a request and gives its id.
  int64_t send(const std::string& method, const nlohmann::json& params);
  // Sends requests in one write, without waiting, and gives their ids.
  std::vector<int64_t> sendAll(const std::string& method,
                               const std::vector<nlohmann::json>& params);
  // The result of a call, or {"error": message}.
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object());
  // The result of the request sent with that id, as call gives it.
  nlohmann::json result(int64_t id);
  std::string output(const std::string& id);
  // The exit codes the terminal's "terminals.exit" notifications gave, in order.
  std::vector<int64_t> exits(const std::string& id);
  // The first exit code; -100 before one came.
  int64_t code(const std::string& id);
  // Waits until the output holds the text at or after from.
  bool waitText(const std::string& id, const std::string& text, size_t from = 0);
  bool waitFor(const std::string& id, const std::function<bool(const std::string&)>& pred);
  bool waitExit(const std::string& id, base::Duration limit = std::chrono::seconds(20));
  bool waitSize(const std::string& id, size_t n, base::Duration limit = std::chrono::seconds(60));

 private:
  bool wait(const std::function<bool()>& pred, base::Duration limit = std::chrono::seconds(20));
  void read();
  void take(std::string_view line);

  sys::Fd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t id_ = 0;
  std::map<int64_t, nlohmann::json> replies_;
  std::map<std::string, std::string> out_;
  std::map<std::string, std::vector<int64_t>> codes_;
  std::jthread reader_;
};

// A terminal command that gives its input back unchanged once it has shown "ready\n".
inline const nlohmann::json kEchoInput = {"sh", "-c", "stty raw -echo; echo ready; exec cat"};
// Sends n pieces of input from `from` to a terminal of kEchoInput that `seen` follows, as
// requests in one write, and checks that each is answered and that the terminal gets them
// whole and in order.
void ExpectInputInOrder(TerminalClient& from, TerminalClient& seen, const std::string& id, int n);
// Writes a subscribe to the thread (whose log holds about logged events) and an unsubscribe in
// one write on a connection of its own, and checks that nothing of the thread reaches it after
// the unsubscribe's answer: not the rest of the replay, nor what more (which makes the thread go
// on) brings.
void ExpectUnsubscribeEndsTheReplay(const std::string& sock, const std::string& thread, int logged,
                                    const std::function<void()>& more);
// Checks that input and resizes to a terminal whose program has ended are refused, from the
// connection that follows it and from another.
void ExpectEndedRefused(TerminalClient& follower, TerminalClient& other, const std::string& id);
// Checks that terminals.open refuses a NUL in an argument, an environment entry and a folder
// (in dir), each with its text.
void ExpectNulRefused(TerminalClient& c, const std::string& dir);

}  // namespace velna::cmd::e2e

namespace velna::cmd {

// Every event of one thread that a client was sent, in order. A deque, so that adding one never
// moves all the others: with a burst's hundreds of thousands, that would hold the client's
// reader back long enough for the node to take it for one that stopped reading.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<model::Event> list;
  void add(const model::Event& ev) {
    std::lock_guard lock(mu);
    list.push_back(ev);
    cv.notify_all();
  }
  // Waits until an event from position `from` on matches; gives its position, or -1.
  int wait(const std::function<bool(const model::Event&)>& match, size_t from = 0) {
    std::unique_lock lock(mu);
    int found = -1;
    // The list only grows: each wake looks at what came since the last.
    size_t i = from;
    cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (; i < list.size(); ++i)
        if (match(list[i])) return found = static_cast<int>(i), true;
      return false;
    });
    return found;
  }
  std::vector<model::Event> all() {
    std::lock_guard lock(mu);
    return {list.begin(), list.end()};
  }
  // How many have come: cheap, where a copy of a long list would hold back the client's reader.
  size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
};

inline bool turnEnd(const model::Event& e) { return e.Kind == "turn" && !e.Working; }

// The text of the assistant's reply in the events from `from` on.
std::string replyText(const std::vector<model::Event>& evs, size_t from = 0);
// The text of the entries among events, in order.
std::vector<std::string> entryTexts(const std::vector<model::Event>& evs);

// A node of the built velna serving threads of the fake agent, and clients that follow them.
class FakeThreads : public ::testing::Test {
 protected:
  FakeThreads() : home_("vf") {
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");
    unsetenv("VELNA_E2E_PARENT");
    setenv("VELNA_TC", "off", 1);
    dir_ = home_.Path() + "/work";
    (void)sys::MkdirAll(dir_, 0700);
  }
  ~FakeThreads() override { unsetenv("VELNA_FAKE_NO_SESSION"); }
  void Serve() {
    node_ = std::make_unique<e2e::Background>(std::vector<std::string>{"node", "serve"});
    ASSERT_TRUE(node_->WaitLog("listening on")) << node_->Log();
  }
  std::unique_ptr<node::Client> Dial() {
    auto c = node::Dial(base::Context(), home_.Path() + "/.velna/node.sock");
    return c ? std::move(*c) : nullptr;
  }
  // Calls a method and gives its result, or the error's text under "error".
  static nlohmann::json Call(node::Client& c, const std::string& method,
                             const nlohmann::json& params) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
    json::Raw result;
    base::Error err = c.c().Call(ctx, method, json::Raw{params.dump()}, &result);
    cancel();
    if (err) return nlohmann::json{{"error", err.Text()}};
    return result.empty() ? nlohmann::json() : nlohmann::json::parse(result.text);
  }
  // Sends the thread "burst N" (the bursting stand-in Claude Code's message) and checks that the
  // client following it, which parses every line as it reads it, gets the whole reply: each of
  // the N numbered deltas once and in order, then the turn's end.
  void ExpectWholeBurst(node::Client& c, Events& evs, const std::string& thread, int deltas);
  // Subscribes the client to the thread, collecting its events.
  std::shared_ptr<Events> Follow(node::Client& c, const std::string& thread) {
    auto evs = std::make_shared<Events>();
    c.OnThread(thread, [evs](const model::Event& e) { evs->add(e); });
    Call(c, "threads.subscribe", {{"thread", thread}});
    return evs;
  }
  // Writes the transcript Claude Code keeps of a thread's messages, the user's and the agent's
  // in turn (the fake agent keeps none of its own); gives its text.
  std::string Transcript(const std::string& thread, const std::vector<std::string>& messages);
  std::string State(node::Client& c, const std::string& thread) {
    for (auto& t : Call(c, "threads.list", nlohmann::json::object()))
      if (t["id"] == thread) return t["state"].get<std::string>() + "|" + t.value("waiting", "");
    return "";
  }

  testing::TempHome home_;
  std::string dir_;
  std::unique_ptr<e2e::Background> node_;
};

}  // namespace velna::cmd

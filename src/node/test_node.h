// A node for the session's tests whose operations only record that they were asked for, and a
// terminal view that records what it is sent.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "node/node.h"
#include "node/test_client.h"

namespace velna::node {

// Turns each call into one line handed to rec_, and always reports no error. For example,
// Resize(80,24,640,480) records "view.Resize(80,24,640,480)".
class StubView : public TermView {
 public:
  // rec runs on whatever task calls Input or Resize. StubNode passes its own record, so a view's
  // calls land in the same calls list as the node's, under m.
  explicit StubView(std::function<void(std::string)> rec) : rec_(std::move(rec)) {}
  base::Error Input(std::string_view data, const base::Context&) override {
    rec_(fmt::format("view.Input({})", data));
    return {};
  }
  base::Error Resize(int64_t c, int64_t r, int64_t w, int64_t h) override {
    rec_(fmt::format("view.Resize({},{},{},{})", c, r, w, h));
    return {};
  }

 private:
  std::function<void(std::string)> rec_;
};

// A node whose operations only record that they were asked for, with what, and give fixed
// answers; its one thread "t" has a log and live subscribers.
class StubNode : public Node {
 public:
  StubNode() : Node("stub") {}

  // Hands back every call recorded since the last take and leaves the list empty. After
  // StartThread and Threads, take gives two lines, and a second take gives none.
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }
  void record(std::string s) {
    std::lock_guard lock(m);
    calls.push_back(std::move(s));
  }
  size_t live() {
    std::lock_guard lock(m);
    return subs.size();
  }
  // Blocks until the number of live subscribers equals want exactly, not at least. It gives false
  // after TestClient::kWait. SubscribeRuns and its cancel notify cv, so both a new subscription
  // and a dropped one wake it.
  bool waitLive(size_t want) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, TestClient::kWait, [&] { return subs.size() == want; });
  }
  // Each event is a run of its own.
  static EventRunPtr runOf(std::shared_ptr<const model::Event> ev) {
    auto run = std::make_shared<EventRun>();
    run->events.push_back(std::move(ev));
    return run;
  }
  // The event goes into log for later subscribers' replay. The callbacks are copied under m and
  // called after it is let go, so a callback that records, subscribes or cancels can take m again
  // without blocking on itself.
  void emit(const model::Event& e) {
    auto ev = std::make_shared<const model::Event>(e);
    std::vector<RunCallback> cbs;
    {
      std::lock_guard lock(m);
      log.push_back(ev);
      for (auto& [k, cb] : subs) cbs.push_back(cb);
    }
    // One run is made per emit and shared by every live subscriber, rather than one per callback.
    auto run = runOf(ev);
    for (auto& cb : cbs) cb(run);
  }

  // m guards calls, log, subs, next, duringReplay and cancelled. cv is notified each time subs
  // changes.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<const model::Event>> log;
  // Keyed by the id that next hands out. Ids start at 1 and are not reused, so a cancel erases
  // only its own entry.
  std::map<int, RunCallback> subs;
  int next = 0;
  std::function<void()> duringReplay;  // runs after the replay, before the subscription counts
  // Called with the thread's name after a subscription's cancel has removed it. It runs outside m,
  // so it may call back into the node.
  std::function<void(const std::string&)> cancelled;
  // The last tool host given, by StartThread with tools or by setToolHost.
  std::shared_ptr<ToolHost> tools;

  // Records the spec and options, with allowed names joined by "+" and "none" when no tools are
  // given. It always succeeds with an idle thread of the spec's id and dir.
  base::Result<ThreadInfo> StartThread(const pool::ThreadSpec& s, const StartOptions& o) override {
    record(fmt::format("StartThread({},{},{},{},{},{})", s.ID, s.Dir, s.Agent, o.Instructions,
                       base::Join(o.Allowed, "+"), o.Tools ? "tools" : "none"));
    // A start without tools leaves a tool host set earlier in place.
    if (o.Tools) tools = o.Tools;
    return ThreadInfo{.ID = s.ID, .Dir = s.Dir, .State = "idle"};
  }
  base::Error SendFrom(const std::string& t, const std::string& id, const std::string& text,
                       const std::string& origin) override {
    record(fmt::format("SendFrom({},{},{},{})", t, id, text, origin));
    return {};
  }
  base::Error Interrupt(const std::string& t) override {
    record("Interrupt(" + t + ")");
    return {};
  }
  base::Error StopThread(const std::string& t) override {
    record("StopThread(" + t + ")");
    // The call is recorded before the check, so even the failing empty id shows up in take.
    if (t.empty()) return base::Errorf("no thread {} on {}", t, name);
    return {};
  }
  base::Error SetMode(const std::string& t, const std::string& v) override {
    record(fmt::format("SetMode({},{})", t, v));
    return {};
  }
  base::Error SetModel(const std::string& t, const std::string& v) override {
    record(fmt::format("SetModel({},{})", t, v));
    return {};
  }
  base::Error Answer(const std::string& t, const std::string& ask, bool allow, bool always,
                     const std::string& why,
                     const std::map<std::string, std::string>& answers) override {
    // Pairs are concatenated with no separator, in the map's key order: {a:1, b:2} gives "a=1b=2".
    std::string a;
    for (auto& [q, v] : answers) a += q + "=" + v;
    record(fmt::format("Answer({},{},{},{},{},{})", t, ask, allow, always, why, a));
    return {};
  }
  std::vector<ThreadInfo> Threads() override {
    record("Threads()");
    return {};
  }
  // Records the request, and accepts only threads "t" and "other". The log copy is replayed one
  // event per run without holding m, then duringReplay runs (for "t" only), and only then is the
  // callback added to subs. So an event emitted from duringReplay reaches this subscriber neither
  // by replay nor live.
  base::Result<base::CancelFunc> SubscribeRuns(const std::string& t, RunCallback cb,
                                               std::shared_ptr<RunPacing>) override {
    record("SubscribeThread(" + t + ")");
    // Any other name is recorded first and then fails, so tests can see the attempt.
    if (t != "t" && t != "other") return std::unexpected(base::Errorf("no thread {} on stub", t));
    std::vector<std::shared_ptr<const model::Event>> copy;
    std::function<void()> hold;
    {
      std::lock_guard lock(m);
      copy = log;
      hold = duringReplay;
    }
    for (auto& ev : copy) cb(runOf(ev));
    if (hold && t == "t") hold();
    std::lock_guard lock(m);
    int id = ++next;
    subs.emplace(id, std::move(cb));
    cv.notify_all();
    // The cancel captures this, so it must not outlive the node. A second call erases nothing but
    // calls cancelled again.
    return [this, id, t] {
      std::function<void(const std::string&)> told;
      {
        std::lock_guard lock(m);
        subs.erase(id);
        cv.notify_all();
        told = cancelled;
      }
      if (told) told(t);
    };
  }
  // Fixed, and not recorded.
  int64_t LogStart(const std::string&) override { return 7; }
  base::Result<std::vector<model::Event>> ReadThreadOf(const std::string& t, const std::string& d,
                                                       const std::string& a,
                                                       const std::string& s) override {
    record(fmt::format("ReadThreadOf({},{},{},{})", t, d, a, s));
    return std::vector<model::Event>{};
  }
  base::Result<HistoryPage> PageThreadOf(const std::string& t, const std::string& d,
                                         const std::string& a, const std::string& s, int64_t before,
                                         int64_t turns) override {
    record(fmt::format("PageThreadOf({},{},{},{},{},{})", t, d, a, s, before, turns));
    // One user event "u1", with Before 5 and End 9, whatever page is asked for.
    return HistoryPage{.Events = {model::Event{.Kind = "user", .ID = "u1"}}, .Before = 5, .End = 9};
  }
  base::Result<std::string> GetTranscript(const std::string& t, const std::string& d) override {
    record(fmt::format("GetTranscript({},{})", t, d));
    return std::string("raw");
  }
  base::Error PutTranscript(const std::string& t, const std::string& d,
                            const std::string& data) override {
    record(fmt::format("PutTranscript({},{},{})", t, d, data));
    return {};
  }
  void setToolHost(const std::string& t, std::shared_ptr<ToolHost> h) override {
    record("setToolHost(" + t + ")");
    tools = std::move(h);
  }
  void appCame() override { record("appCame()"); }
  void NotifyAll() override { record("NotifyAll()"); }
  base::Error Fetch(const std::string& d, const std::string& r) override {
    record(fmt::format("Fetch({},{})", d, r));
    return {};
  }
  base::Result<std::string> Worktree(const std::string& d, const std::string& b) override {
    record(fmt::format("Worktree({},{})", d, b));
    // The path is built from the branch: Worktree(d, "main") gives "/w/main".
    return "/w/" + b;
  }
  base::Result<WIPCommit> CommitWIP(const std::string& d, const std::string& msg) override {
    record(fmt::format("CommitWIP({},{})", d, msg));
    return WIPCommit{"lane", "abc"};
  }
  base::Error PushBranch(const std::string& d, const std::string& b,
                         const std::string& r) override {
    record(fmt::format("PushBranch({},{},{})", d, b, r));
    return {};
  }
  base::Error TakeBranch(const std::string& d, const std::string& b,
                         const std::string& r) override {
    record(fmt::format("TakeBranch({},{},{})", d, b, r));
    return {};
  }
  base::Result<std::string> InitCheckout(const std::string& o) override {
    record("InitCheckout(" + o + ")");
    return std::string("/c");
  }
  base::Result<std::string> EnsureCheckout(const std::string& o, const std::string& b) override {
    record(fmt::format("EnsureCheckout({},{})", o, b));
    return "/c/" + b;
  }
  base::Result<std::vector<FileEntry>> ListDir(const std::string& d) override {
    record("ListDir(" + d + ")");
    return std::vector<FileEntry>{{.Name = "a", .Dir = true}};
  }
  base::Result<FileChunk> ReadFile(const std::string& p, int64_t off, int64_t max) override {
    record(fmt::format("ReadFile({},{},{})", p, off, max));
    return FileChunk{json::Bytes{"abc"}, 10};
  }
  base::Result<std::string> Attach(const std::string& id, const std::string& n, int64_t off,
                                   const std::string& data) override {
    record(fmt::format("Attach({},{},{},{})", id, n, off, data));
    // Attach(x, f.txt, …) gives "/att/x/f.txt".
    return "/att/" + id + "/" + n;
  }
  std::vector<TerminalInfo> Terminals() override {
    record("Terminals()");
    return {};
  }
  base::Result<TerminalInfo> OpenTerminal(const std::vector<std::string>& cmd,
                                          const std::string& dir,
                                          const std::vector<std::string>& env, int64_t c, int64_t r,
                                          int64_t w, int64_t h, const std::string& t) override {
    record(fmt::format("OpenTerminal({},{},{},{},{},{},{},{})", base::Join(cmd, "+"), dir,
                       base::Join(env, "+"), c, r, w, h, t));
    return TerminalInfo{.ID = "t1-00000000"};
  }
  base::Error CloseTerminal(const std::string& id) override {
    record("CloseTerminal(" + id + ")");
    return {};
  }
  base::Error TerminalInput(const std::string& id, std::string_view data,
                            const base::Context&) override {
    record(fmt::format("TerminalInput({},{})", id, data));
    return {};
  }
  base::Error ResizeTerminal(const std::string& id, int64_t c, int64_t r, int64_t w,
                             int64_t h) override {
    record(fmt::format("ResizeTerminal({},{},{},{},{})", id, c, r, w, h));
    return {};
  }
  base::Result<TermSubscription> SubscribeTerminalView(const std::string& id, int64_t from,
                                                       OutputCallback out,
                                                       ExitCallback exit) override {
    record(fmt::format("SubscribeTerminalView({},{})", id, from));
    // Output and exit are delivered synchronously, before the subscription is returned. The caller
    // therefore sees "hello" and exit code 3 before it holds the cancel.
    out("hello");
    exit(3);
    // The cancel records "cancel(id)", and the view records into the same calls list as the node.
    return TermSubscription{[this, id] { record("cancel(" + id + ")"); },
                            std::make_shared<StubView>([this](std::string s) { record(s); })};
  }
  base::Result<jsonrpc::Any> appClosed(const std::string& method,
                                       const json::Raw& params) override {
    // Records the method and the raw params text, and answers with the JSON string "closed".
    record(fmt::format("appClosed({},{})", method, params.text));
    return json::Raw{"\"closed\""};
  }
};

// A note event, numbered, of a few hundred bytes.
inline model::Event note(int i) {
  // note(3) has ID "e3" and a text of 200 'x' characters.
  return model::Event{.Kind = "note", .ID = "e" + std::to_string(i), .Text = std::string(200, 'x')};
}

}  // namespace velna::node

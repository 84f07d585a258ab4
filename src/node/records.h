// The records the node answers with and the small interfaces its parts meet through: a thread's,
// a terminal's and a folder entry's description, the node's own description, the tool host that
// answers a thread's MCP requests and the view of a followed terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/json.h"
#include "model/event.h"
#include "pool/records.h"

namespace velna::node {

// A list written as [] when empty, where the answer must never be null.
template <class T>
struct List {
  std::vector<T> items;
  void JsonWrite(json::Writer& w) const {
    if (items.empty()) {
      w.BeginArray();
      w.EndArray();
      return;
    }
    json::Write(w, items);
  }
  base::Error JsonRead(json::Reader& r) { return json::Read(r, items); }
};

// What the node reports of a thread.
struct ThreadInfo {
  std::string ID, Session, Dir, Agent, Model, Mode, Title;
  std::string State;  // "idle", "working", "asking" or "exited"
  std::string Waiting;
  base::Time Started{};
  std::string Problem;
  static constexpr auto JsonFields() {
    using T = ThreadInfo;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("id", &T::ID), Field("session", &T::Session, OmitEmpty),
                        Field("dir", &T::Dir), Field("agent", &T::Agent, OmitEmpty),
                        Field("model", &T::Model, OmitEmpty), Field("mode", &T::Mode, OmitEmpty),
                        Field("title", &T::Title, OmitEmpty), Field("state", &T::State),
                        Field("waiting", &T::Waiting, OmitEmpty), Field("started", &T::Started),
                        Field("problem", &T::Problem, OmitEmpty));
  }
};

// What the node reports of a terminal.
struct TerminalInfo {
  std::string ID;
  std::vector<std::string> Command;
  std::string Dir;
  bool Exited = false;
  int64_t Code = 0;
  static constexpr auto JsonFields() {
    using T = TerminalInfo;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("id", &T::ID), Field("command", &T::Command, OmitEmpty),
                        Field("dir", &T::Dir, OmitEmpty), Field("exited", &T::Exited, OmitEmpty),
                        Field("code", &T::Code, OmitEmpty));
  }
};

// One entry of a folder listing.
struct FileEntry {
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;
  base::Time ModTime{};
  static constexpr auto JsonFields() {
    using T = FileEntry;
    using json::Field;
    return json::Fields(Field("name", &T::Name), Field("dir", &T::Dir, json::OmitEmpty),
                        Field("size", &T::Size), Field("mod_time", &T::ModTime));
  }
};

// A piece of a file and the whole file's size.
struct FileChunk {
  json::Bytes Data;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("data", &FileChunk::Data),
                        json::Field("size", &FileChunk::Size));
  }
};

// A work-in-progress commit: the branch it went on and the commit it left.
struct WIPCommit {
  std::string Branch, SHA;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("branch", &WIPCommit::Branch),
                        json::Field("sha", &WIPCommit::SHA));
  }
};

// One page of a thread's history and the byte offsets where it starts and ends.
struct HistoryPage {
  std::vector<model::Event> Events;
  int64_t Before = 0, End = 0;
};

// The terminal-host core as the node reports it.
struct TCInfo {
  std::string Session, Socket, Bin;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("session", &TCInfo::Session),
                        json::Field("socket", &TCInfo::Socket), json::Field("bin", &TCInfo::Bin));
  }
};

// The answer of "node.info": the machine's description, then the node's own keys.
struct Info {
  pool::Info Machine;
  int64_t Protocol = 1;
  std::string Home, CodeDir;
  int64_t PID = 0;
  std::string Exe;
  int64_t ExeMod = 0;
  std::optional<TCInfo> TC;
  std::string Workspace, StateDir;
  static constexpr auto JsonFields() {
    using T = Info;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(json::Inline(&T::Machine), Field("protocol", &T::Protocol),
                        Field("home", &T::Home), Field("code_dir", &T::CodeDir),
                        Field("pid", &T::PID, OmitEmpty), Field("exe", &T::Exe, OmitEmpty),
                        Field("exe_mod", &T::ExeMod, OmitEmpty), Field("tc", &T::TC, OmitEmpty),
                        Field("workspace", &T::Workspace, OmitEmpty),
                        Field("state_dir", &T::StateDir, OmitEmpty));
  }
};

// The parameters of "mcp.forward": one MCP request body of a thread's agent.
struct MCPForward {
  std::string Thread;
  json::Raw Body;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &MCPForward::Thread),
                        json::Field("body", &MCPForward::Body));
  }
};

// Whoever answers a thread's MCP requests: a connection that asked for tools, or the app's.
class ToolHost {
 public:
  // The HTTP status and body to answer the agent with; also the result of "mcp.forward".
  struct Reply {
    int64_t Status = 0;
    json::Raw Body;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("status", &Reply::Status),
                          json::Field("body", &Reply::Body, json::OmitEmpty));
    }
  };
  virtual ~ToolHost() = default;
  // Passes one JSON-RPC request body of the thread's agent on and gives the host's answer.
  virtual base::Result<Reply> Forward(const base::Context& ctx, const std::string& thread,
                                      const json::Raw& body) = 0;
};

// How a thread starts besides its spec.
struct StartOptions {
  std::string Instructions;
  std::vector<std::string> Allowed;
  std::shared_ptr<ToolHost> Tools;  // none: the thread gets no MCP configuration
};

// A terminal as one connection follows it. Input waits for the terminal no longer than ctx.
class TermView {
 public:
  virtual ~TermView() = default;
  virtual base::Error Input(std::string_view data, const base::Context& ctx = base::Context()) = 0;
  virtual base::Error Resize(int64_t cols, int64_t rows, int64_t cellWidth, int64_t cellHeight) = 0;
};

// A thread's events that came together, handed to each of its subscribers in one call and
// shared by all of them: keep it, never change it.
struct EventRun {
  std::vector<std::shared_ptr<const model::Event>> events;
  // The notification lines of the run, made by the first session that sends it and shared by
  // every session that names the thread alike: what keeps the bytes, the bytes, how many lines.
  struct Lines {
    std::string thread;
    std::shared_ptr<const void> owner;
    std::string_view bytes;
    size_t count = 0;
  };
  mutable std::mutex linesMu;
  mutable std::optional<Lines> lines;
};
using EventRunPtr = std::shared_ptr<const EventRun>;

// Subscriber callbacks, run outside every lock of the node. An event is shared by every
// subscriber that gets it: keep it, never change it.
using EventCallback = std::function<void(const std::shared_ptr<const model::Event>&)>;

// Takes a run of a thread's events: true once it has it, false when it does not take it now,
// which only a subscriber that paces itself (RunPacing) may say. A callable that gives nothing
// takes every run.
class RunCallback {
 public:
  RunCallback() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, RunCallback> &&
           std::is_invocable_v<F&, const EventRunPtr&>)
      RunCallback(F f) {  // NOLINT: implicit, so that a lambda is one
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const EventRunPtr&>, bool>) {
      fn_ = std::move(f);
    } else {
      fn_ = [f = std::move(f)](const EventRunPtr& run) mutable {
        f(run);
        return true;
      };
    }
  }
  bool operator()(const EventRunPtr& run) const { return fn_(run); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<bool(const EventRunPtr&)> fn_;
};

// What a thread and a subscriber that takes runs only as fast as its connection writes them
// tell each other. The thread keeps the subscriber's place in its log: a run the subscriber did
// not take is offered again, with everything after it, once the subscriber resumes, so a
// subscriber that lags holds no copy of what it has yet to take.
struct RunPacing {
  // Set by the subscriber: told once it has had the replay and caught up with the thread, on
  // the task that handed it the last of that.
  std::function<void()> caughtUp;
  // Set by the thread before its first run. resume: the subscriber has room again; the runs it
  // missed are handed to it on the calling task until it refuses one or has caught up. behind:
  // how many events it has yet to take, and about how many bytes of lines they make.
  std::function<void()> resume;
  std::function<std::pair<size_t, uint64_t>()> behind;
};
using OutputCallback = std::function<void(std::string_view data)>;
using ExitCallback = std::function<void(int64_t code)>;

// A terminal subscription: its cancel and the view through which the subscriber feeds it.
struct TermSubscription {
  base::CancelFunc Cancel;
  std::shared_ptr<TermView> View;
};

}  // namespace velna::node

// The app commands: each sends one request on the node socket, which the node passes to the
// desktop app (or answers itself for the thread commands while no app is connected), and prints
// the answer as text or, with --json, as received.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "cmd/velna/dispatch.h"
#include "json/json.h"

namespace velna::cmd {

// A usage error of a command body: the text and nothing else; answered with the app help and 2.
inline constexpr base::ErrorKind errUsage{"usage"};
base::Error usageErr(std::string text);

struct appCmd {
  explicit appCmd(const std::string& name);
  base::FlagSet fs;
  bool json = false;
  std::string socket;
  std::vector<std::string> args;
  int stdout_ = 1;
  int stdin_ = 0;
  int64_t wait = 0;  // the seconds the app is asked to wait (--wait), which the call waits beyond

  // Flags may stand before, between and after positional words.
  base::Error parse(Words words);
  // Gives up when the node hasn't answered in answerLimit() beyond the wait.
  base::Error call(const std::string& method, const json::Raw& params, json::Raw* raw);
  // A failed write is the command's failure.
  base::Error out(const json::Raw& raw, const std::function<std::string()>& printer);
};

using appBody = std::function<base::Error(appCmd&, Words)>;
int appMain(const std::string& name, Words words, const appBody& body);

// The socket: --socket, else VELNA_NODE_SOCK, else node.sock beside VELNA_WORKSPACE, else the
// node's default.
std::string appSocket(const std::string& flag);

// Decodes what it can: a value of the wrong type leaves its field at zero, the others decode.
template <class T>
void decodeInto(const json::Raw& raw, T& place);

std::string shortID(std::string_view id);
std::string orLocal(std::string_view name);
std::string clip(std::string_view text, size_t n);
std::vector<std::string> list(std::string_view text);

struct threadInfo {
  std::string ID, Project, Role, Title, Status, Waits, WaitsTool, WaitsOn, Model, Machine,
      LastReply;
  static constexpr auto JsonFields() {
    using T = threadInfo;
    return json::Fields(json::Field("id", &T::ID), json::Field("project", &T::Project),
                        json::Field("role", &T::Role), json::Field("title", &T::Title),
                        json::Field("status", &T::Status), json::Field("waiting_on", &T::Waits),
                        json::Field("waiting_tool", &T::WaitsTool),
                        json::Field("waiting_detail", &T::WaitsOn), json::Field("model", &T::Model),
                        json::Field("machine", &T::Machine),
                        json::Field("last_reply", &T::LastReply));
  }
};
std::string waitsText(const threadInfo& t);

struct queueItem {
  std::string ID, Project, Title, State, Why, Error;
  int64_t Priority = 0;
  std::string Placement, Thread, StartedOn;
  static constexpr auto JsonFields() {
    using T = queueItem;
    return json::Fields(json::Field("id", &T::ID), json::Field("project", &T::Project),
                        json::Field("title", &T::Title), json::Field("state", &T::State),
                        json::Field("why", &T::Why), json::Field("error", &T::Error),
                        json::Field("priority", &T::Priority),
                        json::Field("placement", &T::Placement), json::Field("thread", &T::Thread),
                        json::Field("started_on", &T::StartedOn));
  }
};

struct machineInfo {
  std::string Name, Target, State, OS;
  int64_t Cores = 0;
  double MemGB = 0, Load1 = 0;
  std::string CPU, Mem;
  int64_t Sessions = 0, Working = 0;
  std::string Budget;
  bool Joined = false;
  std::vector<std::string> Agents;
  static constexpr auto JsonFields() {
    using T = machineInfo;
    return json::Fields(json::Field("name", &T::Name), json::Field("ssh", &T::Target),
                        json::Field("state", &T::State), json::Field("os", &T::OS),
                        json::Field("cores", &T::Cores), json::Field("mem_gb", &T::MemGB),
                        json::Field("load1", &T::Load1), json::Field("cpu", &T::CPU),
                        json::Field("memory", &T::Mem), json::Field("sessions", &T::Sessions),
                        json::Field("working", &T::Working), json::Field("budget", &T::Budget),
                        json::Field("joined_pool", &T::Joined), json::Field("agents", &T::Agents));
  }
};

struct readEntry {
  std::string Kind, Text, Tool;
  bool Failed = false;
  static constexpr auto JsonFields() {
    using T = readEntry;
    return json::Fields(json::Field("kind", &T::Kind), json::Field("text", &T::Text),
                        json::Field("tool", &T::Tool), json::Field("failed", &T::Failed));
  }
};
struct readResult {
  threadInfo Thread;
  int64_t Earlier = 0;
  std::vector<readEntry> Entries;
  static constexpr auto JsonFields() {
    using T = readResult;
    return json::Fields(json::Field("thread", &T::Thread), json::Field("earlier", &T::Earlier),
                        json::Field("entries", &T::Entries));
  }
};
struct sendResult {
  std::string Thread, Name, Problem, Reply, Waits;
  bool Working = false;
  static constexpr auto JsonFields() {
    using T = sendResult;
    return json::Fields(json::Field("thread", &T::Thread), json::Field("name", &T::Name),
                        json::Field("problem", &T::Problem), json::Field("reply", &T::Reply),
                        json::Field("waiting_on", &T::Waits), json::Field("working", &T::Working));
  }
};
struct startResult {
  std::string Thread, Machine, QueueItem, Why;
  static constexpr auto JsonFields() {
    using T = startResult;
    return json::Fields(json::Field("thread", &T::Thread), json::Field("machine", &T::Machine),
                        json::Field("queue_item", &T::QueueItem), json::Field("why", &T::Why));
  }
};
struct queueListResult {
  int64_t Limit = 0;
  std::vector<queueItem> Items;
  static constexpr auto JsonFields() {
    using T = queueListResult;
    return json::Fields(json::Field("limit", &T::Limit), json::Field("items", &T::Items));
  }
};
struct machinesResult {
  int64_t Limit = 0;
  std::vector<machineInfo> Machines;
  static constexpr auto JsonFields() {
    using T = machinesResult;
    return json::Fields(json::Field("limit", &T::Limit), json::Field("machines", &T::Machines));
  }
};

// The printers: the text form of each answer.
std::string printThreads(const std::vector<threadInfo>& threads);
std::string printStart(const startResult& r);
std::string printSend(const sendResult& r, int64_t wait);
std::string printRead(const readResult& r);
std::string printText(const json::Raw& raw);
std::string printQueued(const queueItem& item);
std::string printQueue(const queueListResult& r);
std::string printCancelled(const queueItem& item);
std::string printMachines(const machinesResult& r);

namespace detail {

// Go's decoding keeps going past a value of the wrong type; each field is decoded on its own.
template <class T>
void decodeValue(const json::Value& v, T& place) {
  if constexpr (json::detail::Record<T>) {
    if (!v.is_object()) return;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& f) {
            const json::Value* found = nullptr;
            if (auto it = v.find(std::string(f.key)); it != v.end()) {
              found = &*it;
            } else {
              for (auto it = v.begin(); it != v.end(); ++it)
                if (json::EqualFold(f.key, it.key())) found = &it.value();
            }
            if (found) decodeValue(*found, place.*(f.member));
          };
          (one(f), ...);
        },
        T::JsonFields());
  } else if constexpr (json::detail::IsVector<T>::value) {
    if (v.is_null()) place.clear();
    if (!v.is_array()) return;
    place.clear();
    for (const auto& e : v) decodeValue(e, place.emplace_back());
  } else {
    T got{};
    if (!json::Unmarshal(v.dump(-1, ' ', false, json::Value::error_handler_t::replace), got))
      place = std::move(got);
  }
}

}  // namespace detail

template <class T>
void decodeInto(const json::Raw& raw, T& place) {
  auto v = json::ParseValue(raw.text);
  if (v) detail::decodeValue(*v, place);
}

}  // namespace velna::cmd

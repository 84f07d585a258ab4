// What a machine of the pool is and how loaded it is, and the description of a thread to start.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/json.h"

namespace velna::pool {

// The parameters of a thread's start.
struct ThreadSpec {
  std::string ID;       // empty asks the node to make one
  std::string Session;  // the agent's own session id to continue
  std::string Project;  // the folder used when Dir is empty
  std::string Dir;
  std::string Agent;  // the adapter's name; empty means "claude"
  std::string Model;
  std::string Effort;
  std::string Mode;  // the permission mode as plain text
  std::string Title;
  std::string Prompt;  // the first message, sent once the session runs
  bool Resume = false;
  std::string Role;    // the app's name for the thread's role; unused by the node
  std::string Origin;  // passed on with the first message

  static constexpr auto JsonFields() {
    using T = ThreadSpec;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(
        Field("id", &T::ID), Field("session", &T::Session, OmitEmpty),
        Field("project", &T::Project), Field("dir", &T::Dir), Field("agent", &T::Agent, OmitEmpty),
        Field("model", &T::Model, OmitEmpty), Field("effort", &T::Effort, OmitEmpty),
        Field("mode", &T::Mode, OmitEmpty), Field("title", &T::Title, OmitEmpty),
        Field("prompt", &T::Prompt, OmitEmpty), Field("resume", &T::Resume, OmitEmpty),
        Field("role", &T::Role, OmitEmpty), Field("origin", &T::Origin, OmitEmpty));
  }
};

// One agent program on the machine.
struct Agent {
  std::string Name;
  bool SignedIn = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Agent::Name),
                        json::Field("signed_in", &Agent::SignedIn));
  }
};

// A machine's description.
struct Info {
  std::string Name;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  int64_t Cores = 0;
  uint64_t MemBytes = 0;
  std::vector<pool::Agent> Agents;
  std::map<std::string, std::string> Repos;  // repository origin to local folder
  std::string Version;

  static constexpr auto JsonFields() {
    using I = Info;
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("name", &I::Name), Field("hostname", &I::Hostname, OmitEmpty),
                        Field("os", &I::OS), Field("arch", &I::Arch), Field("cores", &I::Cores),
                        Field("mem_bytes", &I::MemBytes), Field("agents", &I::Agents, OmitEmpty),
                        Field("repos", &I::Repos, OmitEmpty),
                        Field("version", &I::Version, OmitEmpty));
  }
};

// A load level, written as its number; any value but these reads "ok".
enum class Level : int64_t { OK = 0, Warning = 1, Critical = 2 };
std::string_view String(Level l);

// The machine's load.
struct Load {
  base::Time At{};
  double Load1 = 0;
  double Load5 = 0;
  uint64_t MemUsed = 0;
  Level CPU = Level::OK;
  Level Mem = Level::OK;
  int64_t Sessions = 0;  // threads with a session
  int64_t Working = 0;   // threads working or asking

  static constexpr auto JsonFields() {
    using L = Load;
    using json::Field;
    return json::Fields(Field("at", &L::At), Field("load1", &L::Load1), Field("load5", &L::Load5),
                        Field("mem_used", &L::MemUsed), Field("cpu", &L::CPU),
                        Field("mem", &L::Mem), Field("sessions", &L::Sessions),
                        Field("working", &L::Working));
  }
};

}  // namespace velna::pool

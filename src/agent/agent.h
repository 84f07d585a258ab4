// The contract of an agent program (Adapter), its per-session translator (Codec), the records
// that pass through them, the registry of adapters by name, and a served session's socket path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "model/event.h"
#include "model/kept.h"

namespace velna::agent {

using base::Error;
using base::Result;

// An input the running agent cannot take: a setting it only reads when it starts.
inline constexpr base::ErrorKind ErrLive{"the agent can't do that while it runs"};

// The model aliases that only Claude Code understands, with their display labels. The other
// adapters compare a model with them exactly, so as never to hand one to their agent.
struct ModelAlias {
  std::string_view Name, Label;
};
inline constexpr std::array<ModelAlias, 4> ClaudeModelAliases = {
    {{"opus", "Opus"}, {"sonnet", "Sonnet"}, {"haiku", "Haiku"}, {"fable", "Fable"}}};
constexpr bool IsClaudeAlias(std::string_view model) {
  for (const auto& a : ClaudeModelAliases)
    if (a.Name == model) return true;
  return false;
}

// The tool endpoint handed to an agent. File is where Config is written for an agent that reads
// it from a file, keeping the token off its command line; whoever starts the agent's process
// sets it for that process alone, so it is never encoded.
struct MCP {
  std::string Name, URL, Token, Config;
  std::string File;
  static constexpr auto JsonFields() {
    using T = MCP;
    return json::Fields(json::Field("name", &T::Name), json::Field("url", &T::URL),
                        json::Field("token", &T::Token, json::OmitEmpty),
                        json::Field("config", &T::Config, json::OmitEmpty));
  }
};

// The MCP configuration file that MCP.Config holds: servers by name, each with its URL and the
// headers to send (the node's names one server, its token in "Authorization").
struct MCPServer {
  std::string URL;
  json::Nilable<std::map<std::string, std::string>> Headers;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("url", &MCPServer::URL),
                        json::Field("headers", &MCPServer::Headers));
  }
};
struct MCPConfig {
  json::Nilable<std::map<std::string, MCPServer>> MCPServers;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("mcpServers", &MCPConfig::MCPServers));
  }
};

// The settings of one agent session; also the content of an agent host's spec file.
struct Spec {
  std::string ID, Session, Dir, Model, Effort;
  model::Mode Mode;
  bool Resume = false;
  std::string Instructions;
  std::shared_ptr<const agent::MCP> MCP;
  std::vector<std::string> Allowed;
  std::vector<std::string> Command;
  // The thread's agent as the node was asked for it ("fake" stays "fake"); only the node reads
  // it back, from the spec file of a session whose host has gone.
  std::string Agent;
  static constexpr auto JsonFields() {
    using T = Spec;
    return json::Fields(
        json::Field("id", &T::ID), json::Field("session", &T::Session, json::OmitEmpty),
        json::Field("dir", &T::Dir), json::Field("model", &T::Model, json::OmitEmpty),
        json::Field("effort", &T::Effort, json::OmitEmpty),
        json::Field("mode", &T::Mode, json::OmitEmpty),
        json::Field("resume", &T::Resume, json::OmitEmpty),
        json::Field("instructions", &T::Instructions, json::OmitEmpty),
        json::Field("mcp", &T::MCP, json::OmitEmpty),
        json::Field("allowed", &T::Allowed, json::OmitEmpty),
        json::Field("command", &T::Command, json::OmitEmpty),
        json::Field("agent", &T::Agent, json::OmitEmpty));
  }
};

// One input to a running session: "send", "answer", "interrupt", "mode", "model" or "effort".
struct Input {
  std::string Kind, ID, Text;
  std::vector<std::string> Pictures;
  std::string Origin, Ask, How, Note;
  std::map<std::string, std::string> Answers;
  std::string By, Value;
  static constexpr auto JsonFields() {
    using T = Input;
    return json::Fields(json::Field("kind", &T::Kind), json::Field("id", &T::ID, json::OmitEmpty),
                        json::Field("text", &T::Text, json::OmitEmpty),
                        json::Field("pictures", &T::Pictures, json::OmitEmpty),
                        json::Field("origin", &T::Origin, json::OmitEmpty),
                        json::Field("ask", &T::Ask, json::OmitEmpty),
                        json::Field("how", &T::How, json::OmitEmpty),
                        json::Field("note", &T::Note, json::OmitEmpty),
                        json::Field("answers", &T::Answers, json::OmitEmpty),
                        json::Field("by", &T::By, json::OmitEmpty),
                        json::Field("value", &T::Value, json::OmitEmpty));
  }
};

// One numbered event of a session.
struct Rec {
  int64_t Seq = 0;
  model::Event Event;
  // The event packed, when it is a delta: made once with the record, so that whoever keeps the
  // record for long (the host, the thread's log) keeps the one small block.
  model::Packed Small;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("seq", &Rec::Seq), json::Field("event", &Rec::Event));
  }
};
// Records are shared by whoever keeps them: the host and its subscribers.
using RecPtr = std::shared_ptr<const Rec>;
// Records that follow each other, handed over in one call.
using RecSpan = std::span<const RecPtr>;

// A record as a long log keeps it: whole, or as its number and packed event.
class KeptRec {
 public:
  explicit KeptRec(RecPtr r)
      : seq_(r->Seq), rep_(r->Small ? model::PackedOr<Rec>(r->Small) : model::PackedOr<Rec>(r)) {}
  int64_t seq() const { return seq_; }
  std::string_view kind() const {
    if (const auto* r = rep_.whole()) return (*r)->Event.Kind;
    return rep_.kind();
  }
  // The record; a packed one is made again.
  RecPtr rec() const {
    if (const auto* r = rep_.whole()) return *r;
    return std::make_shared<const Rec>(
        Rec{.Seq = seq_, .Event = rep_.event(), .Small = rep_.small()});
  }
  // The whole record, or null for a packed one.
  const RecPtr* whole() const { return rep_.whole(); }
  // A packed one made again in a record whose event holds no field but a packed one's texts,
  // which takes its packed event over: this one is left empty.
  void moveInto(Rec& r) {
    r.Seq = seq_;
    rep_.textsInto(r.Event);
    r.Small = rep_.takeSmall();
  }

 private:
  int64_t seq_;
  model::PackedOr<Rec> rep_;
};
// The records, packed ones made again.
inline std::vector<RecPtr> Recs(const std::vector<KeptRec>& kept) {
  std::vector<RecPtr> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(k.rec());
  return out;
}

// Kept records made again to be handed over a run at a time. The packed ones are made in a block
// of records that serves a later run once nobody holds any of it: a long replay allocates
// nothing per record and holds no more than a run of them made.
class RunMaker {
 public:
  static constexpr size_t kRun = 256;
  RunMaker() = default;
  RunMaker(const RunMaker&) = delete;
  RunMaker& operator=(const RunMaker&) = delete;
  ~RunMaker();
  // The records of the first kRun of kept (all, when fewer), valid until the next call; the
  // packed ones among them are taken over and left empty.
  RecSpan Make(std::span<KeptRec> kept);

  struct Block;

 private:
  std::vector<RecPtr> run_;
};

// One page of past events; Start is where the next older page begins, 0 when there is none.
struct Page {
  std::vector<model::Event> Events;
  int64_t Start = 0;
};

// One file of a session that moves between machines.
struct File {
  std::string Root, Path;
  json::Bytes Data;
  static constexpr auto JsonFields() {
    using T = File;
    return json::Fields(json::Field("root", &T::Root), json::Field("path", &T::Path),
                        json::Field("data", &T::Data));
  }
};

struct Availability {
  bool Installed = false, SignedIn = false;
  std::string Version, Why;
  static constexpr auto JsonFields() {
    using T = Availability;
    return json::Fields(json::Field("installed", &T::Installed),
                        json::Field("signed_in", &T::SignedIn),
                        json::Field("version", &T::Version, json::OmitEmpty),
                        json::Field("why", &T::Why, json::OmitEmpty));
  }
};

struct Caps {
  bool Stream = false, Steer = false, LiveMode = false, LiveModel = false;
  json::Nilable<std::vector<model::Mode>> Modes;
  bool TUIJoin = false;
  static constexpr auto JsonFields() {
    using T = Caps;
    return json::Fields(json::Field("stream", &T::Stream), json::Field("steer", &T::Steer),
                        json::Field("live_mode", &T::LiveMode),
                        json::Field("live_model", &T::LiveModel), json::Field("modes", &T::Modes),
                        json::Field("tui_join", &T::TUIJoin));
  }
};

// A program to run: its argument list (program first) and environment (none: inherit).
struct CommandLine {
  std::vector<std::string> Args;
  std::optional<std::vector<std::string>> Env;
};

// The agent's own terminal UI, and whether it joins the running session.
struct TUICommand {
  std::vector<std::string> Args;
  std::optional<std::vector<std::string>> Env;
  bool Joins = false;
};

// What Encode gives: lines for the agent and events to report at once.
struct Encoded {
  std::vector<std::string> Lines;
  std::vector<model::Event> Events;
};

// What Parse gives: the events a line means and lines to write back at once.
struct Parsed {
  std::vector<model::Event> Events;
  std::vector<std::string> Lines;
};

// The per-session translator. Lines carry no line ending. Only ever called under its host's
// codec lock, so it keeps no locks of its own.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual Result<Encoded> Encode(const agent::Input& in) = 0;
  virtual std::vector<std::string> Open() = 0;
  virtual Parsed Parse(std::string_view line) = 0;
  // Parse, into a result that a reader keeps for every line, whose lists a codec may reuse.
  virtual void ParseInto(std::string_view line, Parsed& out) { out = Parse(line); }
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual agent::Caps Caps() const = 0;
  virtual Availability Check(const base::Context& ctx) = 0;
  virtual std::unique_ptr<agent::Codec> Codec(const Spec& spec) = 0;
  virtual Result<CommandLine> Command(const Spec& spec) = 0;
  virtual Result<Page> History(const Spec& spec, int64_t before, int turns) = 0;
  virtual std::string Name() const = 0;
  virtual Result<TUICommand> TUI(const Spec& spec, const std::string& socket) = 0;
};

// Optional contracts, tested for with dynamic_cast.
class Server {
 public:
  virtual ~Server() = default;
  virtual Result<CommandLine> Serve(const Spec& spec, const std::string& socket) = 0;
};
class Resumer {
 public:
  virtual ~Resumer() = default;
  virtual bool Resumable(const Spec& spec) = 0;
};
class Mover {
 public:
  virtual ~Mover() = default;
  virtual Result<std::vector<File>> Files(const Spec& spec) = 0;
  virtual Error Place(const Spec& spec, const std::vector<File>& files) = 0;
};

// The registry: one per process. The empty name means "claude".
void Register(std::shared_ptr<Adapter> adapter);
std::shared_ptr<Adapter> Get(std::string_view name);  // null when none is registered
std::vector<std::string> Names();                     // sorted

// An agent's program: the name found on PATH, else the first of /opt/homebrew/bin,
// /usr/local/bin and ~/.local/bin that holds it and is not a folder; empty when none does.
std::string FindProgram(const std::string& name);
// An agent's own folder: the variable's value when set and not empty, else ~/<dotDir>.
std::string HomeFolder(const char* variable, std::string_view dotDir);
// This process's environment ("NAME=value" entries) less those whose name drop accepts.
std::vector<std::string> EnvironWithout(const std::function<bool(std::string_view name)>& drop);

// The socket of a served session: ~/.velna/agents/c-<FNV-1a 64 of the id, 16 hex digits>.sock.
std::string SocketPath(std::string_view threadID);

}  // namespace velna::agent

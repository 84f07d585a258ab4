#include "node/node.h"

#include <unistd.h>

#include <filesystem>

#include "agent/agent.h"
#include "base/strings.h"
#include "base/tunable.h"
#include "claude/adapter.h"
#include "jsonrpc/message.h"
#include "node/session.h"
#include "node/threads.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/process.h"

namespace velna::node {

namespace {
base::Tunable<base::Duration> agentsKept{kAgentsKept}, reposKept{kReposKept};
}  // namespace

void SetKeptForTest(base::Duration agents, base::Duration repos) {
  agentsKept.Set(agents);
  reposKept.Set(repos);
}

std::shared_ptr<Node> Node::New(std::string name) {
  if (name.empty()) name = sys::Hostname();
  return std::make_shared<Node>(std::move(name));
}

Node::Node(std::string name) : name(std::move(name)) {
  fakeAgent = []() -> std::vector<std::string> {
    auto exe = sys::Executable();
    if (!exe) return {};
    return {*exe, "agent", "fake"};
  };
}

Node::~Node() {
  // The adoption task may hold the node's last reference: it then ends on its own.
  if (adoption.joinable() && adoption.get_id() == std::this_thread::get_id()) adoption.detach();
}

void Node::Close() {
  stopAll();
  closeTerminals();
  tcClientClose();
}

namespace {
// Whether something made at the time at is less than kept old at the time now.
bool within(std::chrono::steady_clock::time_point at, base::Duration kept,
            std::chrono::steady_clock::time_point now) {
  return at != std::chrono::steady_clock::time_point::min() && now - at < kept;
}
}  // namespace

Node::facts Node::factsNow() {
  facts f;
  f.hostname = sys::Hostname();
  f.cpus = sys::NumCPU();
  std::tie(f.exe, f.exeMod) = exeIdentity();
  f.workspace = workspacePath();
  if (auto home = sys::HomeDir()) f.home = *home;
  f.codeDir = codeDir();
  f.pid = getpid();
  return f;
}

node::Info Node::Info() { return infoOf(factsNow()); }

node::Info Node::infoOf(const facts& f) {
  node::Info in;
  pool::Info& m = in.Machine;
  m.Name = name;
  m.Hostname = f.hostname;
  m.OS = "linux";
  m.Arch = "amd64";
  m.Cores = f.cpus;
  m.MemBytes = memBytes();
  m.Agents = Agents();
  m.Repos = Repos();
  m.Version = std::string(ProgramVersion);
  in.Home = f.home;
  in.CodeDir = f.codeDir;
  in.PID = f.pid;
  in.Exe = f.exe;
  in.ExeMod = f.exeMod;
  in.TC = tcInfo();
  in.Workspace = f.workspace;
  in.StateDir = agentDir();
  return in;
}

namespace {
// The kept answer as this thread last found it: a hold on it, so that its stamps can be read
// without the lock while its address is still the one kept, and its text in a copy of the
// thread's own. Each reply holds the text until it is written; with one copy for every thread,
// callers on all cores would take turns at its one count of holders.
struct seenAnswer {
  std::shared_ptr<const void> of;
  std::shared_ptr<const std::string> text;
};
thread_local seenAnswer seenInfo;
}  // namespace

// The values an answer shows are read at the time of each call; what it is made of besides, the
// lists kept and the encoding, is kept for as long as none of it has changed. What it shows is
// read after its stamps: a change meanwhile makes the next call make it again, so an answer is
// never kept under a newer stamp than its own.
std::shared_ptr<const std::string> Node::infoJSON() {
  auto now = std::chrono::steady_clock::now();
  uint64_t changes = shown.load(std::memory_order_acquire);
  facts f = factsNow();
  auto stands = [&](const keptAnswer& k) {
    return k.shown == changes && k.read == f && listsFresh(now);
  };
  if (const keptAnswer* k = infoNow.load(std::memory_order_acquire);
      k && k == seenInfo.of.get() && stands(*k))
    return seenInfo.text;
  std::shared_ptr<const keptAnswer> k;
  {
    std::lock_guard lock(cacheMu);
    k = info;
  }
  if (!k || !stands(*k)) {
    auto made = std::make_shared<keptAnswer>();
    made->shown = changes;
    made->read = f;
    if (json::AppendJSON(made->json, infoOf(f))) return nullptr;
    k = std::move(made);
    std::lock_guard lock(cacheMu);
    info = k;
    infoNow.store(k.get(), std::memory_order_release);
  }
  seenInfo = {k, std::make_shared<const std::string>(k->json)};
  return seenInfo.text;
}

std::shared_ptr<const std::string> Node::loadJSON() {
  auto text = std::make_shared<std::string>();
  if (json::AppendJSON(*text, Load())) return nullptr;
  return text;
}

std::pair<uint64_t, uint64_t> Node::memory() {
  auto mem = sys::ReadMemInfo();
  if (!mem || mem->Available > mem->Total) return {0, 0};
  return {mem->Total, mem->Total - mem->Available};
}

uint64_t Node::memBytes() {
  {
    std::lock_guard lock(cacheMu);
    if (memTotal) return memTotal;
  }
  // A failed reading stays 0 and is tried again next time; a good one holds for the node's life.
  uint64_t total = memory().first;
  std::lock_guard lock(cacheMu);
  if (!memTotal) memTotal = total;
  return memTotal;
}

// Each call reads the machine as it is then; only the thread counts come from the listing kept.
pool::Load Node::Load() {
  pool::Load l;
  l.At = base::Now();
  if (auto avg = sys::ReadLoadAvg()) {
    l.Load1 = avg->Load1;
    l.Load5 = avg->Load5;
  }
  auto [total, used] = memory();
  l.MemUsed = used;
  double cpu = l.Load1 / sys::NumCPU();
  l.CPU = cpu > 2 ? pool::Level::Critical : cpu > 1 ? pool::Level::Warning : pool::Level::OK;
  if (total > 0) {
    double mem = static_cast<double>(used) / static_cast<double>(total);
    l.Mem = mem > 0.92 ? pool::Level::Critical : mem > 0.8 ? pool::Level::Warning : pool::Level::OK;
  }
  auto counts = listing();
  l.Sessions = counts->sessions;
  l.Working = counts->working;
  return l;
}

std::vector<pool::Agent> Node::Agents() {
  {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(cacheMu);
    if (within(agentsAt.load(), agentsKept(), now)) return agents;
  }
  std::vector<pool::Agent> list;
  if (!claude::Binary().empty()) list.push_back({"claude", claudeSignedIn()});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kAgentChecks);
  for (const auto& name : agent::Names()) {
    if (name == "claude") continue;
    auto a = agent::Get(name);
    if (!a) continue;
    auto avail = a->Check(ctx);
    if (avail.Installed) list.push_back({name, avail.SignedIn});
  }
  cancel();
  std::lock_guard lock(cacheMu);
  agents = list;
  agentsAt = std::chrono::steady_clock::now();
  ++shown;
  return list;
}

bool Node::claudeSignedIn() {
  if (!sys::Getenv("ANTHROPIC_API_KEY").empty() || !sys::Getenv("CLAUDE_CODE_OAUTH_TOKEN").empty())
    return true;
  if (std::string bin = claude::Binary(); !bin.empty()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kSignInCheck);
    // A group of its own, so a hung check is killed with whatever it started.
    sys::Output out = sys::Run(
        ctx, sys::Cmd{.Args = {bin, "auth", "status"}, .Env = claude::Env(), .NewGroup = true});
    cancel();
    if (out.runErr.ok() || !out.out.empty()) {
      std::string text;
      for (char c : out.out)
        if (c != ' ') text += c;
      if (base::Contains(text, "\"loggedIn\":true")) return true;
      if (base::Contains(text, "\"loggedIn\":false")) return false;
    }
  }
  if (sys::Exists(sys::Join({claude::ConfigDir(), ".credentials.json"}))) return true;
  auto home = sys::HomeDir();
  if (!home) return false;
  auto text = sys::ReadFile(sys::Join({*home, ".claude.json"}));
  return text && base::Contains(*text, "\"oauthAccount\"");
}

std::map<std::string, std::string> Node::Repos() {
  {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(cacheMu);
    if (within(reposAt.load(), reposKept(), now)) return repos;
  }
  std::map<std::string, std::string> found;
  std::string code = codeDir();
  if (auto names = sys::ReadDir(code)) {
    for (const auto& entry : *names) {
      std::string dir = sys::Join({code, entry});
      std::error_code ec;
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) continue;
      std::string origin = originOf(dir);
      if (!origin.empty()) found.emplace(origin, dir);  // the first folder by name wins
    }
  }
  std::lock_guard lock(cacheMu);
  repos = found;
  reposAt = std::chrono::steady_clock::now();
  ++shown;
  return found;
}

bool Node::listsFresh() { return listsFresh(std::chrono::steady_clock::now()); }

bool Node::listsFresh(monoTime now) const {
  return within(agentsAt.load(std::memory_order_acquire), agentsKept(), now) &&
         within(reposAt.load(std::memory_order_acquire), reposKept(), now);
}

void Node::forgetRepos() {
  std::lock_guard lock(cacheMu);
  reposAt = kNever;
  ++shown;
}

void Node::setApp(std::shared_ptr<ConnSession> s) {
  std::lock_guard lock(mu);
  app = std::move(s);
}

std::shared_ptr<ConnSession> Node::appSession() {
  std::lock_guard lock(mu);
  return app;
}

namespace {
// The params of "app.call".
struct appCall {
  std::string Method;
  json::Raw Params;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("method", &appCall::Method),
                        json::Field("params", &appCall::Params));
  }
};
}  // namespace

base::Result<json::Raw> Node::forwardApp(const base::Context& ctx,
                                         const std::shared_ptr<ConnSession>& to,
                                         const std::string& method, const json::Raw& params) {
  auto text = json::Marshal(appCall{method, params});
  if (!text) return std::unexpected(text.error());
  auto r = to->Call(ctx, "app.call", json::Raw{std::move(*text)});
  // The app's own error answers pass on; anything else is its connection's end, which the caller
  // hears as that rather than as the bare "EOF" of the stream.
  if (!r && !base::As<jsonrpc::Error>(r.error()) && !ctx.Canceled())
    return std::unexpected(
        base::Wrapf(r.error(), "the Velna app's connection ended before it answered"));
  return r;
}

void Node::notifyApp(const std::shared_ptr<ConnSession>& to, const std::string& method,
                     const json::Raw& params) {
  jsonrpc::Message m;
  m.JSONRPC = "2.0";
  m.Method = "app.call";
  auto text = json::Marshal(appCall{method, params});
  if (!text) return;
  m.Params = json::Raw{std::move(*text)};
  auto line = std::make_shared<std::string>();
  if (json::AppendJSON(*line, m)) return;
  *line += '\n';
  to->notifyLine(std::move(line));
}

std::string NormalizeOrigin(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://", "git+ssh://"})
    if (s.starts_with(scheme)) s.remove_prefix(scheme.size());
  size_t sep = s.find_first_of(":/");
  if (sep == std::string_view::npos) sep = s.size();
  if (size_t at = s.find('@'); at != std::string_view::npos && at < sep) s.remove_prefix(at + 1);
  std::string out(s);
  if (size_t colon = out.find(':');
      colon != std::string::npos && out.substr(0, colon).find('/') == std::string::npos) {
    std::string_view rest = std::string_view(out).substr(colon + 1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && digits < rest.size() && rest[digits] == '/') rest.remove_prefix(digits + 1);
    out = out.substr(0, colon) + "/" + std::string(rest);
  }
  if (out.ends_with('/')) out.pop_back();
  if (out.ends_with(".git")) out.resize(out.size() - 4);
  return out;
}

std::string originOf(const std::string& folder) {
  auto fd = sys::OpenRead(sys::Join({folder, ".git", "config"}));
  if (!fd) return "";
  sys::LineReader lines(fd->get(), 4096, 64 * 1024);
  bool inOrigin = false;
  for (;;) {
    auto line = lines.Next();
    if (!line) return "";  // the end, or a line too long to be a configuration's
    std::string_view l = base::TrimSpace(*line);
    if (l.starts_with('[')) {
      inOrigin = l == "[remote \"origin\"]";
      continue;
    }
    if (!inOrigin) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos || base::TrimSpace(l.substr(0, eq)) != "url") continue;
    return NormalizeOrigin(base::TrimSpace(l.substr(eq + 1)));
  }
}

std::string codeDir() {
  if (auto dir = sys::Getenv("VELNA_CODE_DIR"); !dir.empty()) return dir;
  auto home = sys::HomeDir();
  return sys::Join({home ? *home : "", "code"});
}

}  // namespace velna::node

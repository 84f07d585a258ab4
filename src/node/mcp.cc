#include "node/mcp.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tunable.h"
#include "json/json.h"
#include "node/session.h"
#include "node/threads.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/tcp.h"

namespace velna::node {

namespace {

base::Tunable<base::Duration> hostWait{kToolHostWait}, forwardLimit{kForwardLimit};
std::mutex dirForTestMu;
std::string dirForTest;

// Guards only the node's pointer to its endpoint: taken alone, never with another lock held
// across it, since a thread's lock may be held by the caller.
std::mutex endpointMu;

std::shared_ptr<mcpEndpoint> endpointOf(Node& n, bool make) {
  std::lock_guard lock(endpointMu);
  if (!n.mcp && make) n.mcp = std::make_shared<mcpEndpoint>();
  return n.mcp;
}

constexpr std::string_view kNotConnected =
    "Velna isn't connected to this machine now: its tools come back when it is";

// What the endpoint reads of a request body.
struct rpcHead {
  json::Raw ID;
  std::string Method;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &rpcHead::ID), json::Field("method", &rpcHead::Method));
  }
};

rpcHead readHead(std::string_view body) {
  rpcHead h;
  if (json::Unmarshal(body, h)) return {};
  return h;
}

struct cfgHeaders {
  std::string Authorization;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("Authorization", &cfgHeaders::Authorization));
  }
};
struct cfgServer {
  cfgHeaders Headers;
  std::string Type, URL;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("headers", &cfgServer::Headers),
                        json::Field("type", &cfgServer::Type), json::Field("url", &cfgServer::URL));
  }
};
struct cfgServers {
  cfgServer Velna;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("velna", &cfgServers::Velna));
  }
};
struct cfgConfig {
  cfgServers Servers;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("mcpServers", &cfgConfig::Servers));
  }
};

struct rpcError {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &rpcError::Code),
                        json::Field("message", &rpcError::Message));
  }
};
struct rpcErrorAnswer {
  rpcError Error;
  json::Raw ID;
  std::string JSONRPC = "2.0";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("error", &rpcErrorAnswer::Error),
                        json::Field("id", &rpcErrorAnswer::ID),
                        json::Field("jsonrpc", &rpcErrorAnswer::JSONRPC));
  }
};

std::string newToken(const mcpEndpoint& ep, const std::string& thread) {
  return ep.key ? mcpkeep::Token(*ep.key, thread) : base::Hex(base::RandomBytes(24));
}

bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Under the endpoint's lock: wakes every waiter for a tool host.
void wakeLocked(mcpEndpoint& ep) {
  auto old = std::exchange(ep.wake, std::make_shared<base::Signal>());
  if (old) old->Set();
}

void mcpError(mcpkeep::Response& w, std::string_view body, std::string_view message) {
  rpcHead h = readHead(body);
  if (h.ID.empty() || h.ID.text == "null") {
    w.WriteHeader(202);
    return;
  }
  rpcErrorAnswer answer;
  answer.Error = {.Code = -32000, .Message = std::string(message)};
  answer.ID = std::move(h.ID);
  auto text = json::Marshal(answer);
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (text) {
    (void)w.Write(*text);
    (void)w.Write("\n");
  }
}

// An "initialize" answer that tells the agent it may hear of tool-list changes.
std::string withListChanged(const std::string& answer) {
  auto v = json::ParseValue(answer);
  if (!v || !v->is_object()) return answer;
  auto result = v->find("result");
  if (result == v->end() || !result->is_object()) return answer;
  auto& caps = (*result)["capabilities"];
  if (!caps.is_object()) caps = json::Value::object();
  auto& tools = caps["tools"];
  if (!tools.is_object()) tools = json::Value::object();
  tools["listChanged"] = true;
  auto text = json::Marshal(*v);
  return text ? *text : answer;
}

void keep(mcpEndpoint& ep, const std::string& thread, const std::string& method,
          const std::string& answer) {
  if (!json::Valid(answer)) return;
  std::lock_guard lock(ep.mu);
  ep.last[thread][method] = answer;
}

std::optional<std::string> lastAnswer(mcpEndpoint& ep, const std::string& thread,
                                      const std::string& method, const json::Raw& id) {
  std::string kept;
  {
    std::lock_guard lock(ep.mu);
    auto t = ep.last.find(thread);
    if (t == ep.last.end()) return std::nullopt;
    auto m = t->second.find(method);
    if (m == t->second.end()) return std::nullopt;
    kept = m->second;
  }
  if (id.empty()) return std::nullopt;
  std::map<std::string, json::Raw> fields;
  if (json::Unmarshal(kept, fields)) return std::nullopt;
  fields["id"] = id;
  auto text = json::Marshal(fields);
  if (!text) return std::nullopt;
  return *text;
}

bool usable(const std::shared_ptr<ToolHost>& h) {
  if (!h) return false;
  auto* s = dynamic_cast<ConnSession*>(h.get());
  return !s || !s->ended().IsSet();
}

// The tool host for one request: the thread's, else the app's, waiting for one a while.
std::shared_ptr<ToolHost> mcpHost(Node& n, mcpEndpoint& ep, const base::Context& ctx,
                                  const std::string& thread) {
  auto deadline = std::chrono::steady_clock::now() + hostWait();
  for (;;) {
    std::shared_ptr<ToolHost> h;
    std::shared_ptr<base::Signal> wake;
    {
      std::lock_guard lock(ep.mu);
      if (auto it = ep.hosts.find(thread); it != ep.hosts.end()) h = it->second;
      wake = ep.wake;
    }
    if (usable(h)) return h;
    // The node's lock only after the endpoint's was let go.
    if (auto app = n.appSession(); app && !app->ended().IsSet()) return app;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return nullptr;
    if (base::WaitAny({wake.get(), &ctx.Done()}, left) != 0) return nullptr;
  }
}

// Whether an Origin names a page of this machine's loopback: http or https, 127.0.0.1,
// localhost or [::1], with any port.
bool loopbackOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() <= scheme.size() ||
        !base::EqualFoldASCII(origin.substr(0, scheme.size()), scheme))
      continue;
    std::string_view host = origin.substr(scheme.size());
    size_t end = host.starts_with('[') ? host.find(']') : host.find(':');
    if (end != std::string_view::npos && host[end] == ']') ++end;
    std::string_view port = end == std::string_view::npos ? "" : host.substr(end);
    host = host.substr(0, end);
    if (!port.empty() && (port.size() < 2 || port[0] != ':' ||
                          port.find_first_not_of("0123456789", 1) != std::string_view::npos))
      return false;
    return host == "127.0.0.1" || host == "[::1]" || base::EqualFoldASCII(host, "localhost");
  }
  return false;
}

size_t fieldsNamed(const mcpkeep::Header& h, std::string_view name) {
  return std::count_if(h.All().begin(), h.All().end(),
                       [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// An answer after which the connection ends, its body unread: what a stranger sent is not
// waited for.
void refuse(mcpkeep::Response& w, std::string_view text, int status) {
  w.CloseConnection();
  mcpkeep::HttpError(w, text, status);
}

void serveMCP(Node& n, mcpEndpoint& ep, mcpkeep::Response& w, mcpkeep::Request& r) {
  w.Headers().Set("X-Velna-Mcp", "1");
  if (auto challenge = r.Headers.Get(mcpkeep::kChallengeHeader);
      !challenge.empty() && challenge.size() <= 64) {
    // The keeper of a node of this key asks who holds a port it wants.
    std::optional<std::string> key;
    {
      std::lock_guard lock(ep.mu);
      key = ep.key;
    }
    if (key) w.Headers().Set(std::string(mcpkeep::kProofHeader), mcpkeep::Proof(*key, challenge));
  }
  // A page that a browser was made to send here (by a name rebound to this address, say) names
  // another host, or its own origin.
  if (fieldsNamed(r.Headers, "Host") != 1 ||
      r.Headers.Get("Host") != fmt::format("127.0.0.1:{}", r.LocalPort))
    return refuse(w, fmt::format("wrong Host: this endpoint is 127.0.0.1:{}", r.LocalPort), 400);
  if (fieldsNamed(r.Headers, "Origin") > 0 &&
      (fieldsNamed(r.Headers, "Origin") > 1 || !loopbackOrigin(r.Headers.Get("Origin"))))
    return refuse(w, "forbidden origin", 403);
  if (r.Method != "POST" && !mcpkeep::WantsStream(r)) {
    w.Headers().Set("Allow", "GET, POST");
    mcpkeep::HttpError(w, "POST, or GET for the listen stream", 405);
    return;
  }
  if (fieldsNamed(r.Headers, "Authorization") > 1)
    return refuse(w, "more than one Authorization header", 400);
  const std::string thread = r.Path.substr(5);
  // An id no thread can have opens nothing, whatever token comes with it.
  if (checkThreadID(thread)) return refuse(w, "unknown session", 401);
  std::string presented = r.Headers.Get("Authorization");
  if (presented.size() > 6 && presented.starts_with("Bearer ")) presented.erase(0, 7);

  std::string expected;
  bool stored = false;
  {
    std::lock_guard lock(ep.mu);
    if (auto it = ep.tokens.find(thread); it != ep.tokens.end()) {
      expected = it->second;
      stored = true;
    } else if (ep.key) {
      expected = mcpkeep::Token(*ep.key, thread);
    }
  }
  // A token opens its thread's tools only while the node holds the thread and it was not
  // stopped: one of an earlier node's agents once its adoption is done.
  if (expected.empty() || !sameToken(presented, expected) || !n.toolsOpen(thread))
    return refuse(w, "unknown session", 401);
  if (!stored) {
    // Only a token that was shown to be known is kept, so strangers cannot fill the table.
    std::lock_guard lock(ep.mu);
    ep.tokens.try_emplace(thread, expected);
  }

  if (r.Method == "GET") return ep.streams.Serve(w, r, thread);

  auto body = r.ReadBody(kMaxMCPBody);
  if (!body) {
    mcpkeep::HttpError(w, body.error().Text(), 400);
    return;
  }
  // Only one JSON text goes on the tool host's line-framed stream: anything else would break it.
  json::Raw raw;
  if (auto e = json::Unmarshal(*body, raw)) {
    mcpError(w, *body, "Velna couldn't answer: " + e.Text());
    return;
  }
  rpcHead head = readHead(*body);

  auto [ctx, cancel] = base::WithTimeout(r.Ctx, forwardLimit());
  base::Error failed;
  bool found = false;
  for (int try_ = 0; try_ < 3; ++try_) {
    auto h = mcpHost(n, ep, ctx, thread);
    if (!h) break;
    found = true;
    auto reply = h->Forward(ctx, thread, raw);
    if (reply) {
      cancel();
      int status = reply->Status == 0 ? 200 : static_cast<int>(reply->Status);
      std::string answer = std::move(reply->Body.text);
      if (status == 200 && (head.Method == "initialize" || head.Method == "tools/list")) {
        if (head.Method == "initialize") answer = withListChanged(answer);
        keep(ep, thread, head.Method, answer);
      }
      if (!answer.empty()) w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(answer);
      return;
    }
    failed = reply.error();
    // Tried again only when the host's connection went away meanwhile.
    auto* s = dynamic_cast<ConnSession*>(h.get());
    if (!s || !s->ended().IsSet()) break;
  }
  cancel();
  if (!found) {
    if (auto kept = lastAnswer(ep, thread, head.Method, head.ID)) {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(*kept);
      return;
    }
    mcpError(w, *body, kNotConnected);
    return;
  }
  mcpError(w, *body, "Velna couldn't answer: " + failed.Text());
}

std::string keeperDir(Node& n) {
  {
    std::lock_guard lock(dirForTestMu);
    if (!dirForTest.empty()) return dirForTest;
  }
  if (!n.tcInfo()) return "";
  std::string agents = agentDir();
  return agents.empty() ? "" : sys::DirName(agents);
}

// Serves the listener, unless the endpoint was handed off meanwhile; the main one's port is the
// one configurations name.
base::Error serveOn(Node& n, mcpEndpoint& ep, sys::Fd ln, bool main) {
  const int port = sys::LocalPort(ln.get());
  mcpEndpoint* e = &ep;
  try {
    auto srv = std::make_unique<mcpkeep::Server>(
        [&n, e](mcpkeep::Response& w, mcpkeep::Request& r) {
          if (!r.Path.starts_with("/mcp/")) {
            mcpkeep::HttpError(w, "404 page not found", 404);
            return;
          }
          serveMCP(n, *e, w, r);
        },
        kReadTimeout);
    std::lock_guard lock(ep.mu);
    if (ep.closed) return {};
    srv->Serve(std::move(ln));
    if (main) ep.port = port;
    ep.srvs.push_back(std::move(srv));
    ep.served.insert(port);
    ep.wanted.erase(port);
  } catch (const std::system_error& err) {
    return base::Errorf("can't serve port {}: {}", port, err.what());
  }
  return {};
}

// Binds the ports that adopted agents were handed, each as soon as it is free, until the
// endpoint closes; one that another node's endpoint holds is given up, since that node keeps
// it.
void claim(Node& n, mcpEndpoint& ep) {
  std::unique_lock lock(ep.mu);
  for (;;) {
    std::vector<int> ports;
    ep.claimed.wait(lock, [&] {
      ports.clear();
      for (const auto& [port, ask] : ep.wanted) ports.push_back(port);
      return ep.closed || !ports.empty();
    });
    if (ep.closed) return;
    const std::string key = ep.key.value_or("");
    lock.unlock();
    for (int port : ports) {
      if (auto ln = mcpkeep::Listen(port)) {
        if (auto err = serveOn(n, ep, std::move(*ln), false)) {
          std::lock_guard l(ep.mu);
          ep.wanted.erase(port);
          base::Logf("mcp: {}", err);
        }
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard l(ep.mu);
        auto it = ep.wanted.find(port);
        if (it == ep.wanted.end() || now < it->second) continue;
        it->second = now + kAskAgain;
      }
      if (mcpkeep::WhoHolds(port, key) != mcpkeep::Holder::AnotherNode) continue;
      {
        std::lock_guard l(ep.mu);
        ep.wanted.erase(port);
      }
      base::Logf("mcp: port {} is another node's: its agents here have no tools", port);
    }
    lock.lock();
    ep.claimed.wait_for(lock, mcpkeep::kRetry, [&] { return ep.closed; });
  }
}

// Listens on the endpoint's main port, the one configurations name; a failure is the set-up's.
void listenMain(Node& n, mcpEndpoint& ep, const std::string& dir) {
  auto serve = [&](base::Result<sys::Fd> ln) {
    base::Error err = ln ? serveOn(n, ep, std::move(*ln), true) : ln.error();
    std::lock_guard lock(ep.mu);
    ep.err = std::move(err);
  };
  if (dir.empty()) return serve(mcpkeep::Listen(0));
  auto kept = mcpkeep::Open(dir);
  if (!kept) return serve(std::unexpected(kept.error()));
  {
    std::lock_guard lock(ep.mu);
    ep.key = kept->Key;
  }
  if (kept->Port == 0) return serve(kept->ListenKept(base::Context(), base::Duration::zero()));
  if (auto ln = mcpkeep::Listen(kept->Port)) return serve(std::move(ln));
  // The kept port is held: new threads are served on a port of the node's own at once, and
  // the agents that were handed the kept one get it once it is free (serveAdoptedMCP). The new
  // port is kept for the next node unless the holder is this key's endpoint (the node before
  // this one, going); asking takes a while, so it is asked meanwhile.
  auto ln = mcpkeep::Listen(0);
  if (!ln) return serve(std::move(ln));
  const int port = sys::LocalPort(ln->get());
  serve(std::move(ln));
  std::lock_guard lock(ep.mu);
  if (ep.err) return;
  try {
    ep.keptWait = std::jthread([k = *kept, port]() mutable {
      if (mcpkeep::WhoHolds(k.Port, k.Key) != mcpkeep::Holder::Ours) k.Save(port);
    });
  } catch (const std::system_error& e) {
    base::Logf("mcp: port {} isn't kept: {}", port, e.what());
  }
}

void setup(Node& n, mcpEndpoint& ep) {
  std::string dir = keeperDir(n);
  {
    std::lock_guard lock(ep.mu);
    ep.ready = true;
    ep.wake = std::make_shared<base::Signal>();
    ep.dir = dir;
  }
  listenMain(n, ep, dir);
}

// The thread's configuration text for the endpoint's port; host, when given, becomes the
// thread's tool host.
std::string configOf(mcpEndpoint& ep, const std::string& thread,
                     const std::shared_ptr<ToolHost>* host) {
  std::string token;
  int port;
  {
    std::lock_guard lock(ep.mu);
    auto it = ep.tokens.find(thread);
    if (it == ep.tokens.end()) it = ep.tokens.emplace(thread, newToken(ep, thread)).first;
    token = it->second;
    if (host) {
      ep.hosts[thread] = *host;
      wakeLocked(ep);
    }
    port = ep.closed ? 0 : ep.port;
  }
  if (port == 0) return "";
  cfgConfig cfg;
  cfg.Servers.Velna = {.Headers = {"Bearer " + token},
                       .Type = "http",
                       .URL = fmt::format("http://127.0.0.1:{}/mcp/{}", port, thread)};
  auto text = json::Marshal(cfg);
  return text ? *text : "";
}

// The port of a URL on 127.0.0.1; 0 for any other URL.
int loopbackPort(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return 0;
  url.remove_prefix(prefix.size());
  int port = 0;
  auto [p, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  bool ends = p == url.data() + url.size() || *p == '/';
  return ec == std::errc() && ends && port >= 1 && port <= 65535 ? port : 0;
}

// A file's write and its removal, so that the end of one session never takes a later start's
// file.
std::mutex fileMu;

}  // namespace

void SetMCPWaitsForTest(base::Duration hostWait, base::Duration forwardLimit) {
  node::hostWait.Set(hostWait);
  node::forwardLimit.Set(forwardLimit);
}

void SetMCPDirForTest(std::string dir) {
  std::lock_guard lock(dirForTestMu);
  dirForTest = std::move(dir);
}

mcpEndpoint::~mcpEndpoint() { close(); }

void mcpEndpoint::close() {
  std::vector<std::unique_ptr<mcpkeep::Server>> servers;
  std::jthread keeping, claiming;
  {
    std::lock_guard lock(mu);
    closed = true;
    servers = std::move(srvs);
    keeping = std::move(keptWait);
    claiming = std::move(claimer);
  }
  claimed.notify_all();
  if (keeping.joinable()) keeping.join();
  if (claiming.joinable()) claiming.join();
  for (auto& srv : servers) srv->Close();
}

base::Error Node::StartMCP() {
  auto ep = endpointOf(*this, true);
  std::call_once(ep->once, [&] { setup(*this, *ep); });
  std::lock_guard lock(ep->mu);
  return ep->err;
}

std::string mcpConfig(Node& n, const std::string& thread, std::shared_ptr<ToolHost> host) {
  if (n.StartMCP()) return "";
  return configOf(*endpointOf(n, false), thread, &host);
}

std::string mcpConfigNow(Node& n, const std::string& thread) {
  if (n.StartMCP()) return "";
  return configOf(*endpointOf(n, false), thread, nullptr);
}

int mcpPortOf(const agent::Spec& spec) {
  if (!spec.MCP) return 0;
  if (!spec.MCP->URL.empty()) return loopbackPort(spec.MCP->URL);
  agent::MCPConfig cfg;
  if (json::Unmarshal(spec.MCP->Config, cfg)) return 0;
  for (const auto& [name, server] : cfg.MCPServers)
    if (int port = loopbackPort(server.URL)) return port;
  return 0;
}

void Node::serveAdoptedMCP(const agent::Spec& spec) {
  int port = mcpPortOf(spec);
  if (port == 0 || StartMCP()) return;
  auto ep = endpointOf(*this, false);
  {
    std::lock_guard lock(ep->mu);
    if (ep->closed || ep->served.contains(port) || ep->wanted.contains(port)) return;
    ep->wanted.emplace(port, std::chrono::steady_clock::time_point{});
    if (!ep->claimer.joinable()) {
      try {
        ep->claimer = std::jthread([this, e = ep.get()] { claim(*this, *e); });
      } catch (const std::system_error& err) {
        ep->wanted.erase(port);
        base::Logf("mcp: can't serve port {}: {}", port, err.what());
        return;
      }
    }
  }
  ep->claimed.notify_all();
}

void Node::setToolHost(const std::string& thread, std::shared_ptr<ToolHost> host) {
  auto ep = endpointOf(*this, false);
  if (!ep) return;
  std::lock_guard lock(ep->mu);
  if (!ep->ready || (!ep->tokens.contains(thread) && !ep->key)) return;
  ep->hosts[thread] = std::move(host);
  wakeLocked(*ep);
}

void Node::appCame() {
  auto ep = endpointOf(*this, false);
  if (!ep) return;
  {
    std::lock_guard lock(ep->mu);
    if (ep->ready) wakeLocked(*ep);
  }
  ep->streams.NotifyAll();
}

void Node::NotifyAll() {
  if (auto ep = endpointOf(*this, false)) ep->streams.NotifyAll();
}

bool Node::HandOffMCP(base::Duration) {
  if (auto ep = endpointOf(*this, false)) ep->close();
  return false;
}

std::string mcpFilePath(const std::string& agents, const std::string& thread,
                        std::string_view name) {
  return sys::Join({agents, thread, std::string(name)});
}

base::Result<mcpFile> mcpFile::Write(const std::string& agents, agent::Spec& spec,
                                     std::string_view name) {
  if (!spec.MCP || spec.MCP->Config.empty()) return mcpFile{};
  TRY(checkThreadID(spec.ID));
  const std::string path = mcpFilePath(agents, spec.ID, name), dir = sys::DirName(path);
  std::lock_guard lock(fileMu);
  TRY(sys::MkdirAll(dir, 0700));
  // A folder left with another mode would let others see the file's name and mode.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(sys::ErrnoError("chmod " + dir, errno));
  (void)sys::Remove(path + ".tmp");  // one left behind would keep its own mode
  TRY(sys::WriteFileAtomic(path, spec.MCP->Config, 0600));
  mcpFile f;
  f.path_ = path;
  f.id_ = TRY(sys::StatPath(path)).ID;
  auto mcp = std::make_shared<agent::MCP>(*spec.MCP);
  mcp->File = path;
  spec.MCP = std::move(mcp);
  return f;
}

void mcpFile::Remove() const {
  if (path_.empty()) return;
  std::lock_guard lock(fileMu);
  if (auto st = sys::StatPath(path_); st && st->ID == id_) (void)sys::Remove(path_);
}

}  // namespace velna::node

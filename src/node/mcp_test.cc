#include "node/mcp.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/strings.h"
#include "json/json.h"
#include "jsonrpc/conn.h"
#include "node/session.h"
#include "node/threads.h"
#include "sys/files.h"
#include "testing/foreign_listener.h"
#include "testing/http_client.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;
using testing::ForeignListener;
using testing::HttpClient;
using testing::HttpReply;

struct rpc {
  json::Raw ID;
  std::string Method;
  json::Raw Params;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &rpc::ID), json::Field("method", &rpc::Method),
                        json::Field("params", &rpc::Params));
  }
};

// A connection on the node's socket that answers "mcp.forward" from a table of methods.
class ToolHostConn {
 public:
  // The app's connection once it has sent "node.app".
  static std::unique_ptr<ToolHostConn> App(const std::shared_ptr<Node>& n) {
    auto c = std::make_unique<ToolHostConn>(n);
    json::Raw out;
    EXPECT_FALSE(c->Call("node.app", "null", &out));
    return c;
  }
  explicit ToolHostConn(const std::shared_ptr<Node>& n) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    fd_ = sys::Fd(fds[1]);
    server_ = std::jthread([n, fd = fds[0]] { Serve(n, sys::Fd(fd)); });
    conn_ =
        jsonrpc::NewConn(fd_.get(), fd_.get(),
                         [this](const std::string& m, const json::Raw& p) { return handle(m, p); });
  }
  ~ToolHostConn() { Close(); }
  void Close() {
    if (!fd_.valid()) return;
    ::shutdown(fd_.get(), SHUT_RDWR);
    conn_.reset();
    server_.join();
    fd_.Close();
  }
  base::Error Call(const std::string& method, const std::string& params, json::Raw* out) {
    return conn_->Call(base::Context(), method, json::Raw{params}, out);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  base::Result<jsonrpc::Any> handle(const std::string& method, const json::Raw& params) {
    if (method != "mcp.forward") return std::unexpected(base::Error("no method " + method));
    MCPForward p;
    if (auto e = json::Unmarshal(params.text, p)) return std::unexpected(e);
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(p.Body.text);
    }
    rpc req;
    (void)json::Unmarshal(p.Body.text, req);
    if (req.ID.empty()) return json::Raw{R"({"status":202})"};
    std::string result;
    if (req.Method == "initialize") {
      result =
          R"("result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"t"}})";
    } else if (req.Method == "tools/list") {
      result = R"("result":{"tools":[{"name":"echo"}]})";
    } else if (req.Method == "tools/call") {
      result = R"("result":{"echo":)" + (req.Params.empty() ? "null" : req.Params.text) + "}";
    } else {
      result = R"("error":{"code":-32601,"message":"Method not found"})";
    }
    std::string body = R"({"jsonrpc":"2.0","id":)" + req.ID.text + "," + result + "}";
    return json::Raw{R"({"status":200,"body":)" + body + "}"};
  }

  sys::Fd fd_;
  std::jthread server_;
  std::unique_ptr<jsonrpc::Conn> conn_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// A tool host of the node's own kind: whatever the function makes of the request.
class FuncHost : public ToolHost {
 public:
  using Fn = std::function<base::Result<Reply>(const base::Context&, const json::Raw&)>;
  explicit FuncHost(Fn fn) : fn_(std::move(fn)) {}
  base::Result<Reply> Forward(const base::Context& ctx, const std::string&,
                              const json::Raw& body) override {
    return fn_(ctx, body);
  }

 private:
  Fn fn_;
};

// Makes the node hold the thread, as its start would.
void hold(Node& n, const std::string& id) {
  auto t = std::make_shared<thread>();
  t->info = ThreadInfo{.ID = id, .State = "idle"};
  t->described = true;
  std::lock_guard lock(n.mu);
  n.threads.emplace(id, t);
}

// The configuration of a thread the node holds.
std::string heldConfig(Node& n, const std::string& id, std::shared_ptr<ToolHost> host) {
  hold(n, id);
  return mcpConfig(n, id, std::move(host));
}

struct config {
  int port = 0;
  std::string token, url;
};

config parse(const std::string& text) {
  // {"mcpServers":{"velna":{"headers":{"Authorization":"Bearer T"},"type":"http","url":"U"}}}
  config c;
  auto v = json::ParseValue(text);
  if (!v) return c;
  const auto& s = (*v)["mcpServers"]["velna"];
  c.token = s["headers"]["Authorization"].get<std::string>().substr(7);
  c.url = s["url"].get<std::string>();
  c.port = std::stoi(c.url.substr(17, c.url.find('/', 17) - 17));
  return c;
}

std::vector<std::string> auth(const config& c) {
  return {"Authorization: Bearer " + c.token, "Accept: application/json, text/event-stream",
          "Content-Type: application/json"};
}

size_t tokenCount(Node& n) {
  std::lock_guard lock(n.mcp->mu);
  return n.mcp->tokens.size();
}

// The sockets this process holds: a connection's descriptor is one. (Other descriptors, such
// as a waiting context's eventfd, can be made once under load and kept.)
size_t openSockets() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) {
    char to[64] = {};
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(p.c_str(), to, sizeof to - 1) > 0 && std::string_view(to).starts_with("socket:"))
      ++n;
  }
  closedir(d);
  return n;
}

// The configuration a node of the keeper's key made for the thread on the port, before now.
std::string configFor(const std::string& key, const std::string& thread, int port) {
  return fmt::format(
      R"({{"mcpServers":{{"velna":{{"headers":{{"Authorization":"Bearer {}"}},"type":"http",)"
      R"("url":"http://127.0.0.1:{}/mcp/{}"}}}}}})",
      mcpkeep::Token(key, thread), port, thread);
}

agent::Spec adopted(const std::string& thread, const std::string& config) {
  return {.ID = thread,
          .MCP = std::make_shared<const agent::MCP>(agent::MCP{.Name = "velna", .Config = config})};
}

// A "tools/list" of the thread on the port, with the configuration's token; its status, or 0
// without an answer.
int listOn(int port, const config& c) {
  auto r = HttpClient(port).Do("POST", c.url.substr(c.url.find("/mcp/")), auth(c),
                               R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  return r ? r->Status : 0;
}

std::string keeperFile(const std::string& dir, const std::string& name) {
  return sys::ReadFile(sys::Join({dir, name})).value_or("");
}

class MCPTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMCPWaitsForTest(200ms, 0s); }
  void TearDown() override {
    SetMCPWaitsForTest(0s, 0s);
    SetMCPDirForTest("");
  }
  testing::TempHome home{"velna-mcp"};
};

TEST_F(MCPTest, ConfigurationText) {
  auto n = Node::New("n");
  auto host = std::make_shared<FuncHost>(nullptr);
  std::string text = heldConfig(*n, "t1", host);
  config c = parse(text);
  ASSERT_GT(c.port, 0);
  // Without a core: a random token of 48 hexadecimal digits, the same for the thread's life.
  EXPECT_EQ(text, R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer )" + c.token +
                      R"("},"type":"http","url":"http://127.0.0.1:)" + std::to_string(c.port) +
                      R"(/mcp/t1"}}})");
  EXPECT_EQ(c.token.size(), 48u);
  EXPECT_EQ(parse(heldConfig(*n, "t1", host)).token, c.token);
  EXPECT_NE(parse(heldConfig(*n, "t2", host)).token, c.token);
  EXPECT_FALSE(n->StartMCP());
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, RefusalsAndTheTokenTable) {
  const std::string dir = sys::Join({home.Path(), "sock"});
  SetMCPDirForTest(dir);
  auto n = Node::New("n");
  auto answers = std::make_shared<FuncHost>(
      [](const base::Context&, const json::Raw&) -> base::Result<ToolHost::Reply> {
        return ToolHost::Reply{.Status = 200, .Body = json::Raw{R"({"id":1})"}};
      });
  config c = parse(heldConfig(*n, "t1", answers));
  ASSERT_GT(c.port, 0);
  EXPECT_EQ(c.token.size(), 64u);  // keyed
  const std::string key = keeperFile(dir, "mcp.key"), bearer = "Authorization: Bearer " + c.token;
  const std::string here = "127.0.0.1:" + std::to_string(c.port);
  const std::string wrongHost = "wrong Host: this endpoint is " + here + "\n";
  struct {
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/mcp/t1", {bearer}, 200, R"({"id":1})"},
      // A page's request, whatever its token: another host, or an origin not of this machine.
      {"POST", "/mcp/t1", {bearer, "Host: evil.example:" + std::to_string(c.port)}, 400, wrongHost},
      {"POST", "/mcp/t1", {bearer, "Host: 127.0.0.1:1"}, 400, wrongHost},
      {"POST", "/mcp/t1", {bearer, "Host:"}, 400, wrongHost},
      {"POST", "/mcp/t1", {bearer, "Host: " + here, "Host: " + here}, 400, wrongHost},
      {"POST", "/mcp/t1", {bearer, "Origin: http://evil.example"}, 403, "forbidden origin\n"},
      {"POST", "/mcp/t1", {bearer, "Origin: null"}, 403, "forbidden origin\n"},
      {"POST",
       "/mcp/t1",
       {bearer, "Origin: http://127.0.0.1.evil.example"},
       403,
       "forbidden origin\n"},
      {"POST", "/mcp/t1", {bearer, "Origin: http://localhost:3000/x"}, 403, "forbidden origin\n"},
      {"POST", "/mcp/t1", {bearer, "Origin: http://localhost:3000"}, 200, R"({"id":1})"},
      {"POST", "/mcp/t1", {bearer, "Origin: https://[::1]"}, 200, R"({"id":1})"},
      {"POST",
       "/mcp/t1",
       {bearer, "Origin: http://127.0.0.1:" + std::to_string(c.port)},
       200,
       R"({"id":1})"},
      // Of two tokens none is taken, the good one first or not.
      {"POST",
       "/mcp/t1",
       {bearer, "Authorization: Bearer nope"},
       400,
       "more than one Authorization header\n"},
      {"POST",
       "/mcp/t1",
       {"Authorization: Bearer nope", bearer},
       400,
       "more than one Authorization header\n"},
      // 405 comes before the token is looked at.
      {"DELETE", "/mcp/t1", {}, 405, "POST, or GET for the listen stream\n"},
      {"GET", "/mcp/t1", {"Accept: application/json"}, 405, "POST, or GET for the listen stream\n"},
      {"POST", "/mcp/t1", {}, 401, "unknown session\n"},
      {"POST", "/mcp/t1", {"Authorization: Bearer "}, 401, "unknown session\n"},
      {"POST", "/mcp/t1", {bearer + "x"}, 401, "unknown session\n"},
      {"POST", "/mcp/t2", {bearer}, 401, "unknown session\n"},
      {"POST", "/mcp/", {bearer}, 401, "unknown session\n"},
      // Ids no thread can have open nothing, though their keyed token is right; nor does the
      // token of a thread the node doesn't hold.
      {"POST",
       "/mcp/.",
       {"Authorization: Bearer " + mcpkeep::Token(key, ".")},
       401,
       "unknown session\n"},
      {"POST",
       "/mcp/a%2Fb",
       {"Authorization: Bearer " + mcpkeep::Token(key, "a/b")},
       401,
       "unknown session\n"},
      {"POST",
       "/mcp/t9",
       {"Authorization: Bearer " + mcpkeep::Token(key, "t9")},
       401,
       "unknown session\n"},
      {"GET", "/elsewhere", {}, 404, "404 page not found\n"},
  };
  for (const auto& k : cases) {
    HttpClient h(c.port);
    auto r = h.Do(k.method, k.path, k.headers, k.method == "POST" ? R"({"id":1})" : "");
    const std::string what = k.method + " " + k.path + " " + base::Join(k.headers, "|");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->Status, k.status) << what;
    EXPECT_EQ(r->Body, k.body) << what;
    if (k.status == 405) {
      EXPECT_EQ(r->Header("Allow"), "GET, POST");
    }
    if (k.status != 404) {
      EXPECT_EQ(r->Header("X-Velna-Mcp"), "1");
    }
    // A refused stranger's connection ends with the answer.
    if (k.status == 400 || k.status == 401 || k.status == 403) {
      EXPECT_EQ(r->Header("Connection"), "close") << what;
    }
  }
  // Strangers do not grow the token table.
  size_t before = tokenCount(*n);
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    const std::string id = std::to_string(rng());
    const std::string token = i % 2 ? "nope" : mcpkeep::Token(key, id);
    auto r = HttpClient(c.port).Do("POST", "/mcp/" + id, {"Authorization: Bearer " + token}, "{}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 401);
  }
  EXPECT_EQ(tokenCount(*n), before);
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, AStoppedThreadsTokenOpensNothing) {
  auto n = Node::New("n");
  auto answers = std::make_shared<FuncHost>(
      [](const base::Context&, const json::Raw&) -> base::Result<ToolHost::Reply> {
        return ToolHost::Reply{.Status = 200, .Body = json::Raw{R"({"id":1})"}};
      });
  config c = parse(heldConfig(*n, "t1", answers));
  EXPECT_EQ(listOn(c.port, c), 200);
  ASSERT_FALSE(n->StopThread("t1"));
  EXPECT_EQ(listOn(c.port, c), 401);
  // Nor does a thread the node no longer holds, such as one whose first start failed.
  config gone = parse(heldConfig(*n, "t2", answers));
  {
    std::lock_guard lock(n->mu);
    n->threads.erase("t2");
  }
  EXPECT_EQ(listOn(gone.port, gone), 401);
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, ForwardKeepAndReplay) {
  auto n = Node::New("n");
  auto app = ToolHostConn::App(n);
  // No host of the thread's own: the app's connection answers.
  config c = parse(heldConfig(*n, "t1", nullptr));
  HttpClient h(c.port);

  // Claude Code's probe: a string id and an unknown method get a JSON-RPC error.
  auto probe =
      h.Do("POST", "/mcp/t1", auth(c),
           R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover"})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Status, 200);
  EXPECT_EQ(
      probe->Body,
      R"({"jsonrpc":"2.0","id":"server-discover-probe-1","error":{"code":-32601,"message":"Method not found"}})");

  // Id 0, and a body with line breaks and spaces, which reaches the host compacted.
  auto init =
      h.Do("POST", "/mcp/t1",
           {"Authorization: Bearer " + c.token, "Accept: text/event-stream, application/json"},
           "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 0,\n  \"method\": \"initialize\",\n"
           "  \"params\": {\"protocolVersion\": \"2025-11-25\", \"x\": \"a<b\"}\n}\n");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Status, 200);
  EXPECT_EQ(init->Header("Content-Type"), "application/json");
  auto v = json::ParseValue(init->Body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["id"], 0);
  EXPECT_EQ((*v)["result"]["capabilities"]["tools"]["listChanged"], true);
  auto bodies = app->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(
      bodies[1],
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","x":"a\u003cb"}})");

  // A notification the host answers 202 for.
  auto note =
      h.Do("POST", "/mcp/t1", auth(c), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Status, 202);
  EXPECT_EQ(note->Body, "");
  EXPECT_EQ(note->Header("Content-Type"), "");

  auto list = h.Do("POST", "/mcp/t1", auth(c), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Body, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo"}]}})");
  auto call = h.Do("POST", "/mcp/t1", auth(c),
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Body, R"({"jsonrpc":"2.0","id":2,"result":{"echo":{"name":"echo"}}})");

  // A body that is not JSON never reaches the host: no id can be read, so 202.
  auto broken = h.Do("POST", "/mcp/t1", auth(c), "{\"id\":3,\n\"method\":");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Status, 202);
  EXPECT_EQ(app->bodies().size(), 5u);

  // The app goes: the kept answers come back with the new ids, the rest is refused.
  app->Close();
  auto kept =
      h.Do("POST", "/mcp/t1", auth(c), R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, 200);
  EXPECT_EQ(kept->Body, R"({"id":"x","jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})");
  auto keptInit = h.Do("POST", "/mcp/t1", auth(c), R"({"id":9,"method":"initialize"})");
  ASSERT_TRUE(keptInit);
  EXPECT_EQ(json::ParseValue(keptInit->Body)->at("result")["capabilities"]["tools"]["listChanged"],
            true);
  auto none = h.Do("POST", "/mcp/t1", auth(c), R"({"id":4,"method":"tools/call"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(
      none->Body,
      R"({"error":{"code":-32000,"message":"Velna isn't connected to this machine now: its tools come back when it is"},"id":4,"jsonrpc":"2.0"})"
      "\n");
  auto noneNote = h.Do("POST", "/mcp/t1", auth(c), R"({"method":"notifications/x"})");
  ASSERT_TRUE(noneNote);
  EXPECT_EQ(noneNote->Status, 202);
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, SubscribedHostAndFailures) {
  auto n = Node::New("n");
  // A host that fails: its error is the answer.
  config c = parse(
      heldConfig(*n, "t1",
                 std::make_shared<FuncHost>(
                     [](const base::Context&, const json::Raw&) -> base::Result<ToolHost::Reply> {
                       return std::unexpected(base::Error("broken pipe"));
                     })));
  HttpClient h(c.port);
  auto r = h.Do("POST", "/mcp/t1", auth(c), R"({"id":1,"method":"tools/list"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->Body,
      R"({"error":{"code":-32000,"message":"Velna couldn't answer: broken pipe"},"id":1,"jsonrpc":"2.0"})"
      "\n");
  // A status of 0 is 200; an empty answer has no content type.
  heldConfig(*n, "t1",
             std::make_shared<FuncHost>(
                 [](const base::Context&, const json::Raw&) -> base::Result<ToolHost::Reply> {
                   return ToolHost::Reply{};
                 }));
  r = h.Do("POST", "/mcp/t1", auth(c), R"({"id":1,"method":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "");
  // A connection that subscribes with "mcp" becomes the thread's host.
  ToolHostConn sub(n);
  json::Raw out;
  sub.Call("threads.subscribe", R"({"thread":"t1","mcp":true})", &out);
  r = h.Do("POST", "/mcp/t1", auth(c), R"({"id":5,"method":"tools/list"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{"name":"echo"}]}})");
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, ClientThatGoesEndsItsForward) {
  SetMCPWaitsForTest(20s, 0s);
  auto n = Node::New("n");
  base::Signal started, ended;
  config c = parse(
      heldConfig(*n, "t1",
                 std::make_shared<FuncHost>([&](const base::Context& ctx,
                                                const json::Raw&) -> base::Result<ToolHost::Reply> {
                   started.Set();
                   ctx.Done().Wait();
                   ended.Set();
                   return std::unexpected(ctx.Err());
                 })));
  HttpClient h(c.port);
  ASSERT_TRUE(h.Send("POST", "/mcp/t1", auth(c), R"({"id":1,"method":"tools/call"})"));
  ASSERT_TRUE(started.WaitFor(10s));
  h.Close();
  EXPECT_TRUE(ended.WaitFor(10s));

  // And one that goes while no tool host is there ends its wait for one.
  config c2 = parse(heldConfig(*n, "t2", nullptr));
  HttpClient w(c2.port);
  ASSERT_TRUE(w.Send("POST", "/mcp/t2", auth(c2), R"({"id":1,"method":"tools/call"})"));
  std::this_thread::sleep_for(50ms);
  w.Close();
  n->HandOffMCP(0s);  // would wait out the 20 s if the request were still waiting
}

TEST_F(MCPTest, ChangedReachesStreams) {
  auto n = Node::New("n");
  ToolHostConn app(n);
  config c = parse(heldConfig(*n, "t1", nullptr));
  HttpClient s(c.port);
  ASSERT_TRUE(
      s.Send("GET", "/mcp/t1", {"Authorization: Bearer " + c.token, "Accept: text/event-stream"}));
  auto head = s.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  // The stream is registered once its head is out; "mcp.changed" answers null.
  json::Raw out;
  ASSERT_FALSE(app.Call("mcp.changed", "null", &out));
  EXPECT_TRUE(out.empty() || out.text == "null");
  auto chunk = s.ReadChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk,
            "event: message\ndata: "
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n");
  // The close ends the open stream.
  n->HandOffMCP(0s);
  auto last = s.ReadChunk();
  EXPECT_TRUE(!last || last->empty());
}

TEST_F(MCPTest, RestartKeepsPortAndTokens) {
  std::string dir = sys::Join({home.Path(), "sock"});
  SetMCPDirForTest(dir);
  int port;
  config c;
  {
    auto n = Node::New("n");
    c = parse(heldConfig(*n, "t1", std::make_shared<FuncHost>(nullptr)));
    port = c.port;
    // The server ends this connection itself, so its side lingers in TIME_WAIT.
    HttpClient h(port);
    auto r = h.Do("DELETE", "/mcp/t1", {"Connection: close"});
    ASSERT_TRUE(r);
    char buf[1];
    ASSERT_TRUE(sys::WaitReadable(h.fd(), 10s));
    EXPECT_EQ(*sys::Read(h.fd(), buf, 1), 0u);
    n->HandOffMCP(0s);
  }
  EXPECT_EQ(*sys::ReadFile(sys::Join({dir, "mcp.port"})), std::to_string(port));
  auto n = Node::New("n2");
  ASSERT_FALSE(n->StartMCP());
  // An agent of the earlier node is accepted by a node that adopted its thread but never
  // configured it.
  hold(*n, "t1");
  auto app = ToolHostConn::App(n);
  HttpClient h(port);
  auto r = h.Do("POST", "/mcp/t1", auth(c), R"({"id":1,"method":"tools/list"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo"}]}})");
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, AForeignProgramOnTheKeptPort) {
  const std::string dir = sys::Join({home.Path(), "sock"});
  ForeignListener foreign;
  const int kept = foreign.Port();
  ASSERT_GT(kept, 0);
  ASSERT_FALSE(sys::MkdirAll(dir, 0700));
  ASSERT_FALSE(sys::WriteFile(sys::Join({dir, "mcp.port"}), std::to_string(kept), 0600));
  SetMCPDirForTest(dir);
  auto n = Node::New("n");
  auto app = ToolHostConn::App(n);
  // A thread started while the port is held gets one of the node's own at once: a wait that
  // ended only the test's way would show that there was one.
  hold(*n, "t2");
  auto made = std::async(std::launch::async, [&] { return mcpConfig(*n, "t2", nullptr); });
  bool atOnce = made.wait_for(20s) == std::future_status::ready;
  if (!atOnce) n->HandOffMCP(0s);
  ASSERT_TRUE(atOnce) << "the thread waited for the kept port";
  config c = parse(made.get());
  ASSERT_GT(c.port, 0);
  EXPECT_NE(c.port, kept);
  EXPECT_EQ(listOn(c.port, c), 200);

  // An agent that outlived the node before was handed the kept port: it gets it back once the
  // other program lets it go.
  hold(*n, "a1");
  config before = parse(configFor(keeperFile(dir, "mcp.key"), "a1", kept));
  n->serveAdoptedMCP(adopted("a1", configFor(keeperFile(dir, "mcp.key"), "a1", kept)));
  foreign.Close();
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       status != 200 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
    status = listOn(kept, before);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(listOn(kept, c), 200) << "every thread's token is good on every port served";
  for (const auto& token : {before.token, c.token})
    EXPECT_EQ(foreign.Got().find(token), std::string::npos) << foreign.Got();
  n->HandOffMCP(0s);
  // The new port is kept, since no node of this system held the old one.
  EXPECT_EQ(keeperFile(dir, "mcp.port"), std::to_string(c.port));
}

TEST_F(MCPTest, AnotherNodesPortIsGivenUpAtOnce) {
  const std::string dirX = sys::Join({home.Path(), "x"}), dirY = sys::Join({home.Path(), "y"});
  SetMCPDirForTest(dirX);
  auto x = Node::New("x");
  ASSERT_FALSE(x->StartMCP());
  const std::string portX = keeperFile(dirX, "mcp.port");
  ASSERT_FALSE(portX.empty());

  // The other home's node has the same port kept, and an agent that was handed it.
  ASSERT_FALSE(sys::MkdirAll(dirY, 0700));
  ASSERT_FALSE(sys::WriteFile(sys::Join({dirY, "mcp.port"}), portX, 0600));
  SetMCPDirForTest(dirY);
  auto y = Node::New("y");
  auto app = ToolHostConn::App(y);
  config c = parse(heldConfig(*y, "t1", nullptr));
  y->serveAdoptedMCP(adopted("a1", configFor(keeperFile(dirY, "mcp.key"), "a1", stoi(portX))));
  ASSERT_GT(c.port, 0);
  EXPECT_NE(std::to_string(c.port), portX);
  EXPECT_EQ(listOn(c.port, c), 200);
  // X keeps its port: its agents are its own.
  EXPECT_EQ(listOn(stoi(portX), c), 401);
  x->HandOffMCP(0s);
  y->HandOffMCP(0s);
  EXPECT_EQ(keeperFile(dirY, "mcp.port"), std::to_string(c.port)) << "the next start would wait";
  EXPECT_EQ(keeperFile(dirX, "mcp.port"), portX);
}

TEST_F(MCPTest, WhoHoldsAPort) {
  SetMCPDirForTest(sys::Join({home.Path(), "sock"}));
  auto n = Node::New("n");
  config c = parse(heldConfig(*n, "t1", nullptr));
  ASSERT_GT(c.port, 0);
  const std::string key = keeperFile(sys::Join({home.Path(), "sock"}), "mcp.key");
  ForeignListener foreign;
  int none;
  {
    ForeignListener gone;
    none = gone.Port();
  }
  struct {
    int port;
    std::string key;
    mcpkeep::Holder want;
  } cases[] = {
      {c.port, key, mcpkeep::Holder::Ours},
      {c.port, std::string(32, 'k'), mcpkeep::Holder::AnotherNode},
      {foreign.Port(), key, mcpkeep::Holder::Other},
      {none, key, mcpkeep::Holder::Other},
  };
  for (const auto& k : cases)
    EXPECT_EQ(mcpkeep::WhoHolds(k.port, k.key), k.want) << k.port << " " << (k.key == key);
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, TheKeepersProbeOpensNothing) {
  const std::string dir = sys::Join({home.Path(), "sock"});
  SetMCPDirForTest(dir);
  auto n = Node::New("n");
  auto app = ToolHostConn::App(n);
  config c = parse(heldConfig(*n, "t1", nullptr));
  ASSERT_GT(c.port, 0);
  // What a program that squats the port is sent when the node asks who holds it.
  ForeignListener squatter;
  EXPECT_EQ(mcpkeep::WhoHolds(squatter.Port(), keeperFile(dir, "mcp.key")), mcpkeep::Holder::Other);
  std::string probe = squatter.Got();
  ASSERT_TRUE(probe.starts_with("GET /mcp/")) << probe;
  // Replayed to the endpoint as a call of a tool, its path and its fields as they came, it
  // opens nothing.
  probe.replace(0, 3, "POST");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(squatter.Port());
  probe.replace(probe.find(host), host.size(), "Host: 127.0.0.1:" + std::to_string(c.port));
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
  probe.insert(probe.size() - 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  HttpClient h(c.port);
  ASSERT_FALSE(sys::SendAll(h.fd(), probe + body));
  auto r = h.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401) << probe;
  EXPECT_TRUE(app->bodies().empty()) << "the probe's call reached the app";
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, StalledBodiesKeepNoOneOut) {
  auto n = Node::New("n");
  auto app = ToolHostConn::App(n);
  config c = parse(heldConfig(*n, "t1", nullptr));
  ASSERT_GT(c.port, 0);
  // More strangers than the endpoint takes connections, each with a body that never comes.
  std::vector<std::unique_ptr<HttpClient>> stalled;
  for (size_t i = 0; i < mcpkeep::Server::kMaxConns + 4; ++i) {
    stalled.push_back(std::make_unique<HttpClient>(c.port));
    ASSERT_TRUE(stalled.back()->Send("POST", "/mcp/t1", {"Content-Length: 1000"}, "", false));
  }
  auto r = HttpClient(c.port).Do("POST", "/mcp/t1", auth(c), R"({"id":1,"method":"tools/list"})");
  ASSERT_TRUE(r) << "a good request was kept out";
  EXPECT_EQ(r->Status, 200);
  // Each stranger had its answer, and its connection ended, with nothing more read.
  for (auto& s : stalled) {
    auto refused = s->Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 401);
    char buf[16];
    ASSERT_TRUE(sys::WaitReadable(s->fd(), 10s));
    EXPECT_EQ(sys::Read(s->fd(), buf, sizeof buf).value_or(1), 0u);
  }
  n->HandOffMCP(0s);
}

TEST_F(MCPTest, TheConfigurationFile) {
  const std::string agents = sys::Join({home.Path(), "agents"});
  const std::string text = configFor(std::string(32, 'k'), "t1", 4242);
  agent::Spec spec = adopted("t1", text);
  auto first = mcpFile::Write(agents, spec);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string path = sys::Join({agents, "t1", "mcp.json"});
  ASSERT_TRUE(spec.MCP);
  EXPECT_EQ(spec.MCP->File, path);
  EXPECT_EQ(spec.MCP->Config, text);
  EXPECT_EQ(sys::ReadFile(path).value_or(""), text);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sys::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(mcpPortOf(spec), 4242);

  // The next start's file is not the earlier session's to remove.
  auto second = mcpFile::Write(agents, spec);
  ASSERT_TRUE(second);
  first->Remove();
  EXPECT_TRUE(sys::Exists(path));
  second->Remove();
  EXPECT_FALSE(sys::Exists(path));

  // A folder made with another mode is made the owner's; nothing is written without a
  // configuration, nor for an id that can't name a folder.
  ASSERT_EQ(mkdir(sys::Join({agents, "t2"}).c_str(), 0755), 0);
  agent::Spec open = adopted("t2", text);
  ASSERT_TRUE(mcpFile::Write(agents, open));
  ASSERT_EQ(stat(sys::Join({agents, "t2"}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  agent::Spec none{.ID = "t3"};
  ASSERT_TRUE(mcpFile::Write(agents, none));
  EXPECT_FALSE(none.MCP);
  EXPECT_FALSE(sys::Exists(sys::Join({agents, "t3"})));
  agent::Spec bad = adopted("..", text);
  EXPECT_FALSE(mcpFile::Write(agents, bad));
  EXPECT_EQ(mcpPortOf(adopted("t4", R"({"mcpServers":{"velna":{"url":"http://example.com/"}}})")),
            0);
  EXPECT_EQ(mcpPortOf(none), 0);
}

TEST_F(MCPTest, ManyClientsOneHost) {
  auto n = Node::New("n");
  auto app = ToolHostConn::App(n);
  config c = parse(heldConfig(*n, "t1", nullptr));
  // One request first, so what the node makes once for all is there before the count.
  ASSERT_TRUE(
      HttpClient(c.port).Do("POST", "/mcp/t1", auth(c), R"({"id":0,"method":"tools/list"})"));
  size_t socketsBefore = openSockets();
  constexpr int kClients = 50, kCalls = 200;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        HttpClient h(c.port);
        for (int k = 0; k < kCalls; ++k) {
          std::string id = "\"" + std::to_string(i) + "-" + std::to_string(k) + "\"";
          auto r = h.Do("POST", "/mcp/t1", auth(c),
                        R"({"jsonrpc":"2.0","id":)" + id +
                            R"(,"method":"tools/call","params":{"n":)" + std::to_string(k) + "}}");
          if (r && r->Body == R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"echo":{"n":)" +
                                  std::to_string(k) + "}}}")
            ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kClients * kCalls);
  EXPECT_EQ(app->bodies().size(), static_cast<size_t>(kClients * kCalls) + 1);
  // Every connection's descriptor goes once its client has gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openSockets() > socketsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(openSockets(), socketsBefore);
  n->HandOffMCP(0s);
}

}  // namespace
}  // namespace velna::node

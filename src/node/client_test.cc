/*
 * Tests a Client on one end of a Unix socket pair, with the node's side driven as a bare jsonrpc
 * connection on the other. The tests cover which requests the client answers with error -32000,
 * how "threads.event" and terminal notifications reach only their own subscribers, how a lost
 * connection drops open terminals, and how Close and calls behave once the connection has ended.
 */
#include "node/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "jsonrpc/conn.h"
#include "sys/fd.h"
#include "sys/net.h"

namespace velna::node {
namespace {

using namespace std::chrono_literals;

// A client on one end of a socket pair, and the node's side as a bare connection on the other.
struct Pair {
  sys::Fd nodeEnd, clientEnd;
  std::unique_ptr<jsonrpc::Conn> node;
  std::unique_ptr<Client> client;

  // Each end reads and writes on one descriptor; the sys::Fd members own both. Without a closer,
  // the client's Close has nothing to end.
  explicit Pair(bool withCloser = true) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    nodeEnd = sys::Fd(fds[0]);
    clientEnd = sys::Fd(fds[1]);
    node = jsonrpc::NewConn(fds[0], fds[0], nullptr);
    std::unique_ptr<Closer> closer;
    if (withCloser) closer = std::make_unique<shutdownCloser>(fds[1]);
    client = NewClient("local", "", fds[1], fds[1], std::move(closer));
  }
  // The client goes first; shutting down the node's end then ends the node connection's stream
  // before that connection is destroyed.
  ~Pair() {
    client.reset();
    sys::Shutdown(nodeEnd.get());
    node.reset();
  }
  // The client sees the shutdown as the end of its connection; waiting for Done makes the checks
  // that follow see the ended state.
  void loseConnection() {
    sys::Shutdown(nodeEnd.get());
    EXPECT_TRUE(client->c().Done().WaitFor(10s));
  }

  // Close only shuts the socket down; the descriptor stays open until clientEnd is destroyed.
  struct shutdownCloser : Closer {
    explicit shutdownCloser(int fd) : fd(fd) {}
    base::Error Close() override {
      sys::Shutdown(fd);
      return {};
    }
    int fd;
  };
};

// Calls the client from the node's side with a 10 second limit; the result is only the error,
// empty on success.
base::Error callClient(Pair& p, std::string_view method, std::string_view params) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  base::Error e = p.node->Call(ctx, method, json::Raw{std::string(params)});
  cancel();
  return e;
}

TEST(Client, RefusesWhatOnlyTheAppOrAToolHostAnswers) {
  Pair p;
  struct {
    const char* method;
    const char* params;
    const char* want;
  } cases[] = {
      {"app.call", R"({"method":"app.threads.list","params":null})", "not the app (-32000)"},
      {"mcp.forward", R"({"thread":"t","body":{}})", "no tools here (-32000)"},
      {"app.call", R"([1])", nullptr},
  };
  // Malformed params (an array) still get -32000; only the error code is checked for that case.
  for (const auto& c : cases) {
    base::Error e = callClient(p, c.method, c.params);
    auto* rpc = base::As<jsonrpc::Error>(e);
    ASSERT_TRUE(rpc) << c.method << " " << e.Text();
    EXPECT_EQ(rpc->Code, -32000);
    if (c.want) {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
  // Any other request is answered with nothing.
  EXPECT_FALSE(callClient(p, "something.else", "{}"));
}

TEST(Client, RoutesNotifications) {
  Pair p;
  std::atomic<int> events{0};
  base::Signal second;
  auto stop = p.client->OnThread("t1", [&](const model::Event& ev) {
    EXPECT_EQ(ev.Kind, "note");
    if (++events == 2) second.Set();
  });
  auto term = p.client->AttachTerminal("x");
  ASSERT_FALSE(
      p.node->Notify("threads.event", json::Raw{R"({"thread":"t2","event":{"kind":"note"}})"}));
  ASSERT_FALSE(
      p.node->Notify("threads.event", json::Raw{R"({"thread":"t1","event":{"kind":"note"}})"}));
  // Output for "other" reaches no terminal, since only "x" is attached.
  ASSERT_FALSE(p.node->Notify("terminals.output", json::Raw{R"({"id":"other","data":"aGk="})"}));
  ASSERT_FALSE(p.node->Notify("terminals.output", json::Raw{R"({"id":"x","data":"aGk="})"}));
  ASSERT_FALSE(
      p.node->Notify("threads.event", json::Raw{R"({"thread":"t1","event":{"kind":"note"}})"}));
  EXPECT_TRUE(second.WaitFor(10s));
  EXPECT_EQ(term->Read(), "hi");
  EXPECT_EQ(term->Received(), 2);
  // After stop, the next t1 event is not delivered, so the count stays at 2.
  stop();
  ASSERT_FALSE(
      p.node->Notify("threads.event", json::Raw{R"({"thread":"t1","event":{"kind":"note"}})"}));
  ASSERT_FALSE(p.node->Notify("terminals.exit", json::Raw{R"({"id":"x","code":3})"}));
  EXPECT_EQ(term->Read(), "");
  EXPECT_TRUE(term->Done());
  EXPECT_EQ(events, 2);

  // The end of the connection leaves an exited terminal as it was, and drops an open one.
  auto open = p.client->AttachTerminal("y");
  p.loseConnection();
  open->Read();
  EXPECT_TRUE(open->Dropped());
  EXPECT_EQ(open->Code(), -1);
  EXPECT_FALSE(term->Dropped());
  EXPECT_EQ(term->Code(), 3);
  // A terminal attached after the connection has ended is dropped at once.
  auto late = p.client->AttachTerminal("z");
  EXPECT_TRUE(late->Dropped());
}

TEST(Client, CloseAndCallsAfterTheEnd) {
  Pair none(false);
  EXPECT_FALSE(none.client->Close());

  Pair p;
  // With a closer, Close ends the connection, and a later call fails with ErrEOF.
  EXPECT_FALSE(p.client->Close());
  EXPECT_TRUE(p.client->c().Done().WaitFor(10s));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto info = p.client->NodeInfo(ctx);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrEOF)) << info.error().Text();
  cancel();
}

}  // namespace
}  // namespace velna::node

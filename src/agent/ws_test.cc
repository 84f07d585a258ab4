#include "agent/ws.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/signal.h"
#include "testing/temp_home.h"
#include "testing/ws_server.h"

namespace velna::agent {
namespace {

using testing::WSFrame;
using testing::WSPeer;

// A server on a socket of the test's own that upgrades each connection and hands it to `serve`.
struct Fixture {
  velna::testing::TempHome home{"velna-ws"};
  std::string path = home.Path() + "/ws.sock";
  std::unique_ptr<testing::WSServer> server;
  void Serve(std::function<void(WSPeer&)> serve, std::string status = "") {
    server = std::make_unique<testing::WSServer>(path, [serve, status](WSPeer& p) {
      if (p.Upgrade(status)) serve(p);
    });
    ASSERT_TRUE(server->ok());
  }
};

TEST(WS, FramesTakeTheThreeLengthFormsEachMaskedWithAFreshKey) {
  std::vector<WSFrame> frames;
  std::string head;
  base::Signal got;
  Fixture f;  // its server goes first, before what its task touches
  f.server = std::make_unique<testing::WSServer>(f.path, [&](WSPeer& p) {
    head = p.Upgrade().value();
    for (int i = 0; i < 3; ++i) frames.push_back(p.ReadFrame().value());
    got.Set();
  });
  auto ws = DialWS(f.path).value();
  std::string sizes[] = {std::string(125, 'a'), std::string(126, 'b'), std::string(65536, 'c')};
  for (auto& s : sizes) ASSERT_FALSE(ws->SendText(s));
  ASSERT_TRUE(got.WaitFor(std::chrono::seconds(30)));
  // The upgrade request exactly, with a key of 16 random bytes.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      head, m,
      std::regex("GET / HTTP/1\\.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\nSec-WebSocket-Version: "
                 "13\r\n\r\n")))
      << head;
  int forms[] = {125, 126, 127};
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].op, WSPeer::kText);
    EXPECT_EQ(frames[i].lenForm, forms[i]);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload, sizes[i]);
    keys.insert(frames[i].key);
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST(WS, FragmentsAreJoinedAndPingsAnswered) {
  WSFrame pong;
  std::string line;
  base::Signal got;
  Fixture f;
  f.Serve([&](WSPeer& p) {
    ASSERT_FALSE(p.Send(WSPeer::kText, "one ", false));
    ASSERT_FALSE(p.Send(WSPeer::kPing, "are you there"));
    ASSERT_FALSE(p.Send(WSPeer::kCont, "two ", false));
    ASSERT_FALSE(p.Send(WSPeer::kCont, "three", true));
    pong = p.ReadFrame().value();
    line = p.ReadMessage().value();
    got.Set();
  });
  auto ws = DialWS(f.path).value();
  EXPECT_EQ(ws->ReadMessage().value(), "one two three");
  wsLines lines(ws);
  EXPECT_EQ(lines.Write("x\n").value(), 2u);  // the whole input counts as written
  ASSERT_TRUE(got.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(pong.op, WSPeer::kPong);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, "are you there");
  EXPECT_EQ(line, "x");
}

TEST(WS, NotAWebSocket) {
  Fixture f;
  f.Serve([](WSPeer&) {}, "400 Bad Request");
  auto ws = DialWS(f.path);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text(), "not a WebSocket: 400 Bad Request");
  EXPECT_EQ(DialWS(f.home.Path() + "/none.sock").error().Text(),
            "dial unix " + f.home.Path() + "/none.sock: connect: no such file or directory");
}

TEST(WS, HowTheServerEnds) {
  // Without a close frame the stream just ends: a clean end. A close frame is answered with
  // one, and after that no frame goes out.
  WSFrame reply;
  base::Signal got;
  Fixture f;
  f.Serve([&](WSPeer& p) {
    std::string mode = p.ReadMessage().value();
    if (mode == "drop") {
      ASSERT_FALSE(p.SendText("last"));
      p.Drop();
      return;
    }
    ASSERT_FALSE(p.Send(WSPeer::kClose, ""));
    reply = p.ReadFrame().value();
    got.Set();
  });
  auto dropped = DialWS(f.path).value();
  ASSERT_FALSE(dropped->SendText("drop"));
  EXPECT_EQ(dropped->ReadMessage().value(), "last");
  auto end = dropped->ReadMessage();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error().Text();

  auto closed = DialWS(f.path).value();
  ASSERT_FALSE(closed->SendText("close"));
  auto bye = closed->ReadMessage();
  ASSERT_FALSE(bye);
  EXPECT_EQ(bye.error().Text(), "websocket closed");
  ASSERT_TRUE(got.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(reply.op, WSPeer::kClose);
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(closed->SendText("late").Text(), "use of closed network connection");
  EXPECT_FALSE(closed->Close());  // the one close frame went out already
}

TEST(WS, OversizedFramesMessagesAndHeadsAreRefused) {
  Fixture f;
  // Each case's server writes these raw bytes after the 101 answer (or in place of it).
  auto header = [](uint8_t first, uint64_t len) {
    std::string h(1, char(first));
    h += char(127);
    for (int s = 56; s >= 0; s -= 8) h += char(len >> s);
    return h;
  };
  std::string fragment = header(0x01, 33 << 20) + std::string(33 << 20, 'x');
  struct {
    std::string raw;
    bool upgrade;
    std::string want;
  } cases[] = {
      {header(0x81, (64 << 20) + 1), true, "a 67108865-byte frame"},
      // Each fragment is below the frame limit; together they are over the message limit.
      {fragment + header(0x00, 33 << 20), true, "a 69206016-byte message"},
      {"HTTP/1.1 101 Switching Protocols\r\n" + std::string(70 * 1024, 'h'), false,
       "an HTTP response head over 65536 bytes"},
      {header(0x81, 10) + "short", true, "unexpected EOF"},
  };
  for (auto& c : cases) {
    f.server = std::make_unique<testing::WSServer>(f.path, [&](WSPeer& p) {
      ASSERT_TRUE(c.upgrade ? p.Upgrade() : p.ReadRequest());
      (void)p.WriteRaw(c.raw);
      p.Drop();
    });
    ASSERT_TRUE(f.server->ok());
    auto ws = DialWS(f.path);
    Error err = ws ? base::ErrOf(ws.value()->ReadMessage()) : ws.error();
    EXPECT_EQ(err.Text(), c.want);
    f.server.reset();
  }
}

}  // namespace
}  // namespace velna::agent

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/signal.h"
#include "mcpkeep/http.h"
#include "mcpkeep/keep.h"
#include "sys/files.h"
#include "sys/tcp.h"
#include "testing/http_client.h"
#include "testing/temp_home.h"

namespace velna::mcpkeep {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Open, KeyAndPortFiles) {
  testing::TempHome home("mcpkeep");
  std::string dir = sys::Join({home.Path(), "node"});
  // Missing: a new key of 32 bytes, for the owner only, in a folder made for the owner only.
  auto k = Open(dir);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(k->Key.size(), 32u);
  EXPECT_EQ(k->Port, 0);
  EXPECT_EQ(modeOf(dir), 0700u);
  std::string key = sys::Join({dir, "mcp.key"}), port = sys::Join({dir, "mcp.port"});
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(Open(dir)->Key, k->Key);

  // 40 bytes are used whole; 31 are replaced, and the new file is 0600 whatever the old one's
  // mode was.
  std::string forty(40, 'k');
  ASSERT_FALSE(sys::WriteFile(key, forty, 0600));
  EXPECT_EQ(Open(dir)->Key, forty);
  ASSERT_FALSE(sys::Remove(key));
  ASSERT_FALSE(sys::WriteFile(key, std::string(31, 's'), 0400));
  auto fresh = Open(dir);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Key.size(), 32u);
  EXPECT_NE(fresh->Key, std::string(31, 's'));
  EXPECT_EQ(*sys::ReadFile(key), fresh->Key);
  EXPECT_EQ(modeOf(key), 0600u);

  struct {
    std::string text;
    int want;
  } ports[] = {{"4321\n", 4321}, {" 80 ", 80}, {"abc", 0},       {"12x", 0}, {"70000", 0},
               {"-5", 0},        {"0", 0},     {"65535", 65535}, {"1", 1}};
  for (const auto& c : ports) {
    ASSERT_FALSE(sys::WriteFile(port, c.text, 0600));
    EXPECT_EQ(Open(dir)->Port, c.want) << c.text;
  }
  fresh->Save(5555);
  EXPECT_EQ(*sys::ReadFile(port), "5555");
  EXPECT_EQ(modeOf(port), 0600u);
}

TEST(Open, RefusesAKeyOthersCouldUse) {
  testing::TempHome home("mcpkeep");
  const std::string dir = sys::Join({home.Path(), "node"}), key = sys::Join({dir, "mcp.key"});
  const std::string planted(32, 'p');
  struct {
    std::string name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"readable", [&] { sys::WriteFile(key, planted, 0600), chmod(key.c_str(), 0640); },
       key + " can be read by other users (mode 0640)"},
      {"a link",
       [&] {
         sys::WriteFile(dir + "/elsewhere", planted, 0600);
         symlink((dir + "/elsewhere").c_str(), key.c_str());
       },
       key + " is a symbolic link"},
      {"an open folder", [&] { chmod(dir.c_str(), 01777); },
       dir + " can be written by other users (mode 1777)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(sys::MkdirAll(dir, 0700));
    c.make();
    auto k = Open(dir);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().Text(), c.why) << c.name;
    EXPECT_TRUE(base::Is(k.error(), sys::ErrNotOwn)) << c.name;
    // Neither taken nor replaced: what is there stays for its owner to look at.
    EXPECT_EQ(sys::ReadFile(key).value_or(planted), planted) << c.name;
  }
}

// An endpoint of this system of the key: every answer carries the header, and a challenge is
// answered with its proof.
std::unique_ptr<Server> velnaServer(sys::Fd ln, std::string key) {
  auto s = std::make_unique<Server>(
      [key](Response& w, Request& r) {
        w.Headers().Set("X-Velna-Mcp", "1");
        if (auto c = r.Headers.Get(kChallengeHeader); !c.empty())
          w.Headers().Set(std::string(kProofHeader), Proof(key, c));
        HttpError(w, "nope", 405);
      },
      10s);
  s->Serve(std::move(ln));
  return s;
}

TEST(ListenKept, KeptFreeHeldAndTaken) {
  testing::TempHome home("mcpkeep");
  SetRetryForTest(5ms);
  std::string dir = home.Path();
  std::string portFile = sys::Join({dir, "mcp.port"});

  // No kept port: any free one, saved.
  auto k = *Open(dir);
  auto ln = k.ListenKept(base::Context(), 0s);
  ASSERT_TRUE(ln);
  int port = sys::LocalPort(ln->get());
  EXPECT_EQ(*sys::ReadFile(portFile), std::to_string(port));
  ln->Close();

  // Kept and free: taken at once, the file left as it was.
  ASSERT_FALSE(sys::WriteFile(portFile, std::to_string(port) + "\n", 0600));
  k = *Open(dir);
  ln = k.ListenKept(base::Context(), 0s);
  ASSERT_TRUE(ln);
  EXPECT_EQ(sys::LocalPort(ln->get()), port);
  EXPECT_EQ(*sys::ReadFile(portFile), std::to_string(port) + "\n");

  // Held by an endpoint of this system past the wait: a new port, the file unchanged.
  auto held = velnaServer(std::move(*ln), k.Key);
  EXPECT_TRUE(HeldByVelna(port));
  auto other = k.ListenKept(base::Context(), 30ms);
  ASSERT_TRUE(other);
  EXPECT_NE(sys::LocalPort(other->get()), port);
  EXPECT_EQ(*sys::ReadFile(portFile), std::to_string(port) + "\n");
  held->Close();
  other->Close();

  // Held by some other program: the new port is saved.
  auto plain = sys::ListenLoopback(0);
  int plainPort = sys::LocalPort(plain->get());
  ASSERT_FALSE(sys::WriteFile(portFile, std::to_string(plainPort), 0600));
  k = *Open(dir);
  auto taken = k.ListenKept(base::Context(), 0s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*sys::ReadFile(portFile), std::to_string(sys::LocalPort(taken->get())));
  SetRetryForTest(0s);
}

TEST(WantsStream, MethodAndAccept) {
  struct {
    std::string method, accept;
    bool want;
  } cases[] = {
      {"GET", "text/event-stream", true},
      {"GET", "application/json, text/event-stream", true},
      {"GET", "text/event-stream, application/json", true},
      {"GET", "application/json", false},
      {"GET", "", false},
      {"POST", "text/event-stream", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.Method = c.method;
    if (!c.accept.empty()) r.Headers.Add("accept", c.accept);
    EXPECT_EQ(WantsStream(r), c.want) << c.method << " " << c.accept;
  }
}

// A server on a free port with the handler, and its port.
struct served {
  std::unique_ptr<Server> srv;
  int port = 0;
};
served serve(Handler h, base::Duration headerTimeout = 10s, size_t maxHeader = 1 << 20) {
  auto ln = sys::ListenLoopback(0);
  served s{std::make_unique<Server>(std::move(h), headerTimeout, maxHeader),
           sys::LocalPort(ln->get())};
  s.srv->Serve(std::move(*ln));
  return s;
}

TEST(Server, KeepAliveBodiesAndLimits) {
  auto s = serve(
      [](Response& w, Request& r) {
        auto body = r.ReadBody(16);
        if (!body) return HttpError(w, body.error().Text(), 400);
        w.Headers().Set("X-Path", r.Path);
        (void)w.Write(r.Method + ":" + *body);
      },
      10s, 512);
  HttpClient c(s.port);
  // Two requests on one connection, one body by length, one in chunks.
  auto a = c.Do("POST", "/mcp/a%20b?x=1", {}, "hello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Body, "POST:hello");
  EXPECT_EQ(a->Header("X-Path"), "/mcp/a b");
  ASSERT_TRUE(c.Send("POST", "/x", {"Transfer-Encoding: chunked"},
                     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false));
  auto b = c.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Body, "POST:abcde");
  // A body over the limit: 400 with the reader's error, and the connection ends.
  auto big = c.Do("POST", "/x", {}, std::string(17, 'b'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Status, 400);
  EXPECT_EQ(big->Body, "http: request body too large\n");
  EXPECT_EQ(big->Header("Connection"), "close");

  // A head over the limit.
  HttpClient h(s.port);
  auto huge = h.Do("GET", "/x", {"X-Big: " + std::string(600, 'x')});
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->Status, 431);
  // A broken request line.
  HttpClient bad(s.port);
  ASSERT_TRUE(bad.Send("NOPE", "", {}, "", false));
  auto refused = bad.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 400);
}

TEST(Server, HeadTimeLimit) {
  auto s = serve([](Response& w, Request&) { (void)w.Write("x"); }, 50ms);
  HttpClient c(s.port);
  ASSERT_FALSE(sys::SendAll(c.fd(), "GET / HTTP/1.1\r\n"));
  // The rest never comes: the server ends the connection.
  char buf[16];
  ASSERT_TRUE(sys::WaitReadable(c.fd(), 10s));
  EXPECT_EQ(*sys::Read(c.fd(), buf, sizeof buf), 0u);
}

// Whether the server ends the connection (the client reads its end) within the limit.
bool endsWithin(HttpClient& c, base::Duration limit) {
  char buf[256];
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero() || !sys::WaitReadable(c.fd(), left)) return false;
    auto n = sys::Read(c.fd(), buf, sizeof buf);
    if (!n || *n == 0) return true;
  }
}

TEST(Server, BodiesAreReadWithinTheReadTimeOrNotAtAll) {
  auto s = serve(
      [](Response& w, Request& r) {
        if (r.Path == "/refuse") return HttpError(w, "unknown session", 401);
        auto body = r.ReadBody(1 << 20);
        if (!body) return HttpError(w, body.error().Text(), 400);
        (void)w.Write(*body);
      },
      300ms);
  // A body that stops coming: the read ends at the deadline, and so does the connection.
  HttpClient slow(s.port);
  ASSERT_TRUE(slow.Send("POST", "/read", {"Content-Length: 10"}, "abc", false));
  auto timedOut = slow.Read();
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->Status, 400);
  EXPECT_EQ(timedOut->Body, "http: request body read timed out\n");
  EXPECT_TRUE(endsWithin(slow, 10s));
  // A body the handler leaves unread is never waited for: the answer, then the end at once.
  HttpClient refused(s.port);
  ASSERT_TRUE(refused.Send("POST", "/refuse", {"Content-Length: 1000"}, "", false));
  auto answer = refused.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 401);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(endsWithin(refused, 250ms)) << "the server waited for a body it did not want";
  // One that came whole keeps its connection.
  HttpClient whole(s.port);
  ASSERT_TRUE(whole.Do("POST", "/read", {}, "one"));
  auto again = whole.Do("POST", "/read", {}, "two");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "two");
}

TEST(Server, AtTheBoundANewcomerWaitsForRoom) {
  Server::SetBoundsForTest(2, 60s);
  std::atomic<int> reading{0};
  base::Signal bothIn;
  auto s = serve(
      [&](Response& w, Request& r) {
        if (++reading == 2) bothIn.Set();
        auto body = r.ReadBody(1 << 20);
        if (!body) return HttpError(w, body.error().Text(), 400);
        (void)w.Write("got " + *body);
      },
      300ms);
  Server::SetBoundsForTest(0, {});
  // Both places are held by requests whose bodies never come; the next request is answered
  // once their read time has passed, not turned away.
  HttpClient a(s.port), b(s.port);
  ASSERT_TRUE(a.Send("POST", "/x", {"Content-Length: 5"}, "", false));
  ASSERT_TRUE(b.Send("POST", "/x", {"Content-Length: 5"}, "", false));
  ASSERT_TRUE(bothIn.WaitFor(10s));
  HttpClient c(s.port);
  auto served = c.Do("POST", "/x", {}, "late");
  ASSERT_TRUE(served) << "the newcomer was turned away";
  EXPECT_EQ(served->Body, "got late");
  EXPECT_TRUE(endsWithin(a, 10s));
  EXPECT_TRUE(endsWithin(b, 10s));
}

TEST(Server, HeadsOfManyFieldsAndIdleOrExtraConnections) {
  Server::SetBoundsForTest(2, 100ms);
  auto s = serve([](Response& w, Request& r) { (void)w.Write(r.Headers.Get("X-A")); });
  Server::SetBoundsForTest(0, {});
  auto eof = [](HttpClient& c) {
    char buf[16];
    return sys::WaitReadable(c.fd(), 10s) && sys::Read(c.fd(), buf, sizeof buf).value_or(1) == 0;
  };
  // Fields past the bound are refused, however small; the bound itself is served.
  std::vector<std::string> fields(Server::kMaxHeaderFields - 1, "X-A: 1");
  HttpClient fits(s.port);
  auto ok = fits.Do("GET", "/x", fields);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "1");
  fields.push_back("X-B: 2");
  HttpClient many(s.port);
  auto refused = many.Do("GET", "/x", fields);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 431);
  // A connection idle past its time is ended.
  EXPECT_TRUE(eof(fits));

  // Two connections at most: a third takes the place of one that waits idle.
  HttpClient a(s.port), b(s.port);
  ASSERT_TRUE(a.Do("GET", "/x", {"X-A: a"}));
  ASSERT_TRUE(b.Do("GET", "/x", {"X-A: b"}));
  HttpClient c(s.port);
  auto third = c.Do("GET", "/x", {"X-A: c"});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Body, "c");
  EXPECT_TRUE(eof(a) || eof(b));

  // However fast they come, idle connections stay within the bound: each newcomer ends one
  // that waits, so no more than two are open once the last has been served.
  std::vector<std::unique_ptr<HttpClient>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<HttpClient>(s.port));
  HttpClient last(s.port);
  ASSERT_TRUE(last.Do("GET", "/x", {"X-A: last"}));
  int open = 0;
  for (auto& f : flood) {
    char buf[16];
    bool ended =
        sys::WaitReadable(f->fd(), 0ms) && sys::Read(f->fd(), buf, sizeof buf).value_or(1) == 0;
    open += !ended;
  }
  EXPECT_LE(open, 1);
}

TEST(Server, HangupCancelsAndCloseEndsConnections) {
  base::Signal started, canceled;
  std::atomic<int> inHandler{0};
  auto s = serve([&](Response& w, Request& r) {
    ++inHandler;
    if (r.Path == "/wait") {
      started.Set();
      r.Ctx.Done().Wait();
      canceled.Set();
    } else if (r.Path == "/quick") {
      (void)w.Write("q");
    } else {
      // A stream that runs until the server closes.
      w.WriteHeader(200);
      (void)w.Flush();
      r.Ctx.Done().Wait();
    }
    --inHandler;
  });
  {
    HttpClient c(s.port);
    ASSERT_TRUE(c.Send("POST", "/wait", {}, "{}"));
    ASSERT_TRUE(started.WaitFor(10s));
    c.Close();
    EXPECT_TRUE(canceled.WaitFor(10s));
  }
  HttpClient a(s.port), b(s.port);
  ASSERT_TRUE(a.Send("GET", "/stream", {}));
  auto head = a.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  // b is idle between requests; both end with the close.
  auto idle = b.Do("GET", "/quick", {});
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Body, "q");
  s.srv->Close();
  EXPECT_EQ(inHandler.load(), 0);
  auto last = a.ReadChunk();
  EXPECT_TRUE(!last || last->empty());
  char buf[16];
  ASSERT_TRUE(sys::WaitReadable(b.fd(), 10s));
  EXPECT_EQ(*sys::Read(b.fd(), buf, sizeof buf), 0u);
}

TEST(Streams, NotificationsKeepalivesAndEnd) {
  Streams streams;
  streams.Keepalive = 10ms;
  base::Signal serving;
  auto s = serve([&](Response& w, Request& r) {
    serving.Set();
    streams.Serve(w, r, r.Path);
  });
  HttpClient c(s.port);
  ASSERT_TRUE(c.Send("GET", "/t", {"Accept: text/event-stream"}));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  auto chunk = c.ReadChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, ": keepalive\n\n");
  EXPECT_EQ(chunk->size(), 13u);
  // Two notifications while no write happens come as one change.
  streams.Keepalive = 1h;
  c.ReadChunk();  // the keep-alive that may be under way
  std::string want =
      "event: message\ndata: "
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
  EXPECT_EQ(want.size(), 84u);
  streams.NotifyAll();
  streams.NotifyAll();
  std::string got;
  while (got.size() < want.size()) {
    auto more = c.ReadChunk();
    ASSERT_TRUE(more);
    if (*more != ": keepalive\n\n") got += *more;
  }
  EXPECT_TRUE(got == want || got == want + want) << got;
  c.Close();
  s.srv->Close();
}

}  // namespace
}  // namespace velna::mcpkeep

// The wire, byte for byte, against a scripted core on the other end of a socket pair.
#include "tc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sys/net.h"
#include "tc/stream.h"

namespace velna::tc {
namespace {

// The exact line the client writes first: 82 bytes with its newline. That is why each test takes
// 82 bytes from the fake before it scripts any call.
constexpr std::string_view kHelloLine =
    R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"generation":1,"framed":true}})"
    "\n";
// A hello answer the client accepts, in framed mode. OpenWith writes it before the client is
// opened, so it is already waiting in the socket when the client reads.
constexpr std::string_view kHelloAnswer =
    R"({"jsonrpc":"2.0","id":0,"result":{"generation":1,"version":"1.0","framed":true,)"
    R"("methods":["terminal.run"],"features":[],"core":{"name":"velna"}}})"
    "\n";

// One frame as the fake core sees it. TakeFrame gives channel ~0u and kind 0xff when the header
// was cut short.
struct Frame {
  uint32_t ch = 0;
  uint8_t kind = 0;
  std::string payload;
};

// Little-endian, low byte first: 4 gives the bytes 04 00 00 00, and 0x10078 gives 78 00 01 00.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The 9-byte header and then the payload. Channel 3, kind 0 and payload "ab" give 03 00 00 00, 00,
// 02 00 00 00 and then "ab".
std::string Framed(uint32_t ch, uint8_t kind, std::string_view payload) {
  std::string f = U32(ch);
  f += static_cast<char>(kind);
  f += U32(static_cast<uint32_t>(payload.size()));
  f += payload;
  return f;
}

// The core's end: reads what the client sent and writes what the script says.
class Fake {
 public:
  // A connected pair of stream sockets: mine_ stays with the fake core and theirs_ is handed to
  // the client.
  Fake() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mine_ = sys::Fd(sv[0]);
    theirs_ = sys::Fd(sv[1]);
  }
  // Works once. Afterwards theirs_ is empty and the client owns that descriptor.
  sys::Fd TakeClientEnd() { return std::move(theirs_); }
  // A send that takes fewer bytes than given fails the test rather than retrying the rest.
  void Put(std::string_view bytes) {
    ASSERT_EQ(send(mine_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Stops early on EOF or a read error. The shorter result is then what the caller's checks
  // compare.
  std::string Take(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(mine_.get(), s.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
  }
  void PutFrame(uint32_t ch, uint8_t kind, std::string_view payload) {
    Put(Framed(ch, kind, payload));
  }
  Frame TakeFrame() {
    auto h = Take(9);
    // A cut-short header yields values that no frame in these tests uses, so the checks fail
    // instead of reading a length from garbage.
    if (h.size() < 9) return {~0u, 0xff, {}};
    // Builds a little-endian u32 from offset at, starting with the highest byte: 05 00 00 00 at
    // offset 5 gives a payload length of 5.
    auto u = [&](int at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(h[at + i]);
      return v;
    };
    return {u(0), static_cast<uint8_t>(h[4]), Take(u(5))};
  }
  // Answers the next call with the result (a JSON text), checking its method.
  void Answer(std::string_view method, std::string_view result) {
    auto f = TakeFrame();
    ASSERT_EQ(f.ch, 0u);
    auto at = f.payload.find(R"("method":")");
    ASSERT_NE(at, std::string::npos) << f.payload;
    // 10 is the length of "method":" so this substring is the method's name.
    ASSERT_EQ(f.payload.substr(at + 10, method.size()), method) << f.payload;
    // The client's request begins with {"id": which is six characters, and the id runs to the
    // first comma: {"id":7,"jsonrpc"… gives "7".
    auto id = f.payload.substr(6, f.payload.find(',') - 6);
    PutFrame(0, frameData, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result));
  }
  // The client's reader then sees EOF, and its writes fail.
  void Hangup() { mine_.Close(); }
  int fd() const { return mine_.get(); }

 private:
  sys::Fd mine_, theirs_;
};

// Because the answer is queued ahead, Open can read it right after writing its own hello line,
// with no second thread scripting the fake.
Result<std::shared_ptr<Client>> OpenWith(Fake& f, std::string_view answer = kHelloAnswer) {
  f.Put(answer);
  return Client::Open(base::Context(), f.TakeClientEnd(), "fake");
}

TEST(Hello, BytesAndTheFirstCalls) {
  Fake f;
  auto c = OpenWith(f);
  ASSERT_TRUE(c) << c.error().Text();
  // The hello line is in the socket once Open returns, whole and byte for byte.
  EXPECT_EQ(f.Take(82), kHelloLine);
  EXPECT_EQ((*c)->hello().version, "1.0");
  EXPECT_EQ((*c)->hello().methods, std::vector<std::string>{"terminal.run"});

  auto first = std::async(std::launch::async, [&] {
    ServerStatus st;
    auto e = (*c)->Call(base::Context(), "server.status", json::Raw{}, &st);
    return std::pair(e, st);
  });
  auto req = f.TakeFrame();
  EXPECT_EQ(req.ch, 0u);
  EXPECT_EQ(req.kind, frameData);
  // Keys come out sorted and an empty json::Raw is sent as {}. Id 1 follows the hello's 0.
  EXPECT_EQ(req.payload, R"({"id":1,"jsonrpc":"2.0","method":"server.status","params":{}})");
  // Notifications and replies without an id, or with a null one, are passed over.
  f.PutFrame(0, frameData, R"({"jsonrpc":"2.0","method":"terminal.changed","params":{}})");
  f.PutFrame(0, frameData, R"({"jsonrpc":"2.0","id":null,"result":{"pid":9}})");
  // An "error":null beside a result counts as success, and the result is unmarshalled into st.
  f.PutFrame(0, frameData,
             R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"pid":7,)"
             R"("version":"1.0","uptime_ms":12.5}})");
  auto [err, st] = first.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(st.pid, 7);
  EXPECT_EQ(st.uptime_ms, 12.5);

  // The next call gets id 2, and its params carry the terminal's address.
  auto second = std::async(std::launch::async, [&] { return (*c)->Kill(base::Context(), "t1"); });
  EXPECT_EQ(f.TakeFrame().payload,
            R"({"id":2,"jsonrpc":"2.0","method":"terminal.kill","params":{"terminal":"t1"}})");
  f.PutFrame(0, frameData,
             R"({"id":2,"error":{"code":1,"message":"finished","data":{"kind":"finished"}}})");
  auto e = second.get();
  // When the message equals data.kind, the kind is not repeated in the text.
  EXPECT_EQ(e.Text(), "tc: finished");
  EXPECT_TRUE(IsKind(e, "finished"));
  // Wrapped with only its text, the error no longer carries the kind.
  EXPECT_FALSE(IsKind(base::Wrapf(e, "x: {}", e.Text()), "finished"));
}

TEST(Hello, Refusals) {
  struct Case {
    std::string answer;  // empty: the core hangs up
    std::string want;    // empty: success
  };
  // The first answer, with only framed true, passes. The fourth lacks its closing brace, so its
  // parse error is checked only up to the "tc: hello: " prefix. The last is an empty answer.
  const Case cases[] = {
      {R"({"id":0,"error":null,"result":{"framed":true}})"
       "\n",
       ""},
      {R"({"id":0,"error":{"code":3,"message":"too old","data":{"kind":"version"}}})"
       "\n",
       "tc: too old (version)"},
      {R"({"id":0,"result":{"framed":false}})"
       "\n",
       "tc: the core didn't switch to framed mode"},
      {"{\"id\":0,\"result\":{\"framed\":true}\n", "tc: hello: "},
      {"", "tc: no hello from fake: EOF"},
  };
  for (const auto& tc : cases) {
    Fake f;
    f.Put(tc.answer);
    // Shutting down the write side gives the client EOF while the fake's descriptor stays open.
    if (tc.answer.empty()) shutdown(f.fd(), SHUT_WR);
    auto c = Client::Open(base::Context(), f.TakeClientEnd(), "fake");
    if (tc.want.empty()) {
      EXPECT_TRUE(c) << tc.answer << c.error().Text();
    } else {
      ASSERT_FALSE(c) << tc.answer;
      EXPECT_EQ(c.error().Text().substr(0, tc.want.size()), tc.want) << c.error().Text();
    }
  }
}

TEST(Hello, BoundedWhenTheCoreSaysNothing) {
  // The shortened limit applies to the Open below; it is reset at once so later tests get
  // kHelloLimit again.
  helloLimit.Set(std::chrono::milliseconds(50));
  Fake f;
  auto c = Client::Open(base::Context(), f.TakeClientEnd(), "fake");
  helloLimit.Set({});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tc: no hello from fake: i/o timeout");
}

TEST(Dial, NoCoreAndAnotherUsersCore) {
  // The pid in the name keeps concurrent runs of this test apart.
  auto dir = sys::TempDir() + "/tcdial" + std::to_string(getpid());
  ASSERT_FALSE(sys::MkdirAll(dir, 0777));
  // Set after MkdirAll so that the umask cannot narrow the mode: the child, running as another
  // user, has to create the socket in this directory.
  chmod(dir.c_str(), 0777);
  auto sock = dir + "/c.sock";
  auto c = Client::Dial(base::Context(), sock);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoCore));
  // 25 is the length of "tc: no core answers at " plus the ": " after the path, so the check
  // covers everything before the system's own error text.
  EXPECT_EQ(c.error().Text().substr(0, 25 + sock.size()), "tc: no core answers at " + sock + ": ");

  // Only root can switch the child to another user.
  if (geteuid() == 0) {
    // A core that runs as another user is never spoken to.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The socket is created after the switch, so it belongs to user 65534.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      auto l = sys::ListenUnix(sock);
      if (!l) _exit(2);
      (void)!write(ready[1], "r", 1);
      // Keeps the listener open until the parent kills the child.
      pause();
      _exit(0);
    }
    char b;
    // With its own write end closed, the parent's read returns 0 instead of blocking if the child
    // exits without writing.
    close(ready[1]);
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    auto other = Client::Dial(base::Context(), sock);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_FALSE(other);
    // This refusal is not ErrNoCore: something did listen, but as another user.
    EXPECT_FALSE(base::Is(other.error(), ErrNoCore));
    EXPECT_NE(other.error().Text().find("runs as user 65534"), std::string::npos)
        << other.error().Text();
  }
  unlink(sock.c_str());
  rmdir(dir.c_str());
}

TEST(Frames, SixteenMiBAndOneByteMore) {
  Fake f;
  auto c = OpenWith(f);
  ASSERT_TRUE(c);
  f.Take(82);
  auto s = std::async(std::launch::async, [&] {
    return (*c)->Attach(base::Context(), {.terminal = "t1", .cols = 80, .rows = 24});
  });
  f.Answer("terminal.attach", R"({"channel":4,"terminal":{"address":"t1","state":"live"}})");
  auto stream = s.get();
  ASSERT_TRUE(stream) << stream.error().Text();
  // A payload of exactly kMaxFrame bytes is still accepted.
  std::string big(kMaxFrame, 'x');
  f.PutFrame(4, frameData, big);
  std::string got(kMaxFrame, '\0');
  size_t n = 0;
  // Read may return fewer bytes than asked, so the loop runs until the whole frame has been read.
  while (n < kMaxFrame) {
    auto r = (*stream)->Read(got.data() + n, kMaxFrame - n);
    ASSERT_TRUE(r) << r.error().Text();
    n += *r;
  }
  EXPECT_EQ(got, big);

  auto pending = std::async(std::launch::async, [&] {
    return (*c)->Call(base::Context(), "server.status", json::Raw{}, nullptr);
  });
  // Reading the 16 MiB made the stream acknowledge it. That ack is written before the call's
  // frame.
  f.TakeFrame();  // the ack
  EXPECT_EQ(f.TakeFrame().ch, 0u);
  // The header alone: the client reads no further.
  f.Put(U32(4) + '\0' + U32(kMaxFrame + 1));
  // The waiting call fails with the reader's reason wrapped. 16777217 is kMaxFrame plus one.
  EXPECT_EQ(pending.get().Text(), "tc: lost the core: tc: a frame of 16777217 bytes");
  EXPECT_TRUE((*c)->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ((*c)->Err().Text(), "tc: a frame of 16777217 bytes");
  char b[8];
  // The stream reports the same loss, and Lost tells it apart from an end the core sent.
  auto r = (*stream)->Read(b, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tc: lost the core: tc: a frame of 16777217 bytes");
  EXPECT_TRUE((*stream)->Lost());
}

TEST(Frames, EarlyFramesComeFirstAndAnEarlyEndUnregisters) {
  Fake f;
  auto c = OpenWith(f);
  ASSERT_TRUE(c);
  f.Take(82);
  // Attaches and answers with channel ch. Frames already sent on ch wait in the client until the
  // stream registers.
  auto attach = [&](uint32_t ch) {
    auto s = std::async(std::launch::async, [&] {
      return (*c)->Attach(base::Context(), {.terminal = "t", .cols = 1, .rows = 1});
    });
    f.Answer("terminal.attach",
             fmt::format(R"({{"channel":{},"terminal":{{"address":"t","state":"live"}}}})", ch));
    return s.get();
  };
  // Nothing is attached yet, so these frames are kept as early frames of channels 5 and 6.
  f.PutFrame(5, frameData, "one ");
  f.PutFrame(5, frameData, "two");
  // Channel 6 gets output and then its end before it is registered. Registering it hands over
  // both, in order.
  f.PutFrame(6, frameData, "gone");
  f.PutFrame(6, frameEnd, "exited");
  auto s5 = attach(5);
  auto s6 = attach(6);
  ASSERT_TRUE(s5 && s6);
  f.PutFrame(5, frameData, " three");
  f.PutFrame(6, frameData, "never");  // the channel ended: kept aside, not delivered
  f.PutFrame(5, frameEnd, "");
  std::string all;
  char b[64];
  for (;;) {
    auto r = (*s5)->Read(b, sizeof b);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Text();
      break;
    }
    all.append(b, *r);
  }
  // The early frames come first, then the one sent after the attach, then the end as EOF.
  EXPECT_EQ(all, "one two three");
  auto r = (*s6)->Read(b, sizeof b);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(b, *r), "gone");
  // The reason is the payload of the core's end frame.
  EXPECT_EQ((*s6)->reason(), "exited");
  r = (*s6)->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
  f.Hangup();
  ASSERT_TRUE((*c)->Done().WaitFor(std::chrono::seconds(10)));
  // Streams that ended before the connection did are not counted as lost when it ends.
  EXPECT_FALSE((*s6)->Lost());
  EXPECT_FALSE((*s5)->Lost());
}

// A core that floods frames on channels nobody attached: the client holds them up to a bound
// across all channels, each frame counted, and then ends the connection saying why.
TEST(Frames, EarlyFramesAreBoundedAcrossChannels) {
  struct Case {
    uint32_t channels;
    size_t payload;  // bytes of each frame
    std::string want;
  };
  // 63 frames of 256 KiB and their cost fit in 16 MiB, the 64th does not; of empty frames,
  // 262,144 fit.
  const Case cases[] = {
      {64, 256 << 10, "tc: 64 frames (16777216 bytes) came for channels not attached"},
      {1, 0, "tc: 262145 frames (0 bytes) came for channels not attached"},
  };
  // Each case starts on a new socket pair and a new client.
  for (const auto& tc : cases) {
    Fake f;
    auto c = OpenWith(f);
    ASSERT_TRUE(c);
    f.Take(82);
    // Within the bound, and handed over at the attach: what is handed over no longer counts.
    f.PutFrame(9, frameData, std::string(12 << 20, 'e'));
    auto s = std::async(std::launch::async, [&] {
      return (*c)->Attach(base::Context(), {.terminal = "t", .cols = 1, .rows = 1});
    });
    f.Answer("terminal.attach", R"({"channel":9,"terminal":{"address":"t","state":"live"}})");
    ASSERT_TRUE(s.get());
    // Twice the bound, written on its own thread: the client stops reading at the bound.
    std::thread flood([&] {
      // A frame template; only its four channel bytes change from frame to frame.
      std::string frame = U32(0) + static_cast<char>(frameData) +
                          U32(static_cast<uint32_t>(tc.payload)) + std::string(tc.payload, 'x');
      // Twice the bound in frames: 33554432 / 262208 gives 127 frames of 256 KiB, and 33554432 /
      // 64 gives 524288 empty ones.
      size_t frames = 2 * kMaxEarly / (tc.payload + kEarlyFrameCost);
      std::string batch;
      for (size_t i = 0; i < frames; ++i) {
        // Channels start at 10, so none of them is the attached 9. The 64-channel case spreads the
        // frames, and the 1-channel case puts all of them on 10.
        uint32_t ch = 10 + static_cast<uint32_t>(i % tc.channels);
        // Overwrites the little-endian channel field at the start of the header.
        for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(ch >> (8 * b));
        batch += frame;
        // Writes in batches of at least 1 MiB. The last frame flushes whatever is left.
        if (batch.size() >= (1 << 20) || i + 1 == frames) {
          for (std::string_view rest = batch; !rest.empty();) {
            ssize_t w = send(f.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
            // Once the client is closed, send fails and the thread returns, so the join below
            // finishes.
            if (w <= 0) return;
            rest.remove_prefix(static_cast<size_t>(w));
          }
          batch.clear();
        }
      }
    });
    // The client should end the connection on its own once the bound is passed. Done is awaited,
    // with a wide margin, before anything is checked.
    bool ended = (*c)->Done().WaitFor(std::chrono::seconds(60));
    (*c)->Close();  // the flood's writes fail from now on
    flood.join();
    ASSERT_TRUE(ended) << tc.want;
    EXPECT_EQ((*c)->Err().Text(), tc.want);
  }
}

TEST(Errors, Texts) {
  struct Case {
    std::string error, want;
  };
  // A message equal to data.kind prints alone; a different one gets the kind in parentheses;
  // without data only the message is shown; and an error that is not an object is shown as its raw
  // JSON.
  const Case cases[] = {
      {R"({"code":1,"message":"not_found","data":{"kind":"not_found"}})", "tc: not_found"},
      {R"({"code":1,"message":"no such terminal","data":{"kind":"not_found"}})",
       "tc: no such terminal (not_found)"},
      {R"({"code":1,"message":"it broke"})", "tc: it broke"},
      {R"("just text")", R"(tc: "just text")"},
  };
  Fake f;
  auto c = OpenWith(f);
  ASSERT_TRUE(c);
  f.Take(82);
  for (const auto& tc : cases) {
    // Every Get takes a new id, so each answer below has to be matched to its own request.
    auto call = std::async(std::launch::async, [&] { return (*c)->Get(base::Context(), "t"); });
    auto req = f.TakeFrame();
    auto id = req.payload.substr(6, req.payload.find(',') - 6);
    // An answer with only an error member and no jsonrpc key is still taken.
    f.PutFrame(0, frameData, fmt::format(R"({{"id":{},"error":{}}})", id, tc.error));
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.want);
  }
}

TEST(Close, PendingCallsAreLostAndLaterOnesRefused) {
  Fake f;
  auto c = OpenWith(f);
  ASSERT_TRUE(c);
  f.Take(82);
  auto pending =
      std::async(std::launch::async, [&] { return (*c)->List(base::Context(), {}, false); });
  // List sends both of its params, even when labels is empty and all is false.
  EXPECT_EQ(
      f.TakeFrame().payload,
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.list","params":{"all":false,"labels":{}}})");
  (*c)->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  // A call that was waiting when the client closed fails with the closed socket's text, wrapped as
  // lost.
  EXPECT_EQ(r.error().Text(), "tc: lost the core: use of closed network connection");
  EXPECT_TRUE((*c)->Done().IsSet());
  // Calls made after the end are refused before anything is sent, with a different text.
  EXPECT_EQ((*c)->Get(base::Context(), "t").error().Text(),
            "tc: the connection to the core has ended");
}

TEST(Calls, ContextEndsFirstAndTheLateReplyIsDropped) {
  Fake f;
  auto c = OpenWith(f);
  ASSERT_TRUE(c);
  f.Take(82);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto call = std::async(std::launch::async, [&] { return (*c)->Get(ctx, "t"); });
  f.TakeFrame();
  cancel();
  // A call whose context ends returns the context's error as it stands, unwrapped.
  EXPECT_EQ(call.get().error().Text(), "context canceled");
  // This late reply to id 1 comes after its caller gave up. It must be dropped and not handed to
  // the next call, which has id 2.
  f.PutFrame(0, frameData, R"({"id":1,"result":{"address":"t","state":"live"}})");
  auto next = std::async(std::launch::async, [&] { return (*c)->Get(base::Context(), "u"); });
  f.Answer("terminal.get", R"({"address":"u","state":"exited","exit_code":0})");
  auto t = next.get();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, "u");
  // The state "exited" makes Live false, and an exit_code of 0 is kept.
  EXPECT_FALSE(t->Live());
  EXPECT_EQ(t->exit_code, 0);
}

TEST(Records, KeyOrdersAndOmissions) {
  auto run = RunParams::Template();
  // The template sets only no_parent and no_notify; every unset field is left out.
  EXPECT_EQ(*json::Marshal(run), R"({"no_parent":true,"no_notify":true})");
  run.argv = {"bash", "-l"};
  run.cwd = "/w";
  run.env = {{"TERM", "xterm-256color"}};
  run.name = "ve-1";
  run.labels = {{"velna-term", "shell"}};
  run.size = Size{0, 0};
  // Keys follow the field order, not the alphabet. size is written with its zeros because it was
  // set.
  EXPECT_EQ(*json::Marshal(run),
            R"({"argv":["bash","-l"],"cwd":"/w","env":{"TERM":"xterm-256color"},"name":"ve-1",)"
            R"("labels":{"velna-term":"shell"},"size":{"cols":0,"rows":0},"no_parent":true,)"
            R"("no_notify":true})");
  // cols and rows are written even as zeros; unset optional fields are left out.
  EXPECT_EQ(*json::Marshal(AttachParams{.terminal = "t", .resumed = true}),
            R"({"terminal":"t","cols":0,"rows":0,"resumed":true})");
  EXPECT_EQ(*json::Marshal(Display{.cell = {8, 16}}), R"({"cell":[8,16]})");
  // exit_code 0 is kept because it was set, and an empty Status still writes its state as "".
  Terminal t{.address = "a", .state = "exited", .exit_code = 0, .status = Status{}};
  EXPECT_EQ(*json::Marshal(t), R"({"address":"a","state":"exited","exit_code":0,)"
                               R"("status":{"state":""}})");
}

// A stream on a scripted channel 3.
struct StreamFixture : ::testing::Test {
  Fake f;
  std::shared_ptr<Client> c;
  std::shared_ptr<Stream> s;
  // Every stream in the fixture is answered on channel 3, with an 80-by-24 terminal.
  void Attach(bool observe = false) {
    auto opened = OpenWith(f);
    ASSERT_TRUE(opened);
    c = *opened;
    f.Take(82);
    auto a = std::async(std::launch::async, [&] {
      return c->Attach(base::Context(),
                       {.terminal = "t", .cols = 80, .rows = 24, .observe = observe});
    });
    f.Answer("terminal.attach",
             R"({"channel":3,"terminal":{"address":"t","state":"live","cols":80,"rows":24}})");
    auto r = a.get();
    ASSERT_TRUE(r) << r.error().Text();
    s = *r;
  }
  // Reads what is buffered, up to the error that ends the stream (once the connection has ended).
  base::Error ReadToEnd() {
    // Blocks until the stream has an error to give, so it returns only once the stream or the
    // connection has ended.
    std::vector<std::string> chunks;
    for (;;) {
      if (auto err = s->ReadChunks(chunks)) return err;
    }
  }
  // The next frame the client sends after everything before it: a call ends the check.
  Frame NextSent() {
    // The sync call goes out after every frame that was already queued. Whatever frame the fake
    // takes first was therefore sent before it.
    auto sync = std::async(std::launch::async, [&] { return c->Get(base::Context(), "sync"); });
    auto fr = f.TakeFrame();
    // If the first frame is on channel 0 it is the sync call itself, so nothing else was pending;
    // it is answered by its id. Otherwise the call comes next, and Answer takes it.
    if (fr.ch == 0) {
      f.PutFrame(0, frameData,
                 R"({"id":)" + fr.payload.substr(6, fr.payload.find(',') - 6) +
                     R"(,"result":{"address":"sync","state":"live"}})");
    } else {
      f.Answer("terminal.get", R"({"address":"sync","state":"live"})");
    }
    sync.get();
    return fr;
  }
  // Returns once the client has taken every frame put before: the call's answer comes after them.
  void Received() {
    // One reader handles frames in order, so by the time the sync answer has come back, every
    // frame put before it has been taken.
    auto sync = std::async(std::launch::async, [&] { return c->Get(base::Context(), "sync"); });
    f.Answer("terminal.get", R"({"address":"sync","state":"live"})");
    ASSERT_TRUE(sync.get());
  }
  std::string ReadSome(size_t n) {
    std::string b(n, '\0');
    auto r = s->Read(b.data(), n);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed read leaves an empty string.
    b.resize(r ? *r : 0);
    return b;
  }
};

TEST_F(StreamFixture, OutputThenEnd) {
  Attach();
  f.PutFrame(3, frameData, "hello ");
  f.PutFrame(3, frameData, "world");
  f.PutFrame(3, frameEnd, "exited");
  Received();
  EXPECT_EQ(ReadSome(64), "hello world");
  char b[4];
  auto r = s->Read(b, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
  EXPECT_FALSE(s->Lost());
  EXPECT_EQ(s->reason(), "exited");
  auto ack = f.TakeFrame();
  EXPECT_EQ(ack.ch, 3u);
  EXPECT_EQ(ack.kind, frameAck);
  // 11 is the length of "hello world", the two payloads read together.
  EXPECT_EQ(ack.payload, U32(11));
  // Closing after the core's end sends nothing.
  EXPECT_FALSE(s->Close());
  // The next frame out is the sync call, so Close queued no detach.
  EXPECT_EQ(NextSent().ch, 0u);
}

TEST_F(StreamFixture, ConnectionEndAfterBufferedOutput) {
  Attach();
  f.PutFrame(3, frameData, "left");
  f.Hangup();
  ASSERT_TRUE(c->Done().WaitFor(std::chrono::seconds(10)));
  // Output buffered before the connection ended can still be read; the loss shows only after it.
  EXPECT_EQ(ReadSome(64), "left");
  char b[4];
  auto r = s->Read(b, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tc: lost the core: EOF");
  EXPECT_TRUE(s->Lost());
  // The loss wraps the reader's EOF, so it still matches ErrEOF, and Lost tells the two apart.
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));  // wrapped, as %w keeps it
}

TEST_F(StreamFixture, AcksCountWhatEachReadTook) {
  Attach();
  // 30 bytes in three payloads: 25 + 2 + 3.
  f.PutFrame(3, frameData, std::string(25, 'z'));
  f.PutFrame(3, frameData, "ab");
  f.PutFrame(3, frameData, "cde");
  NextSent();  // the output has arrived
  // A read of 10 from the first payload leaves 15 of it, and sends an ack of 10.
  EXPECT_EQ(ReadSome(10), std::string(10, 'z'));
  // One wake takes every payload waiting, and acknowledges them at once: no more, no less.
  std::vector<std::string> chunks;
  ASSERT_FALSE(s->ReadChunks(chunks));
  EXPECT_EQ(chunks, (std::vector<std::string>{std::string(15, 'z'), "ab", "cde"}));
  auto a1 = f.TakeFrame(), a2 = f.TakeFrame();
  EXPECT_EQ(a1.kind, frameAck);
  EXPECT_EQ(a1.payload, U32(10));
  EXPECT_EQ(a2.kind, frameAck);
  // 15 + 2 + 3 = 20, acknowledged as one amount for one wake.
  EXPECT_EQ(a2.payload, U32(20));
  EXPECT_EQ(NextSent().ch, 0u);  // and nothing else
}

// What the core sent and the node has not read, and so not acknowledged, is bounded: a core
// that sends past it ends the connection, saying so.
TEST_F(StreamFixture, ACoreThatIgnoresTheWindowEndsTheConnection) {
  Attach();
  const std::string mib(1 << 20, 'w');
  // One MiB short of the window goes unacknowledged.
  for (size_t i = 0; i < kWindow / mib.size() - 1; ++i) f.PutFrame(3, frameData, mib);
  Received();
  // What was read makes room again.
  EXPECT_EQ(ReadSome(mib.size()), mib);
  EXPECT_EQ(NextSent().kind, frameAck);
  f.PutFrame(3, frameData, mib);
  // These two MiB fill the window exactly, so the one byte that follows is past it.
  f.PutFrame(3, frameData, mib);
  Received();
  f.PutFrame(3, frameData, "x");
  const std::string want = fmt::format(
      "tc: the core sent 1 bytes on channel 3 past the {} it may have unacknowledged", kWindow);
  ASSERT_TRUE(c->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ReadToEnd().Text(), "tc: lost the core: " + want);
  EXPECT_EQ(c->Err().Text(), want);
  EXPECT_TRUE(s->Lost());
}

// An attach answered with a channel in use is refused, and the connection ends before anything
// sent on that channel reaches the stream that has it.
TEST_F(StreamFixture, AChannelInUseIsRefused) {
  // Channel 3 is held by the first stream, and channel 0 carries the calls; the core may give
  // neither.
  for (uint32_t ch : {3u, 0u}) {
    SCOPED_TRACE(ch);
    // Each round starts on a new socket pair and a new client.
    f = Fake();
    Attach();
    auto second = std::async(std::launch::async, [&] {
      return c->Attach(base::Context(), {.terminal = "u", .cols = 80, .rows = 24});
    });
    // The answer and output on channel 3 right after it, in one write: the client reads no
    // further than the answer.
    auto req = f.TakeFrame();
    ASSERT_EQ(req.ch, 0u);
    auto id = req.payload.substr(6, req.payload.find(',') - 6);
    f.Put(Framed(0, frameData,
                 fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"channel":{},)"
                             R"("terminal":{{"address":"u","state":"live"}}}}}})",
                             id, ch)) +
          Framed(3, frameData, "u's output"));
    auto r = second.get();
    ASSERT_FALSE(r);
    const std::string want =
        fmt::format("tc: the core attached a terminal on channel {}, which is in use", ch);
    EXPECT_EQ(r.error().Text(), want);
    ASSERT_TRUE(c->Done().WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(c->Err().Text(), want);
    char b[64];
    auto got = s->Read(b, sizeof b);
    // The output for channel 3 never reaches the first stream, whose read fails with the
    // connection's end.
    ASSERT_FALSE(got) << std::string(b, *got);
    EXPECT_EQ(got.error().Text(), "tc: lost the core: " + want);
  }
}

TEST_F(StreamFixture, InputGoesInFramesOfAtMost64KiB) {
  Attach();
  std::string input;
  // Lines of 8 bytes ("0000000\n") until 150 KiB: 19200 lines, or 153600 bytes.
  for (size_t i = 0; input.size() < 150 << 10; ++i) input += fmt::format("{:07}\n", i);
  // Write returns only once every frame has gone out, so it runs on its own thread while the fake
  // reads.
  auto w = std::async(std::launch::async, [&] { return s->Write(input); });
  std::string got;
  std::vector<size_t> sizes;
  while (got.size() < input.size()) {
    auto fr = f.TakeFrame();
    ASSERT_EQ(fr.ch, 3u);
    ASSERT_EQ(fr.kind, frameData);
    sizes.push_back(fr.payload.size());
    got += fr.payload;
  }
  // Two frames of kMaxInput each, then the remainder in a third.
  EXPECT_EQ(sizes, (std::vector<size_t>{kMaxInput, kMaxInput, input.size() - 2 * kMaxInput}));
  EXPECT_TRUE(got == input);
  EXPECT_EQ(*w.get(), input.size());
}

// Limits shortened for one test.
struct Limits {
  // Shortens the limits for one scope; the destructor's zeros restore the defaults.
  Limits(base::Duration stall, base::Duration answer) { SetLimitsForTest(stall, answer); }
  ~Limits() { SetLimitsForTest({}, {}); }
};

// A core that reads nothing: a write that makes no progress ends the connection, and nobody
// waits for the writer past their own context meanwhile.
TEST_F(StreamFixture, AWriteThatMakesNoProgressEndsTheConnection) {
  Attach();
  Limits limits(std::chrono::seconds(1), {});
  // With the fake reading nothing, this 8 MiB write cannot finish, and the 1 s stall limit then
  // ends it.
  auto w = std::async(std::launch::async, [&] { return s->Write(std::string(8 << 20, 'i')); });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  // The call's frame waits behind the stuck write, yet the caller returns at its own 100 ms
  // deadline.
  auto get = c->Get(ctx, "t");
  cancel();
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), "context deadline exceeded");
  // The caller returned well before the 1 s stall could end the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  auto r = w.get();
  ASSERT_FALSE(r);
  const std::string want = "tc: a write to the core made no progress for 1s";
  EXPECT_EQ(r.error().Text(), want);
  EXPECT_EQ(ReadToEnd().Text(), "tc: lost the core: " + want);
  EXPECT_EQ(c->Err().Text(), want);
  EXPECT_TRUE(s->Lost());
  // Writes after the end get the reason itself, not wrapped as lost.
  EXPECT_EQ(s->Write("more").error().Text(), want);
}

TEST(Calls, ACoreThatAnswersNothingIsLeft) {
  // Only the answer limit is shortened, to 1 s; the write stall keeps its default.
  Limits limits({}, std::chrono::seconds(1));
  const std::string want = "tc: the core answered no call for 1s";
  // A call that waits longer than the limit ends the connection, and with it the call.
  {
    Fake f;
    auto c = OpenWith(f);
    ASSERT_TRUE(c);
    f.Take(82);
    // With no deadline of its own, this call ends only when the 1 s limit ends the connection.
    auto r = (*c)->Get(base::Context(), "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "tc: lost the core: " + want);
    EXPECT_TRUE((*c)->Done().IsSet());
  }
  // One that gave up sooner leaves the connection stale once the limit has passed; an answer,
  // even a late one, makes it fresh.
  {
    Fake f;
    auto c = OpenWith(f);
    ASSERT_TRUE(c);
    f.Take(82);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
    EXPECT_FALSE((*c)->Get(ctx, "t"));
    cancel();
    f.TakeFrame();
    // The late answer to id 1 counts as an answer from the core and clears the unanswered time.
    f.PutFrame(0, frameData, R"({"id":1,"result":{"address":"t","state":"live"}})");
    auto next = std::async(std::launch::async, [&] { return (*c)->Get(base::Context(), "u"); });
    f.Answer("terminal.get", R"({"address":"u","state":"live"})");
    ASSERT_TRUE(next.get());
    // Past the limit, but every call sent has been answered, so the connection is not stale.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE((*c)->Stale());
    auto [ctx2, cancel2] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
    // Call "v" is never answered, and its give-up at 50 ms does not clear the unanswered time.
    EXPECT_FALSE((*c)->Get(ctx2, "v"));
    cancel2();
    // Less than a second has passed since "v" went out.
    EXPECT_FALSE((*c)->Stale());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Now more than the limit has passed, so Stale reports it and ends the connection.
    EXPECT_TRUE((*c)->Stale());
    ASSERT_TRUE((*c)->Done().WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ((*c)->Err().Text(), want);
  }
}

TEST_F(StreamFixture, InputSizeFactsAndOneDetach) {
  Attach();
  EXPECT_EQ(*s->Write("ls\r"), 3u);
  auto in = f.TakeFrame();
  EXPECT_EQ(in.kind, frameData);
  EXPECT_EQ(in.payload, "ls\r");
  // 0x10078 keeps only its low 16 bits, 0x0078, which is 120 columns. Rows 40 are 0x28. Both go as
  // little-endian u16s.
  EXPECT_FALSE(s->Resize(0x10078, 40));  // the low 16 bits go
  auto sz = f.TakeFrame();
  EXPECT_EQ(sz.kind, frameSize);
  EXPECT_EQ(sz.payload, std::string("\x78\x00\x28\x00", 4));
  EXPECT_FALSE(s->Facts({.cell = {9, 18}}));
  auto facts = f.TakeFrame();
  EXPECT_EQ(facts.kind, frameFacts);
  EXPECT_EQ(facts.payload, R"({"cell":[9,18]})");

  // A size payload of 3 bytes is not applied, and cols stays at 80.
  f.PutFrame(3, frameSize, std::string("\x01\x00\x02", 3));
  NextSent();
  EXPECT_EQ(s->size().cols, 80);
  // 0x64 is 100 columns and 0x1e is 30 rows.
  f.PutFrame(3, frameSize, std::string("\x64\x00\x1e\x00", 4));
  NextSent();
  EXPECT_EQ(s->size().cols, 100);
  EXPECT_EQ(s->size().rows, 30);

  EXPECT_FALSE(s->Close());
  // A second Close sends nothing more: exactly one detach frame follows.
  EXPECT_FALSE(s->Close());
  auto detach = f.TakeFrame();
  EXPECT_EQ(detach.ch, 3u);
  EXPECT_EQ(detach.kind, frameEnd);
  EXPECT_EQ(detach.payload, "");
  EXPECT_EQ(NextSent().ch, 0u);
  // Output still on its way is kept and readable.
  f.PutFrame(3, frameData, "late");
  NextSent();
  EXPECT_EQ(ReadSome(64), "late");
}

TEST_F(StreamFixture, ObserverSendsNoInputOrSize) {
  Attach(true);
  // An observing stream refuses input with ErrWatchOnly before anything is sent.
  auto w = s->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "tc: watching only");
  EXPECT_TRUE(base::Is(w.error(), ErrWatchOnly));
  // Resize returns no error but sends nothing, which the channel-0 frame below shows.
  EXPECT_FALSE(s->Resize(100, 30));
  EXPECT_EQ(NextSent().ch, 0u);
}

}  // namespace
}  // namespace velna::tc

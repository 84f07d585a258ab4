#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "agent/host.h"
#include "base/strings.h"
#include "sys/env.h"
#include "sys/files.h"
#include "testing/temp_home.h"
#include "testing/test_adapter.h"

namespace velna::agent {
namespace {

using std::chrono::seconds;
constexpr auto kDeadline = seconds(60);

// Lines: "started" starts the session, "over:TEXT" says it is over (as a codec whose session
// could not be set up does), the request "ask" is answered, anything else is a note. Sends
// become "send:TEXT".
class OverCodec : public Codec {
 public:
  explicit OverCodec(std::vector<std::string> open) : open_(std::move(open)) {}
  Result<Encoded> Encode(const agent::Input& in) override {
    auto e = std::make_shared<model::Entry>();
    e->Kind = "user";
    e->Text = in.Text;
    return Encoded{.Lines = {"send:" + in.Text}, .Events = {{.Kind = "user", .Entry = e}}};
  }
  std::vector<std::string> Open() override { return open_; }
  Parsed Parse(std::string_view line) override {
    if (line == "started") return {.Events = {{.Kind = "started", .Session = "s1"}}};
    // A request of the program's own (with id 0, as the first may have), answered at once.
    if (line == R"({"id":0,"method":"ask"})") return {.Lines = {R"({"id":0,"result":"yes"})"}};
    if (line.starts_with("over:"))
      return {.Events = {{.Kind = "exited", .Text = std::string(line.substr(5))},
                         {.Kind = "note", .Text = "after the end"}}};
    return {.Events = {{.Kind = "note", .Text = std::string(line)}}};
  }

 private:
  std::vector<std::string> open_;
};

class OverAdapter : public testing::TestAdapter {
 public:
  using TestAdapter::TestAdapter;
  std::unique_ptr<agent::Codec> Codec(const Spec&) override {
    return std::make_unique<OverCodec>(openLines);
  }
};

// Serves its sessions with the stand-in app-server, given these variables.
class ServedAdapter : public OverAdapter, public Server {
 public:
  std::vector<std::string> env;
  std::string before;  // shell commands run before the program, in its process
  Result<CommandLine> Serve(const Spec&, const std::string& socket) override {
    auto all = sys::Environ();
    all.insert(all.end(), env.begin(), env.end());
    CommandLine cmd{.Args = {VELNA_STANDIN_APPSERVER, "app-server", "--listen", "unix://" + socket,
                             "-c", "k=v"},
                    .Env = all};
    if (!before.empty())
      cmd.Args.insert(cmd.Args.begin(), {"/bin/sh", "-c", before + "; exec \"$0\" \"$@\""});
    return cmd;
  }
};

struct Served {
  testing::TempHome home{"velna-served"};
  std::shared_ptr<ServedAdapter> adapter = std::make_shared<ServedAdapter>();
  Spec spec{.ID = "thread-1", .Dir = "/", .Command = {"serves-instead"}};
  std::string log = home.Path() + "/received";
  std::shared_ptr<Host> Start(std::string script, std::vector<std::string> env = {}) {
    std::string file = home.Path() + "/script";
    EXPECT_FALSE(sys::WriteFile(file, script, 0600));
    adapter->env = env;
    adapter->env.push_back("STANDIN_APPSERVER_SCRIPT=" + file);
    adapter->env.push_back("STANDIN_APPSERVER_LOG=" + log);
    auto h = Host::Start(adapter, "", spec);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : nullptr;
  }
  std::vector<std::string> Received() {
    auto all = sys::ReadFile(log);
    if (!all || all->empty()) return {};
    auto lines = base::Split(*all, "\n");
    lines.pop_back();
    return lines;
  }
  // What another process writes gives no event to wait on: look again until it is there.
  bool WaitReceived(size_t n) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (Received().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool SocketGone() {
    std::error_code ec;
    return !std::filesystem::exists(std::filesystem::symlink_status(SocketPath(spec.ID), ec));
  }
};

std::vector<std::string> Describe(const std::shared_ptr<Host>& h) {
  std::vector<std::string> out;
  for (auto& r : h->Records()) out.push_back(r->Event.Kind + ":" + r->Event.Text);
  return out;
}

// Waits until the session holds n records.
bool WaitRecords(Host& h, size_t n) {
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  auto cancel = h.Subscribe(1, [&](const RecPtr&) {
    std::lock_guard lock(mu);
    ++got;
    cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lock(mu);
    ok = cv.wait_for(lock, kDeadline, [&] { return got >= n; });
  }
  cancel();
  return ok;
}

constexpr int kAnyCode = INT32_MIN;

TEST(Served, SessionsEndWithOneExited) {
  struct {
    std::string name, script;
    bool stop;
    std::vector<std::string> want;
    int code;
  } cases[] = {
      // Played to the end; the client's close is answered by closing the stream.
      {"stopped",
       "# the client opens\nexpect initialize\nreply {}\n\nsend {\"id\":0,\"method\":\"ask\"}\n"
       "await 0\nerror -32600 Not initialized\nsend started\n",
       true,
       {R"(note:{"id":0,"result":{}})",
        R"(note:{"id":0,"error":{"code":-32600,"message":"Not initialized"}})",
        "started:", "user:", "exited:"},
       kAnyCode},
      // The server ends the stream without a close frame and exits: a clean end.
      {"dropped", "send started\ndrop\n", false, {"started:", "exited:"}, 0},
      {"failed",
       "send started\nexit 3\n",
       false,
       {"started:", "exited:test exited: exit status 3"},
       3},
      // The codec says the session is over: the program is stopped, and the codec's text ends
      // the session.
      {"over",
       "send over:no thread for you\nsend started\n",
       false,
       {"exited:no thread for you"},
       kAnyCode},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.adapter->openLines = {R"({"method":"initialize","id":0})"};
    auto h = s.Start(c.script);
    ASSERT_TRUE(h);
    if (c.stop) {
      ASSERT_TRUE(WaitRecords(*h, 3));
      ASSERT_FALSE(h->Input({.Kind = "send", .Text = "hi"}));
      ASSERT_TRUE(s.WaitReceived(3));
      h->Stop();
    }
    ASSERT_TRUE(h->Done().WaitFor(kDeadline));
    EXPECT_EQ(Describe(h), c.want);
    if (c.code != kAnyCode) {
      EXPECT_EQ(h->ExitCode(), c.code);
    }
    EXPECT_EQ(h->Input({.Kind = "send", .Text = "late"}).Text(), "the session has ended");
    EXPECT_TRUE(s.SocketGone());
    if (c.name == "stopped") {
      EXPECT_EQ(s.Received(), (std::vector<std::string>{R"({"method":"initialize","id":0})",
                                                        R"({"id":0,"result":"yes"})", "send:hi"}));
    }
  }
}

// The program leaves a child that holds its output and error streams open: the session still
// ends a short grace after the program's exit, long before the child, with the tail.
TEST(Served, EndsAfterTheProgramWhateverItsChildHolds) {
  Served s;
  s.adapter->before = "sleep 30 & echo child $! >&2";
  auto h = s.Start("send started\nexit 3\n");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  auto got = Describe(h);
  ASSERT_EQ(got.size(), 2u);
  std::string_view text = got[1];
  ASSERT_TRUE(text.starts_with("exited:test exited: exit status 3\nchild ")) << text;
  pid_t child = std::atoi(text.substr(text.rfind(' ') + 1).data());
  EXPECT_TRUE(testing::Running(child));
  kill(child, SIGKILL);
  EXPECT_EQ(got[0], "started:");
  EXPECT_TRUE(s.SocketGone());
}

// An owner that stops its sessions on its way out can't wait for their waiters: the socket goes
// with Stop. What took its place since the session came up stays.
TEST(Served, StopRemovesTheSessionsOwnSocket) {
  enum { Untouched, File, OtherLink } kinds[] = {Untouched, File, OtherLink};
  for (auto kind : kinds) {
    SCOPED_TRACE(kind);
    Served s;
    auto h = s.Start("send started\n");
    ASSERT_TRUE(h);
    ASSERT_TRUE(WaitRecords(*h, 1));
    std::string path = SocketPath(s.spec.ID);
    // Made beside it and moved into place, so that it can't take the old one's inode.
    if (kind == File) {
      ASSERT_FALSE(sys::WriteFile(path + ".new", "mine", 0600));
    } else if (kind == OtherLink) {
      ASSERT_EQ(symlink("/elsewhere", (path + ".new").c_str()), 0);
    }
    if (kind != Untouched) {
      ASSERT_FALSE(sys::Rename(path + ".new", path));
    }
    h->Stop();
    EXPECT_EQ(s.SocketGone(), kind == Untouched);
    ASSERT_TRUE(h->Done().WaitFor(kDeadline));
    EXPECT_EQ(s.SocketGone(), kind == Untouched);
    if (kind == File) {
      EXPECT_EQ(sys::ReadFile(path).value_or(""), "mine");
    }
  }
}

// A peer that floods pings and never reads: the host's reader is blocked sending a pong, and an
// input is blocked behind it. The stop waits on neither and the program goes.
TEST(Served, StopEndsWritesBlockedOnAPeerThatStoppedReading) {
  Served s;
  auto h = s.Start("flood\n");
  ASSERT_TRUE(h);
  ASSERT_TRUE(s.WaitReceived(1));
  auto words = base::Split(s.Received()[0], " ");
  ASSERT_EQ(words.size(), 2u);
  int pid = std::stoi(words[1]);
  Error written;
  std::jthread writer(
      [&] { written = h->Input({.Kind = "send", .Text = std::string(8 << 20, 'x')}); });
  EXPECT_TRUE(testing::StopReturns(*h, pid));
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(Describe(h).back(), "exited:");
  EXPECT_TRUE(s.SocketGone());
}

TEST(Served, InputWhileDiallingWaitsForTheWebSocket) {
  Served s;
  s.adapter->openLines = {"open"};
  auto h = s.Start("expect nothing\n", {"STANDIN_APPSERVER_DELAY_MS=300"});
  ASSERT_TRUE(h);
  // Goes once the program listens, after what the codec opens with.
  ASSERT_FALSE(h->Input({.Kind = "send", .Text = "early"}));
  ASSERT_TRUE(s.WaitReceived(2));
  EXPECT_EQ(s.Received(), (std::vector<std::string>{"open", "send:early"}));
  h->Stop();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  EXPECT_EQ(Describe(h), (std::vector<std::string>{"user:", "exited:"}));
}

TEST(Served, ProgramsThatNeverListen) {
  struct {
    std::string name;
    std::vector<std::string> env;
    bool stop;
    std::string want;
  } cases[] = {
      {"exits", {"STANDIN_APPSERVER_EXIT=5"}, false, "test stopped before it listened"},
      {"stopped while dialling", {"STANDIN_APPSERVER_DELAY_MS=100000"}, true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    auto h = s.Start("", c.env);
    ASSERT_TRUE(h);
    if (c.stop) h->Stop();
    // Dialling gives up as soon as the program has gone, well before its deadline.
    ASSERT_TRUE(h->Done().WaitFor(seconds(20)));
    EXPECT_EQ(Describe(h), (std::vector<std::string>{"exited:" + c.want}));
    EXPECT_EQ(h->Input({.Kind = "send", .Text = "late"}).Text(), "the session has ended");
    EXPECT_TRUE(s.SocketGone());
  }
}

TEST(Served, NoWebSocketWithinTheDeadline) {
  Host::SetDialLimitForTests(std::chrono::milliseconds(500));
  Served s;
  auto h = s.Start("", {"STANDIN_APPSERVER_DELAY_MS=100000"});
  ASSERT_TRUE(h);
  std::string path = SocketPath(s.spec.ID);
  std::string want = "test didn't listen on " + path + ": dial unix " + path +
                     ": connect: no such file or directory";
  // A send waiting for the WebSocket gets the reason dialling failed.
  EXPECT_EQ(h->Input({.Kind = "send", .Text = "early"}).Text(), want);
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  Host::SetDialLimitForTests(Host::kDialLimit);
  EXPECT_EQ(Describe(h).back(), "exited:" + want);
  EXPECT_EQ(h->ExitCode(), -1);  // killed
}

TEST(Served, StartFailures) {
  testing::TempHome home{"velna-served"};
  // A folder in the way of the socket's folder.
  ASSERT_FALSE(sys::WriteFile(home.Path() + "/.velna", "", 0600));
  auto adapter = std::make_shared<ServedAdapter>();
  auto h = Host::Start(adapter, "", Spec{.ID = "t", .Command = {"x"}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "mkdir " + home.Path() + "/.velna: not a directory");
}

TEST(Host, ACodecThatSaysTheSessionIsOverStopsTheProgram) {
  auto adapter = std::make_shared<OverAdapter>("test");
  Spec spec{.ID = "t", .Dir = "/", .Command = testing::Standin({"out over:bad start", "hang"})};
  auto h = Host::Start(adapter, "", spec).value();
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  EXPECT_EQ(Describe(h), (std::vector<std::string>{"exited:bad start"}));
  EXPECT_EQ(h->ExitCode(), -1);
  EXPECT_EQ(h->Input({.Kind = "send", .Text = "late"}).Text(), "the session has ended");
}

}  // namespace
}  // namespace velna::agent

// The session socket's server on one end of a socket pair, the test as its client on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "agent/host.h"
#include "sys/net.h"
#include "testing/test_adapter.h"

namespace velna::agent {
namespace {

using std::chrono::seconds;
constexpr auto kDeadline = seconds(60);

std::shared_ptr<Host> StartHost(std::vector<std::string> steps) {
  auto adapter = std::make_shared<testing::TestAdapter>();
  Spec spec{.ID = "thread-1", .Dir = "/", .Command = testing::Standin(std::move(steps))};
  auto h = Host::Start(adapter, "", spec);
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return h ? *h : nullptr;
}

// One client: Serve runs on the other end of its socket pair; the lines it is sent are
// collected unless the client is told not to read.
class Client {
 public:
  explicit Client(std::shared_ptr<Host> h, bool read = true) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    fd_ = sys::Fd(sv[0]);
    server_ = std::jthread([this, h, conn = sv[1]] {
      Error err = h->Serve(sys::Fd(conn));
      std::lock_guard lock(mu_);
      served_ = err ? err.Text() : "";
      returned_ = true;
      cv_.notify_all();
    });
    if (read) reader_ = std::jthread([this] { readAll(); });
  }
  ~Client() {
    sys::Shutdown(fd_.get());  // the server and the reader end
    server_.join();
    if (reader_.joinable()) reader_.join();
  }
  void Send(std::string_view text) { ASSERT_FALSE(sys::WriteAll(fd_.get(), text)); }
  void EndInput() { (void)sys::ShutdownWrite(fd_.get()); }

  // Waits until the lines satisfy ok; gives them.
  std::vector<std::string> Wait(const std::function<bool(const std::vector<std::string>&)>& ok) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return ok(lines_); });
    return lines_;
  }
  std::vector<std::string> WaitEOF() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kDeadline, [&] { return eof_; }));
    return lines_;
  }
  // Waits for Serve to return; gives its error's text ("" for none), or "running".
  std::string Served(base::Duration limit = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return returned_; }) ? served_ : "running";
  }

 private:
  void readAll() {
    sys::LineReader r(fd_.get());
    for (auto line = r.Next(); line; line = r.Next()) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(*line));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  sys::Fd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false, returned_ = false;
  std::string served_;
  std::jthread server_, reader_;
};

std::string Note(int64_t seq, const std::string& text) {
  return "{\"seq\":" + std::to_string(seq) + ",\"event\":{\"kind\":\"note\",\"text\":\"" + text +
         "\"}}";
}
const std::string kReplayed = "{\"replayed\":true}";

// Waits until the host has made n records.
bool WaitRecords(Host& h, size_t n) {
  std::atomic<size_t> seen{0};
  base::Signal enough;
  auto cancel = h.Subscribe(1, [&](const RecPtr&) {
    if (++seen == n) enough.Set();
  });
  bool ok = enough.WaitFor(kDeadline);
  cancel();
  return ok;
}

auto HasLines(size_t n) {
  return [n](const std::vector<std::string>& l) { return l.size() >= n; };
}

TEST(Serve, AFirstLineThatIsNotFromClosesWithNothingWritten) {
  auto h = StartHost({"outs 2 line", "wait-eof"});
  ASSERT_TRUE(h);
  struct {
    std::string line, error;
  } cases[] = {
      {"hello\n",
       "the first line isn't {\"from\": N}: invalid character 'h' looking for beginning of value"},
      {"\n", "the first line isn't {\"from\": N}: unexpected end of JSON input"},
      {"", "EOF"},  // the client goes before it says anything
  };
  for (const auto& c : cases) {
    Client cl(h);
    cl.Send(c.line);
    if (c.line.empty()) cl.EndInput();
    EXPECT_TRUE(cl.WaitEOF().empty()) << c.line;
    EXPECT_EQ(cl.Served(), c.error);
  }
  h->Stop();
  h->Done().WaitFor(kDeadline);
}

// A client for whom no subscription's task can be had is let go, and the session goes on.
TEST(Serve, AClientWithoutATaskIsLetGo) {
  auto h = StartHost({"outs 2 line", "wait-eof"});
  ASSERT_TRUE(h);
  ASSERT_TRUE(WaitRecords(*h, 2));
  Host::FailSubscriptionTasksForTests(true);
  {
    Client cl(h);
    cl.Send("{\"from\":1}\n");
    cl.WaitEOF();
    EXPECT_EQ(cl.Served(),
              "no thread for this client: a subscription's task: Resource temporarily unavailable");
  }
  Host::FailSubscriptionTasksForTests(false);
  Client next(h);
  next.Send("{\"from\":1}\n");
  EXPECT_EQ(next.Wait(HasLines(3)),
            (std::vector<std::string>{Note(1, "line1"), Note(2, "line2"), kReplayed}));
  h->Stop();
  EXPECT_TRUE(h->Done().WaitFor(kDeadline));
}

TEST(Serve, LongLinesAndTheAnswersToInputs) {
  auto h = StartHost({"outs 3 line", "wait-eof"});
  ASSERT_TRUE(h);
  ASSERT_TRUE(WaitRecords(*h, 3));
  Client cl(h);
  // A first line longer than the read buffer, and one without "from", which replays everything.
  cl.Send(std::string(200 * 1024, ' ') + "{}\n");
  auto lines = cl.Wait(HasLines(4));
  ASSERT_EQ(lines, (std::vector<std::string>{Note(1, "line1"), Note(2, "line2"), Note(3, "line3"),
                                             kReplayed}));

  std::string big(300 * 1024, 'x');
  cl.Send(
      "not json\n\n  \t\n{\"input\":{\"kind\":\"bad\"}}\n{\"input\":null}\n{\"other\":1}\n"
      "{\"input\":{\"kind\":\"send\",\"text\":\"" +
      big + "\"}}");  // the last line has no "\n"
  cl.EndInput();
  EXPECT_EQ(cl.Served(), "");
  lines = cl.WaitEOF();
  std::vector<std::string> errors;
  for (const auto& l : lines)
    if (l.starts_with("{\"error\"")) errors.push_back(l);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "{\"error\":\"not an input\"}", "{\"error\":\"refused\"}",
                        "{\"error\":\"not an input\"}", "{\"error\":\"not an input\"}"}));
  // The send without a line end was taken whole.
  auto recs = h->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3]->Event.Kind, "user");
  EXPECT_EQ(recs[3]->Event.Entry->Text, big);
  h->Stop();
  h->Done().WaitFor(kDeadline);
}

TEST(Serve, ClientsOfAnEndedSession) {
  auto h = StartHost({"outs 3 line"});
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  const std::string exited = "{\"seq\":4,\"event\":{\"kind\":\"exited\"}}";
  struct {
    int from;
    std::vector<std::string> lines;
  } cases[] = {
      {2, {Note(2, "line2"), Note(3, "line3"), exited, kReplayed}},
      {4, {exited, kReplayed}},
      // Past the "exited" record there is nothing to wait for: the end comes at once.
      {5, {kReplayed}},
      {1000, {kReplayed}},
  };
  for (const auto& c : cases) {
    Client cl(h);
    cl.Send("{\"from\":" + std::to_string(c.from) + "}\n");
    EXPECT_EQ(cl.WaitEOF(), c.lines) << c.from;
    EXPECT_EQ(cl.Served(), "") << c.from;
  }
}

TEST(Serve, AClientThatDoesNotReadHoldsBackNobody) {
  // Enough to fill the socket's buffers many times over, and the room queued for a client: the
  // one that reads nothing is cut off once it has taken nothing for the stall bound.
  Host::SetClientStallForTests(seconds(2));
  const int n = 30000;
  const std::string pad = "padded-line-" + std::string(100, '.');
  auto h = StartHost({"outs 1 first", "read", "outs " + std::to_string(n) + " " + pad, "read"});
  ASSERT_TRUE(h);
  Client stuck(h, /*read=*/false), reader(h);
  stuck.Send("{\"from\":1}\n");
  reader.Send("{\"from\":1}\n");
  reader.Wait(HasLines(2));
  ASSERT_FALSE(h->Input({.Kind = "go"}));

  // The stuck client is cut off once it is too far behind; the other gets every record.
  EXPECT_EQ(stuck.Served(), "the client fell too far behind and was cut off");
  auto lines = reader.Wait(HasLines(size_t(n) + 2));
  ASSERT_EQ(lines.size(), size_t(n) + 2);
  for (int k = 1; k <= n; ++k)
    ASSERT_EQ(lines[size_t(k) + 1], Note(k + 1, pad + std::to_string(k)));

  // At the end a client that reads nothing is given up after a while; the host's end does
  // not wait for it. (What it is sent fills the socket's buffers, and stays within its room.)
  Host::SetClientStallForTests({});
  Client late(h, /*read=*/false);
  late.Send("{\"from\":" + std::to_string(n - 3998) + "}\n");
  ASSERT_FALSE(h->Input({.Kind = "end"}));
  ASSERT_TRUE(h->Done().WaitFor(kDeadline));
  EXPECT_EQ(late.Served(seconds(10)), "");
  lines = reader.WaitEOF();
  EXPECT_EQ(lines.back(),
            "{\"seq\":" + std::to_string(n + 2) + ",\"event\":{\"kind\":\"exited\"}}");
}

}  // namespace
}  // namespace velna::agent

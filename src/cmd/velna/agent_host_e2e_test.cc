// `velna agent-host` through the built velna: its options and exit codes, and a session of the
// fake agent served to clients on its socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "cmd/velna/e2e_test.h"
#include "sys/files.h"
#include "sys/net.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr auto kDeadline = 30s;

// Reads a descriptor to its end in the background.
class Drain {
 public:
  explicit Drain(int fd)
      : thread_([this, fd] {
          char buf[4096];
          while (auto n = sys::Read(fd, buf, sizeof buf)) {
            if (*n == 0) break;
            std::lock_guard lock(mu_);
            text_.append(buf, *n);
          }
        }) {}
  void Join() { thread_.join(); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::jthread thread_;
};

// A running `velna agent-host`, its standard output and error read as they come.
class AgentHost {
 public:
  explicit AgentHost(std::vector<std::string> words) {
    words.insert(words.begin(), {VELNA_BIN, "agent-host"});
    p_ = sys::Process::Start(sys::Cmd{.Args = words,
                                      .In = sys::Stdio::Discard(),
                                      .Out = sys::Stdio::Piped(),
                                      .Err = sys::Stdio::Piped()})
             .value();
    out_.emplace(p_->Stdout().get());
    err_.emplace(p_->Stderr().get());
  }
  ~AgentHost() {
    if (code_ == -2) Wait(0s);
  }
  // Waits for the end, killing it after the limit; gives the exit code.
  int Wait(base::Duration limit = kDeadline) {
    if (code_ != -2) return code_;
    base::Signal ended;
    std::jthread killer([&] {
      if (!ended.WaitFor(limit)) (void)p_->Kill();
    });
    auto st = p_->Wait();
    ended.Set();
    out_->Join();
    err_->Join();
    return code_ = st.exited ? st.code : -1;
  }
  std::string Out() { return out_->Text(); }
  std::string Err() { return err_->Text(); }

 private:
  std::unique_ptr<sys::Process> p_;
  std::optional<Drain> out_, err_;
  int code_ = -2;
};

// A client of the session socket: its lines as they come, decoded.
class Client {
 public:
  Client(const std::string& sock, int64_t from) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kDeadline);
    while (!ctx.Canceled()) {
      if (auto fd = sys::DialUnix(ctx, sock)) {
        fd_ = std::move(*fd);
        break;
      }
      ctx.Done().WaitFor(20ms);
    }
    EXPECT_TRUE(fd_.valid()) << "no agent host on " << sock;
    Send("{\"from\":" + std::to_string(from) + "}\n");
    reader_ = std::jthread([this] {
      sys::LineReader r(fd_.get());
      for (auto line = r.Next(); line; line = r.Next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(json::parse(*line));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_.valid()) sys::Shutdown(fd_.get());
    if (reader_.joinable()) reader_.join();
  }
  void Send(const std::string& text) { (void)sys::WriteAll(fd_.get(), text); }
  void Input(const json& in) { Send(json{{"input", in}}.dump() + "\n"); }

  // Waits until a line from position `from` on matches; gives its position, or -1.
  int Wait(const std::function<bool(const json&)>& match, size_t from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, kDeadline, [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) return found = int(i), true;
      return eof_;
    });
    return found;
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return lines_.size() >= n || eof_; }) &&
           lines_.size() >= n;
  }
  bool WaitEOF() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return eof_; });
  }
  std::vector<json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records, in the order they came.
  std::vector<json> Records() {
    std::vector<json> out;
    for (auto& l : Lines())
      if (l.contains("seq")) out.push_back(l);
    return out;
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.contains("error")) out.push_back(l["error"]);
    return out;
  }

 private:
  sys::Fd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  bool eof_ = false;
  std::jthread reader_;
};

bool replayed(const json& l) { return l.contains("replayed"); }
bool turnEnded(const json& l) {
  return l.contains("seq") && l["event"]["kind"] == "turn" && !l["event"].contains("working");
}
auto kindIs(const std::string& kind) {
  return [kind](const json& l) { return l.contains("seq") && l["event"]["kind"] == kind; };
}
int64_t lastSeq(Client& c) {
  auto recs = c.Records();
  return recs.empty() ? 0 : recs.back()["seq"].get<int64_t>();
}

class AgentHostCmd : public ::testing::Test {
 protected:
  AgentHostCmd() : home_("ah") {
    sock_ = home_.Path() + "/agents/t1.sock";
    state_ = home_.Path() + "/agents";
    spec_ = home_.Path() + "/t1.spec.json";
    dir_ = home_.Path() + "/work";
    (void)sys::MkdirAll(dir_, 0700);
  }
  void WriteSpec(const json& spec) { ASSERT_FALSE(sys::WriteFile(spec_, spec.dump(), 0600)); }
  std::vector<std::string> Words() {
    return {"--agent", "claude", "--state", state_, "--sock", sock_, "--spec", spec_};
  }

  testing::TempHome home_;
  std::string sock_, state_, spec_, dir_;
};

TEST_F(AgentHostCmd, OptionsAndExitCodes) {
  const std::string usage =
      "Usage of agent-host:\n"
      "  -agent string\n"
      "    \tthe agent's adapter (default \"claude\")\n"
      "  -sock string\n"
      "    \tthe socket to serve the session on\n"
      "  -spec string\n"
      "    \tthe session's spec file\n"
      "  -state string\n"
      "    \twhere the event and raw logs go\n";
  const std::string needs = "velna agent-host: needs --spec with an id, and --sock\n";
  std::string h = home_.Path();
  ASSERT_FALSE(sys::WriteFile(h + "/bad.json", "{nope", 0600));
  ASSERT_FALSE(sys::WriteFile(h + "/noid.json", json{{"dir", dir_}}.dump(), 0600));
  ASSERT_FALSE(sys::WriteFile(
      h + "/ok.json",
      json{{"id", "t1"}, {"dir", dir_}, {"command", json::array({h + "/no-such-agent"})}}.dump(),
      0600));
  ASSERT_FALSE(sys::WriteFile(h + "/file", "", 0600));
  // The runs that fail before they listen make nothing; the one whose agent can't start
  // removes its socket.
  std::string sock = h + "/s/a.sock", started = h + "/started/a.sock";
  struct {
    std::vector<std::string> words;
    std::string err;  // the start of standard error
    int code;
  } cases[] = {
      {{"-h"}, usage, 2},
      {{"--bogus"}, "flag provided but not defined: -bogus\n" + usage, 2},
      {{"--sock", sock}, needs, 2},
      {{"--spec", h + "/missing.json", "--sock", sock}, needs, 2},
      {{"--spec", h + "/bad.json", "--sock", sock}, needs, 2},
      {{"--spec", h + "/noid.json", "--sock", sock}, needs, 2},
      {{"--spec", h + "/ok.json"}, needs, 2},
      {{"--agent", "nope", "--spec", h + "/ok.json", "--sock", sock},
       "velna agent-host: no agent \"nope\"\n",
       2},
      {{"--spec", h + "/ok.json", "--sock", h + "/file/a.sock"},
       "velna agent-host: listen unix " + h + "/file/a.sock: bind: not a directory\n",
       1},
      // What is at the path and is not a socket stays as it is.
      {{"--spec", h + "/ok.json", "--sock", h + "/file"},
       "velna agent-host: listen unix " + h + "/file: bind: address already in use\n",
       1},
      {{"--spec", h + "/ok.json", "--sock", started}, "velna agent-host: fork/exec " + h, 1},
  };
  // The runs are independent: they go at once.
  std::vector<std::future<e2e::Ran>> runs;
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "agent-host");
    runs.push_back(std::async(std::launch::async, [words] { return e2e::Velna(words); }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    auto r = runs[i].get();
    std::string what = base::Join(c.words, " ");
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(r.err.starts_with(c.err)) << what << "\n" << r.err;
  }
  EXPECT_FALSE(sys::Exists(h + "/s"));
  EXPECT_TRUE(sys::Exists(h + "/started"));
  EXPECT_FALSE(sys::Exists(started));
  EXPECT_TRUE(sys::Exists(h + "/file"));
}

// The fake agent behind a filter that ends it, and then itself with 3, on a message holding
// "quit-now".
json fakeSpec(const std::string& dir) {
  std::string script =
      "while IFS= read -r l; do case $l in *quit-now*) break;; esac; printf '%s\\n' \"$l\"; "
      "done | '" VELNA_BIN "' agent fake \"$@\"; echo 'the agent gave up' >&2; exit 3";
  return json{{"id", "t1"}, {"dir", dir}, {"command", {"sh", "-c", script, "sh"}}};
}

TEST_F(AgentHostCmd, ServesTheSessionToClients) {
  WriteSpec(fakeSpec(dir_));
  AgentHost host(Words());

  Client a(sock_, 1);
  ASSERT_GE(a.Wait(replayed), 0) << host.Err();
  a.Input({{"kind", "send"}, {"text", "hello world"}});
  ASSERT_GE(a.Wait(turnEnded), 0);
  const int64_t first = lastSeq(a);
  ASSERT_GE(first, 5);
  struct stat st;
  ASSERT_EQ(stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // From 1: every record so far, the marker, then the live ones. Past the newest: the marker.
  Client b(sock_, 1), c(sock_, first + 1);
  ASSERT_GE(b.Wait(replayed), 0);
  ASSERT_GE(c.Wait(replayed), 0);
  auto bl = b.Lines();
  ASSERT_EQ(bl.size(), size_t(first) + 1);
  EXPECT_EQ(std::vector<json>(bl.begin(), bl.end() - 1), a.Records());
  EXPECT_EQ(c.Lines().size(), 1u);

  // Inputs that fail are answered, in order; one that is taken is not.
  c.Send("nope\n");
  c.Input({{"kind", "effort"}, {"value", "high"}});
  c.Input({{"kind", "bogus"}});
  c.Input({{"kind", "send"}, {"text", "again"}});
  int end = c.Wait(turnEnded);
  ASSERT_GE(end, 0);
  EXPECT_EQ(c.Errors(),
            (std::vector<std::string>{"not an input", "the agent can't do that while it runs",
                                      "claude: no input \"bogus\""}));

  // A turn with an ask, answered.
  a.Input({{"kind", "send"}, {"text", "ask"}});
  int ask = a.Wait(kindIs("ask"));
  ASSERT_GE(ask, 0);
  a.Input({{"kind", "answer"},
           {"ask", a.Lines()[size_t(ask)]["event"]["ask"]["id"]},
           {"how", "allow"}});
  ASSERT_GE(a.Wait(turnEnded, size_t(ask)), 0);

  // A client that goes in the middle of a streamed reply and comes back with the next number
  // it expects misses nothing and repeats nothing.
  std::string words;
  for (int i = 0; i < 40; ++i) words += " w" + std::to_string(i);
  size_t at = b.Lines().size(), atA = a.Lines().size();
  a.Input({{"kind", "send"}, {"text", "long" + words}});
  ASSERT_GE(b.Wait(kindIs("delta"), at), 0);
  ASSERT_TRUE(b.WaitCount(at + 8));
  b.Close();
  auto before = b.Records();
  Client b2(sock_, before.back()["seq"].get<int64_t>() + 1);
  ASSERT_GE(a.Wait(turnEnded, atA), 0);

  // The end: the agent exits with 3 and its message, which every client is sent last.
  a.Input({{"kind", "send"}, {"text", "quit-now"}});
  EXPECT_EQ(host.Wait(), 3) << host.Err();
  const std::string text = "Claude Code exited: exit status 3\nthe agent gave up";
  for (Client* cl : {&a, &c, &b2}) {
    ASSERT_TRUE(cl->WaitEOF());
    auto recs = cl->Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()["event"], json({{"kind", "exited"}, {"text", text}}));
  }
  auto all = a.Records();
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]["seq"], int64_t(i) + 1);
  auto again = b2.Records();
  before.insert(before.end(), again.begin(), again.end());
  EXPECT_EQ(before, all);
  EXPECT_EQ(c.Records(), std::vector<json>(all.begin() + first, all.end()));
  EXPECT_FALSE(sys::Exists(sock_));
  EXPECT_FALSE(sys::Exists(spec_)) << "the spec file, with the agent's token, outlived the session";

  // The logs in the state folder: the event log holds every record.
  auto log = sys::ReadFile(state_ + "/t1.events.jsonl");
  ASSERT_TRUE(log);
  auto lines = base::Split(*log, "\n");
  ASSERT_EQ(lines.size(), all.size() + 1);
  EXPECT_EQ(json::parse(lines[all.size() - 1]), all.back());
  EXPECT_TRUE(sys::Exists(state_ + "/t1.raw.jsonl"));

  // The echo, with the status sequences.
  std::string out = host.Out();
  auto status = [](const std::string& s) { return "\33]7501;" + s + ":app=velna-claude\33\\"; };
  EXPECT_TRUE(out.starts_with(status("state=idle"))) << out;
  for (const std::string& part :
       {status("state=working"), status("state=blocked:kind=permission"),
        std::string("\r\r\n\33[1m› hello world\33[0m\r\r\n\r\r\n"),
        std::string("echo: hello world\r\r\n"), std::string("You allowed it.\r\r\n")})
    EXPECT_NE(out.find(part), std::string::npos) << base::Quote(part) << "\n" << base::Quote(out);
  EXPECT_TRUE(
      out.ends_with("\33[31mClaude Code exited: exit status 3\r\nthe agent gave up\33[0m\r\r\n"))
      << base::Quote(out);
}

TEST_F(AgentHostCmd, ASecondHostOfAThreadRefusesAndLeavesTheFirstAlone) {
  WriteSpec(fakeSpec(dir_));
  AgentHost first(Words());
  Client a(sock_, 1);
  ASSERT_GE(a.Wait(replayed), 0) << first.Err();
  const auto sock = sys::Lstat(sock_);
  ASSERT_TRUE(sock);

  AgentHost second(Words());
  EXPECT_EQ(second.Wait(), 1) << second.Err();
  EXPECT_EQ(second.Err(), "velna agent-host: another agent host runs thread t1\n");
  // The first one's socket, spec file and log stand, and it serves on.
  auto now = sys::Lstat(sock_);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ID, sock->ID);
  EXPECT_TRUE(sys::Exists(spec_));
  a.Input({{"kind", "send"}, {"text", "hello"}});
  ASSERT_GE(a.Wait(turnEnded), 0) << first.Err();
  Client b(sock_, 1);
  ASSERT_GE(b.Wait(replayed), 0);
  auto bl = b.Lines();
  EXPECT_EQ(std::vector<json>(bl.begin(), bl.end() - 1), a.Records());
  a.Input({{"kind", "send"}, {"text", "quit-now"}});
  EXPECT_EQ(first.Wait(), 3) << first.Err();
  auto log = sys::ReadFile(state_ + "/t1.events.jsonl").value_or("");
  EXPECT_EQ(base::Split(log, "\n").size(), a.Records().size() + 1) << "another wrote the log";
}

TEST_F(AgentHostCmd, TheMCPConfigurationIsAFileWhileTheSessionLasts) {
  const std::string config =
      R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer tok"},"type":"http",)"
      R"("url":"http://127.0.0.1:1/mcp/t1"}}})";
  json spec = fakeSpec(dir_);
  spec["mcp"] = {{"name", "velna"}, {"config", config}};
  WriteSpec(spec);
  AgentHost host(Words());
  Client a(sock_, 1);
  ASSERT_GE(a.Wait(replayed), 0) << host.Err();
  // In the thread's folder beside the spec file, for the owner alone.
  const std::string file = home_.Path() + "/t1/mcp.json";
  EXPECT_EQ(sys::ReadFile(file).value_or(""), config);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.Input({{"kind", "send"}, {"text", "tools"}});
  int end = a.Wait(turnEnded);
  ASSERT_GE(end, 0);
  // The agent read the address from the file: nothing listens there.
  auto recs = a.Records();
  auto reply = std::find_if(recs.rbegin(), recs.rend(), [](const json& r) {
    return r["event"]["kind"] == "block" && r["event"]["entry"]["kind"] == "assistant";
  });
  ASSERT_NE(reply, recs.rend());
  EXPECT_TRUE((*reply)["event"]["entry"]["text"].get<std::string>().starts_with(
      "velna: Post \"http://127.0.0.1:1/mcp/t1\": "))
      << reply->dump();

  // The session's end takes it.
  a.Input({{"kind", "send"}, {"text", "quit-now"}});
  EXPECT_EQ(host.Wait(), 3) << host.Err();
  EXPECT_FALSE(sys::Exists(file));
}

}  // namespace
}  // namespace velna::cmd

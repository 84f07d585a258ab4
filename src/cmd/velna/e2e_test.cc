/*
 * Runs the built velna for end-to-end tests: single commands run to their end under a time limit,
 * a long-running node whose standard error a reader thread collects, and raw JSON-RPC connections
 * to the node's socket. TerminalClient numbers its requests under its mutex and writes them as
 * newline-ended lines. Its reader thread files each line it gets as a reply by id, as terminal
 * output by terminal id, or as exit codes, and wakes every waiter on one condition variable. The
 * Expect helpers build on these to check order, refusals and unsubscribes. FakeThreads adds checks
 * of bursts and writes agent transcripts.
 */
#include "cmd/velna/e2e_test.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "sys/fd.h"
#include "sys/net.h"

namespace velna::cmd::e2e {

using namespace std::chrono_literals;

// A failed pipe gives the default Ran: empty texts and code -1. The input is written and the write
// end closed before the child starts, so the child reads the input and then end of file.
Ran Velna(std::vector<std::string> words, const std::string& input) {
  words.insert(words.begin(), VELNA_BIN);
  auto in = sys::Pipe();
  if (!in) return {};
  (void)sys::WriteAll(in->write.get(), input);  // small inputs fit the pipe
  in->write.Close();
  // The 20 s limit covers the whole run. Calling cancel afterwards releases the timer.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto out = sys::Run(ctx, sys::Cmd{.Args = words, .In = sys::Stdio::From(in->read.get())});
  cancel();
  // A child that did not exit normally, such as one killed at the deadline, gives code -1.
  return {out.out, out.err, out.status.exited ? out.status.code : -1};
}

Ran VelnaTo(const std::string& path, std::vector<std::string> words) {
  words.insert(words.begin(), VELNA_BIN);
  // Without O_CREAT the file must already exist. If it cannot be opened, the default Ran comes
  // back.
  sys::Fd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  auto p = sys::Process::Start(sys::Cmd{.Args = words,
                                        .In = sys::Stdio::Discard(),
                                        .Out = sys::Stdio::From(file.get()),
                                        .Err = sys::Stdio::Piped()});
  if (!p) return {};
  // Once the child has started, the parent's copy of the file is no longer needed.
  file.Close();
  Ran r;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  char buf[4096];
  // Reading stops at end of file, at a read error, or when the deadline passes (ReadContext then
  // gives no value).
  while (auto n = sys::ReadContext(ctx, (*p)->Stderr().get(), buf, sizeof buf)) {
    if (*n == 0) break;
    r.err.append(buf, *n);
  }
  // The child is killed only when the deadline passed. Otherwise it has closed its standard error
  // and Wait just reaps it.
  if (ctx.Canceled()) (*p)->Kill();
  cancel();
  auto st = (*p)->Wait();
  r.code = st.exited ? st.code : -1;
  return r;
}

Background::Background(std::vector<std::string> words) {
  words.insert(words.begin(), VELNA_BIN);
  // It ends with the test, also one killed at its time limit, rather than serve on for good.
  auto p = sys::Process::Start(sys::Cmd{.Args = words,
                                        .DieWithParent = true,
                                        .In = sys::Stdio::Discard(),
                                        .Err = sys::Stdio::Piped()});
  // A constructor cannot return a failure, so a start that fails aborts the test binary.
  if (!p) std::abort();
  p_ = std::move(*p);
  // The thread appends each chunk under mu_ and wakes waiters. It sets eof_ when standard error
  // closes, so waiters stop early on a process that has ended.
  reader_ = std::jthread([this] {
    char buf[4096];
    while (auto n = sys::Read(p_->Stderr().get(), buf, sizeof buf)) {
      if (*n == 0) break;
      std::lock_guard lock(mu_);
      log_.append(buf, *n);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  });
}

// reader_ is declared after p_, mu_, cv_ and log_, so it is joined before they are destroyed. The
// process is killed and reaped only if Wait has not done so already.
Background::~Background() {
  if (!waited_) {
    p_->Kill();
    p_->Wait();
  }
}

bool Background::WaitLog(const std::string& text, base::Duration limit) {
  std::unique_lock lock(mu_);
  // The wait also ends at eof_, so a node that died early returns at once. The second search then
  // gives false unless the text did arrive.
  return cv_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos || eof_; }) &&
         log_.find(text) != std::string::npos;
}

// A repeated call gives the cached code without waiting again.
int Background::Wait(base::Duration limit) {
  if (waited_) return code_;
  {
    std::unique_lock lock(mu_);
    // The wait is for standard error to close, not for the process. On the deadline the lock is
    // let go before the kill, so the reader thread can still take it to record the last output and
    // eof_.
    if (!cv_.wait_for(lock, limit, [&] { return eof_; })) {
      lock.unlock();
      p_->Kill();
    }
  }
  auto st = p_->Wait();
  waited_ = true;
  // A process ended by a signal, including the kill above, gives -1.
  code_ = st.exited ? st.code : -1;
  return code_;
}

std::string Background::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

bool WaitGone(pid_t pid, base::Duration limit) {
  // pidfd_open can watch a process that is not this one's child, which waitpid cannot. ESRCH means
  // the process is already gone, so the result is true; any other error gives false.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. poll gives 1 then and 0 on timeout. The limit
  // is truncated to whole milliseconds.
  bool gone = poll(&p, 1, static_cast<int>(limit / std::chrono::milliseconds(1))) == 1;
  close(fd);
  return gone;
}

std::string Message(const std::string& line) {
  std::string msg;
  // FullMatch needs the whole line to fit. The time stamp's digits are checked by count only. A
  // line with another prefix gives the empty string.
  static const RE2 form(R"(velna: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  return RE2::FullMatch(line, form, &msg) ? msg : "";
}

TerminalClient::TerminalClient(const std::string& sock, bool reads) {
  auto fd = sys::DialUnix(base::Context(), sock);
  // A failed dial is a test failure, but the object is still built, with an invalid descriptor.
  EXPECT_TRUE(fd) << fd.error().Text();
  if (fd) fd_ = std::move(*fd);
  // Without a reader, replies are never taken in, so result waits its full 30 s and gives "no
  // reply".
  if (reads) reader_ = std::jthread([this] { read(); });
}

TerminalClient::~TerminalClient() {
  // The shutdown makes the reader's blocked read end, so the join can finish.
  sys::Shutdown(fd_.get());
  if (reader_.joinable()) reader_.join();
}

int64_t TerminalClient::send(const std::string& method, const nlohmann::json& params) {
  return sendAll(method, {params}).front();
}

std::vector<int64_t> TerminalClient::sendAll(const std::string& method,
                                             const std::vector<nlohmann::json>& params) {
  std::vector<int64_t> ids;
  std::string lines;
  for (const auto& p : params) {
    int64_t id;
    {
      std::lock_guard lock(mu_);
      // Ids start at 1 and only grow, and they are unique across threads that share this client.
      id = ++id_;
    }
    ids.push_back(id);
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", p}};
    lines += req.dump() + "\n";
  }
  // All the requests go out in one write, so the node receives them together. WriteAll gives an
  // error, which the test expects to be empty.
  EXPECT_FALSE(sys::WriteAll(fd_.get(), lines));
  return ids;
}

nlohmann::json TerminalClient::call(const std::string& method, const nlohmann::json& params) {
  return result(send(method, params));
}

nlohmann::json TerminalClient::result(int64_t id) {
  std::unique_lock lock(mu_);
  // The wait is up to 30 s. A reply that has not come by then gives {"error":"no reply"}.
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return replies_.contains(id); });
  if (!replies_.contains(id)) return {{"error", "no reply"}};
  nlohmann::json r = replies_[id];
  // An error reply is cut down to its message, so a refusal compares equal to {"error": text}.
  if (r.contains("error")) return {{"error", r["error"]["message"]}};
  return r["result"];
}

std::string TerminalClient::output(const std::string& id) {
  std::lock_guard lock(mu_);
  // operator[] adds an empty entry for an unseen id, so this gives "" before any output.
  return out_[id];
}

std::vector<int64_t> TerminalClient::exits(const std::string& id) {
  std::lock_guard lock(mu_);
  return codes_[id];
}

int64_t TerminalClient::code(const std::string& id) {
  std::lock_guard lock(mu_);
  // -100 stands for no exit seen yet.
  return codes_[id].empty() ? -100 : codes_[id].front();
}

bool TerminalClient::waitText(const std::string& id, const std::string& text, size_t from) {
  return wait([&] { return out_[id].find(text, from) != std::string::npos; });
}

bool TerminalClient::waitFor(const std::string& id,
                             const std::function<bool(const std::string&)>& pred) {
  return wait([&] { return pred(out_[id]); });
}

bool TerminalClient::waitExit(const std::string& id, base::Duration limit) {
  return wait([&] { return !codes_[id].empty(); }, limit);
}

bool TerminalClient::waitSize(const std::string& id, size_t n, base::Duration limit) {
  return wait([&] { return out_[id].size() >= n; }, limit);
}

// Predicates run under mu_, which take also holds, so they see out_ and codes_ between whole
// lines.
bool TerminalClient::wait(const std::function<bool()>& pred, base::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

void ExpectUnsubscribeEndsTheReplay(const std::string& sock, const std::string& thread, int logged,
                                    const std::function<void()>& more) {
  auto fd = sys::DialUnix(base::Context(), sock);
  ASSERT_TRUE(fd) << fd.error().Text();
  sys::LineReader lines(fd->get());
  auto next = [&]() -> std::optional<std::string> {
    pollfd p{.fd = fd->get(), .events = POLLIN};
    // poll runs only when nothing is buffered, because a line already in the reader does not make
    // the socket readable. After 20 s with no line, this gives nullopt.
    if (!lines.Buffered() && ::poll(&p, 1, 20000) != 1) return std::nullopt;
    auto line = lines.Next();
    if (!line) return std::nullopt;
    return std::string(*line);
  };
  const std::string params = nlohmann::json{{"thread", thread}}.dump();
  // Both requests go in one write, so the unsubscribe arrives while the subscribe's replay may
  // still be going out.
  ASSERT_FALSE(sys::WriteAll(
      fd->get(),
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"threads.subscribe","params":{}}})"
                  "\n"
                  R"({{"jsonrpc":"2.0","id":2,"method":"threads.unsubscribe","params":{}}})"
                  "\n",
                  params, params)));
  // Reads up to the answer to id; gives how many of the thread's events came meanwhile.
  std::set<int64_t> answered;
  auto until = [&](int64_t id) {
    int events = 0;
    while (!answered.contains(id)) {
      auto line = next();
      if (!line) {
        ADD_FAILURE() << "no answer to " << id;
        break;
      }
      // An unreadable line parses as discarded. It has no method and no id, so it is skipped.
      auto m = nlohmann::json::parse(*line, nullptr, false);
      if (m.value("method", "") == "threads.event")
        ++events;
      else if (m.contains("id"))
        answered.insert(m["id"].get<int64_t>());
    }
    return events;
  };
  // Events before the unsubscribe's answer are allowed, but no more than the log holds.
  const int before = until(2);
  EXPECT_LE(before, logged);
  more();
  // The ping's answer marks a point: anything the node sent after the unsubscribe's answer has
  // been read by the time it comes.
  ASSERT_FALSE(sys::WriteAll(fd->get(), R"({"jsonrpc":"2.0","id":3,"method":"node.ping"})"
                                        "\n"));
  // until(1) gives 0 at once when answer 1 was already read. Any event counted here came after the
  // unsubscribe's answer.
  EXPECT_EQ(until(1) + until(3), 0) << "events came after the unsubscribe's answer";
}

void ExpectInputInOrder(TerminalClient& from, TerminalClient& seen, const std::string& id, int n) {
  ASSERT_TRUE(seen.waitText(id, "ready\n")) << seen.output(id);
  // Nothing more is shown until input comes.
  const size_t start = seen.output(id).size();
  std::vector<nlohmann::json> pieces;
  std::string want;
  for (int i = 0; i < n; ++i) {
    // Each piece is six bytes, such as "00000\n" and "00001\n". With n = 3, the terminal should
    // show 18 bytes after start.
    std::string piece = fmt::format("{:05}\n", i);
    pieces.push_back({{"id", id}, {"data", base::Base64Encode(piece)}});
    want += piece;
  }
  for (int64_t req : from.sendAll("terminals.input", pieces))
    ASSERT_EQ(from.result(req), nlohmann::json::object()) << req;
  // The wait is on size, not text, so a lost or reordered piece shows up as a mismatch in the
  // comparison below.
  ASSERT_TRUE(seen.waitSize(id, start + want.size())) << seen.output(id).size();
  EXPECT_EQ(seen.output(id).substr(start), want);
}

void ExpectEndedRefused(TerminalClient& follower, TerminalClient& other, const std::string& id) {
  const nlohmann::json refused = {{"error", "the terminal has ended"}};
  for (auto* c : {&follower, &other}) {
    // The trace labels any failure with the connection it came from.
    SCOPED_TRACE(c == &follower ? "from its follower" : "from another connection");
    EXPECT_EQ(c->call("terminals.input", {{"id", id}, {"data", base::Base64Encode("x\n")}}),
              refused);
    EXPECT_EQ(c->call("terminals.resize", {{"id", id}, {"cols", 100}, {"rows", 30}}), refused);
  }
}

void ExpectNulRefused(TerminalClient& c, const std::string& dir) {
  // The explicit length keeps the NUL inside the string. A plain literal would end at it.
  const std::string nul("a\0b", 3), sub = dir + "/" + nul;
  struct {
    nlohmann::json params;
    std::string want;
  } cases[] = {
      {{{"command", {"/bin/echo", nul}}}, R"(the argument "a\x00b" holds a NUL byte)"},
      {{{"command", {"/bin/echo"}}, {"env", {"X=" + nul}}},
       R"(the environment entry "X=a\x00b" holds a NUL byte)"},
      {{{"command", {"/bin/echo"}}, {"dir", sub}},
       "the folder " + base::Quote(sub) + " holds a NUL byte"},
  };
  for (auto& t : cases)
    EXPECT_EQ(c.call("terminals.open", t.params), nlohmann::json({{"error", t.want}}));
}

namespace {
// The text of a key's value in a line, up to the next double quote.
std::string_view field(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  // With no closing quote, find gives npos and the rest of the line is taken.
  return line.substr(at, line.find('"', at) - at);
}
}  // namespace

void TerminalClient::read() {
  // Lines of output can be long: each read is scanned once, and output is taken apart without
  // a JSON reader.
  std::string buf;
  // scanned records how far buf has been searched for a newline, so each byte is looked at once,
  // even when a line spans many reads.
  size_t scanned = 0;
  char chunk[256 << 10];
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      auto n = sys::Read(fd_.get(), chunk, sizeof chunk);
      // A read error or end of file ends the loop. The destructor's shutdown causes the latter.
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      continue;
    }
    take(std::string_view(buf.data(), nl));
    buf.erase(0, nl + 1);
    scanned = 0;
  }
}

void TerminalClient::take(std::string_view line) {
  std::lock_guard lock(mu_);
  // Output lines are matched as text, and their fields are cut out without parsing. Bad base64
  // appends a marker, so the test sees it in the output.
  if (line.find(R"("method":"terminals.output")") != std::string_view::npos) {
    out_[std::string(field(line, R"("id":")"))] +=
        base::Base64Decode(field(line, R"("data":")")).value_or("<bad base64>");
  } else {
    nlohmann::json m = nlohmann::json::parse(line, nullptr, false);
    // A reply carries an id and no method. An exit notification appends to the terminal's codes.
    // Any other line is dropped.
    if (m.contains("id") && !m.contains("method"))
      replies_[m["id"].get<int64_t>()] = m;
    else if (m.value("method", "") == "terminals.exit")
      codes_[m["params"]["id"].get<std::string>()].push_back(m["params"]["code"].get<int64_t>());
  }
  // Waiters are woken after every line, even a dropped one. Each of them checks its own predicate.
  cv_.notify_all();
}

}  // namespace velna::cmd::e2e

namespace velna::cmd {

std::string replyText(const std::vector<model::Event>& evs, size_t from) {
  std::string text;
  // Only "delta" events count. A from at or past the end gives "".
  for (size_t i = from; i < evs.size(); ++i)
    if (evs[i].Kind == "delta") text += evs[i].Text;
  return text;
}

std::vector<std::string> entryTexts(const std::vector<model::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e.Entry && (e.Kind == "user" || e.Kind == "block")) out.push_back(e.Entry->Text);
  return out;
}

void FakeThreads::ExpectWholeBurst(node::Client& c, Events& evs, const std::string& thread,
                                   int deltas) {
  // from marks where this burst's events begin in the shared list.
  const size_t from = evs.size();
  EXPECT_EQ(
      Call(c, "threads.send", {{"thread", thread}, {"text", fmt::format("burst {}", deltas)}}),
      nlohmann::json::object());
  // However long the burst takes on a loaded machine, as long as events keep coming. A copy of
  // them all meanwhile would stop the client reading for as long as it takes, which the node
  // rightly takes for a client that stopped.
  for (size_t had = from; evs.wait(turnEnd, from) < 0;) {
    const size_t now = evs.size();
    ASSERT_GT(now, had) << "the events stopped before the turn's end\n" << node_->Log();
    had = now;
  }
  const auto all = evs.all();
  int got = 0;
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].Kind != "delta") continue;
    // Deltas should read "00000", "00001", and so on, wrapping at 100000. The 100001st delta
    // should read "00000".
    ASSERT_EQ(all[i].Text, fmt::format("{:05d}", got % 100000)) << "delta " << got;
    ++got;
  }
  EXPECT_EQ(got, deltas);
}

std::string FakeThreads::Transcript(const std::string& thread,
                                    const std::vector<std::string>& messages) {
  using line = nlohmann::ordered_json;
  std::string text, parent;
  for (size_t i = 0; i < messages.size(); ++i) {
    const bool user = i % 2 == 0;
    // Even indexes are the user's and odd ones the agent's. For {"hi","hello","bye"} the uuids are
    // u1, a1 and u2, with parents none, u1 and a1.
    const std::string uuid = (user ? "u" : "a") + std::to_string(i / 2 + 1);
    line l{{"type", user ? "user" : "assistant"}, {"uuid", uuid}};
    if (!parent.empty()) l["parentUuid"] = parent;
    l["sessionId"] = thread;
    if (user) {
      l["message"] = line{{"role", "user"}, {"content", messages[i]}};
    } else {
      l["message"] =
          line{{"id", "msg_fake_" + std::to_string(i / 2 + 1)},
               {"role", "assistant"},
               {"model", "fake"},
               {"content", line::array({line{{"type", "text"}, {"text", messages[i]}}})}};
    }
    text += l.dump() + "\n";
    parent = uuid;
  }
  // The file goes in the directory claude::ProjectDir gives for the work folder, named after the
  // thread.
  const std::string project = claude::ProjectDir(dir_);
  EXPECT_FALSE(sys::MkdirAll(project, 0700));
  EXPECT_FALSE(sys::WriteFile(project + "/" + thread + ".jsonl", text, 0600));
  return text;
}

}  // namespace velna::cmd

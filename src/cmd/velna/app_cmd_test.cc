// The app commands: their text helpers and printers, and the built velna against a node with a
// test app on its socket.
#include "cmd/velna/app_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/velna/e2e_test.h"
#include "cmd/velna/usage.h"
#include "jsonrpc/conn.h"
#include "jsonrpc/message.h"
#include "node/client.h"
#include "node/transport.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/net.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using e2e::Background;
using e2e::Velna;

// shortID leaves an eight-character ID whole and cuts a 36-character one to its first eight. clip
// folds every run of blanks into one space and trims both ends. A text longer than n keeps n-1
// code points and adds an ellipsis, so the result is n code points at most.
TEST(AppText, ShortClipWaits) {
  EXPECT_EQ(shortID("abcdefgh"), "abcdefgh");
  EXPECT_EQ(shortID("0123456789abcdef0123456789abcdef0123"), "01234567");
  EXPECT_EQ(orLocal(""), "local");
  EXPECT_EQ(orLocal("mini"), "mini");
  EXPECT_EQ(clip("one  two\nthree", 60), "one two three");
  // The ideographic space, the no-break space, the tab and the closing paragraph separator all
  // count as blanks: they are trimmed at the ends and folded to one space inside.
  EXPECT_EQ(clip("\u3000 lead\u00a0and\ttrail \u2029", 60), "lead and trail");
  std::string s61(61, 'x');
  // 61 code points is over the limit of 60. That leaves 59 x's plus the ellipsis, 60 in all;
  // exactly 60 stays untouched.
  EXPECT_EQ(clip(s61, 60), std::string(59, 'x') + "…");
  EXPECT_EQ(clip(std::string(60, 'x'), 60), std::string(60, 'x'));
  // Code points, not bytes.
  std::string e41;
  // Each é is two bytes, so e41 is 82 bytes. The cut still lands after 39 é's, which shows clip
  // counts code points.
  for (int i = 0; i < 41; ++i) e41 += "é";
  std::string e39;
  for (int i = 0; i < 39; ++i) e39 += "é";
  EXPECT_EQ(clip(e41, 40), e39 + "…");
  // list splits on commas, trims each piece and drops the empty ones, so a lone comma gives an
  // empty list.
  EXPECT_EQ(list(" macos, ,linux ,"), (std::vector<std::string>{"macos", "linux"}));
  EXPECT_TRUE(list(",").empty());

  threadInfo t;
  t.Waits = "Bash: ls -la";
  t.WaitsOn = "ls -la";
  // A detail that Waits already shows, here "ls -la" at its end, isn't repeated.
  EXPECT_EQ(waitsText(t), "Bash: ls -la");
  t.WaitsOn = "a  detail";
  // A different detail is clipped, so its double space becomes one, and it follows Waits in
  // parentheses.
  EXPECT_EQ(waitsText(t), "Bash: ls -la (a detail)");
}

// The socket is chosen in this order: the flag, then VELNA_NODE_SOCK, then node.sock in the
// workspace file's folder, then the temporary home's default.
TEST(AppText, SocketChoice) {
  testing::TempHome home("as");
  setenv("VELNA_NODE_SOCK", "/s/env.sock", 1);
  setenv("VELNA_WORKSPACE", "/w/ws.json", 1);
  EXPECT_EQ(appSocket("/given"), "/given");
  EXPECT_EQ(appSocket(""), "/s/env.sock");
  unsetenv("VELNA_NODE_SOCK");
  // The workspace /w/ws.json gives /w/node.sock.
  EXPECT_EQ(appSocket(""), "/w/node.sock");
  setenv("VELNA_WORKSPACE", "ws.json", 1);
  // A workspace path with no folder part gives a bare relative node.sock.
  EXPECT_EQ(appSocket(""), "node.sock");
  unsetenv("VELNA_WORKSPACE");
  EXPECT_EQ(appSocket(""), home.Path() + "/.velna/node.sock");
}

TEST(AppText, LenientDecoding) {
  std::vector<threadInfo> rows;
  // "ID" and "Status" match their fields through the case-insensitive fallback. The 7 has the
  // wrong type, so Title stays empty. The string "x" isn't an object, yet it still takes a default
  // row, so there are three rows.
  decodeInto(json::Raw{R"([{"ID":"a1","title":7,"Status":"idle"},"x",{"id":"b2"}])"}, rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "a1");
  EXPECT_EQ(rows[0].Title, "");
  EXPECT_EQ(rows[0].Status, "idle");
  EXPECT_EQ(rows[2].ID, "b2");
  machinesResult m;
  // "two" isn't an integer, so Limit stays 0. 1.5 doesn't fit the int64 Cores, so Cores stays 0.
  // The integer 2 decodes into the double Load1.
  decodeInto(json::Raw{R"({"limit":"two","machines":[{"name":"m","cores":1.5,"load1":2}]})"}, m);
  EXPECT_EQ(m.Limit, 0);
  ASSERT_EQ(m.Machines.size(), 1u);
  EXPECT_EQ(m.Machines[0].Cores, 0);
  EXPECT_EQ(m.Machines[0].Load1, 2);
  std::vector<threadInfo> none;
  // Text that doesn't parse leaves the place as it was.
  decodeInto(json::Raw{"{not json"}, none);
  EXPECT_TRUE(none.empty());
}

TEST(AppPrinters, ByteForByte) {
  std::vector<threadInfo> threads = {
      {.ID = "0123456789abcdef",
       .Project = "notes",
       .Role = "review",
       .Title = "Tidy  Über notes",
       .Status = "asking",
       .Waits = "Bash: rm x",
       .WaitsOn = "rm -rf /tmp/x",
       .Model = "opus"},
      {.ID = "ab", .Project = "p", .Title = "ü", .Status = "idle", .Machine = "mini"},
  };
  // Each column is as wide as its widest cell plus two spaces, and the last column is not padded.
  // An empty Machine shows as local, the Role follows the clipped title in parentheses, and an
  // empty Model leaves its cell blank. Only the asking thread gets the footer with its waits and
  // the allow|deny hint, both using the short ID.
  EXPECT_EQ(printThreads(threads),
            "THREAD    PROJECT  MACHINE  STATUS  MODEL  TITLE\n"
            "01234567  notes    local    asking  opus   Tidy Über notes (review)\n"
            "ab        p        mini     idle           ü\n"
            "\n01234567 waits on: Bash: rm x (rm -rf /tmp/x)\n"
            "  velna thread allow|deny 01234567\n");
  EXPECT_EQ(printThreads({}), "No threads yet.\n");

  // A result with a Thread reads as started on its Machine, with Why in parentheses.
  EXPECT_EQ(printStart({.Thread = "t1", .Machine = "mini", .Why = "room"}),
            "Started thread t1 on mini (room).\n");
  // A result without a Thread but with a QueueItem reads as queued but not yet started, followed
  // by Why.
  EXPECT_EQ(printStart({.QueueItem = "q1", .Why = "busy"}),
            "Queued as q1 to start now; it hasn't yet: busy\n");

  sendResult s{.Thread = "t1", .Name = "Tidy", .Problem = "died", .Reply = "hi"};
  // With a wait of 0 only the sent line is printed; Problem and Reply are ignored.
  EXPECT_EQ(printSend(s, 0), "Sent to Tidy (t1).\n");
  // With a wait, the first of these that is set decides the text: Problem, then Waits, then
  // Working. Failing all three, the Reply is printed alone.
  EXPECT_EQ(printSend(s, 5), "Tidy stopped: died\n");
  s.Problem = "";
  s.Waits = "Bash";
  EXPECT_EQ(printSend(s, 5), "Tidy is waiting for an answer in Velna: Bash\n");
  s.Waits = "";
  s.Working = true;
  EXPECT_EQ(printSend(s, 5), "Sent to Tidy (t1); it's still working.\n");
  s.Working = false;
  EXPECT_EQ(printSend(s, 5), "hi\n");

  readResult r;
  r.Thread = {.ID = "0123456789",
              .Project = "p",
              .Title = "Ünï",
              .Status = "asking",
              .Waits = "Edit",
              .WaitsOn = "a.txt"};
  r.Earlier = 3;
  r.Entries = {{"user", "do it\n", "", false},
               {"assistant", "done", "", false},
               {"tool", "ls", "shell", true},
               {"note", "n", "", false}};
  // The header carries the full ID and shows local for the empty Machine. Only the hint uses the
  // short ID. Each entry is its upper-cased kind, its text and a blank line. The text's own
  // trailing newline therefore adds one more empty line. A tool entry names its tool and marks a
  // failure.
  EXPECT_EQ(printRead(r),
            "Ünï (0123456789), p on local: asking, on: Edit (a.txt)\n"
            "  velna thread allow|deny 01234567\n\n"
            "(3 earlier entries left out)\n\n"
            "USER: do it\n\n\nASSISTANT: done\n\nTOOL shell: ls (failed)\n\nNOTE: n\n\n");
  readResult empty;
  empty.Thread = {.ID = "x", .Project = "p", .Title = "t", .Status = "idle", .Machine = "m"};
  // With no entries the reader says so, and an Earlier of 0 prints no note. An idle thread gets no
  // hint.
  EXPECT_EQ(printRead(empty), "t (x), p on m: idle\n\nNothing said yet.\n");

  // A JSON string answer is printed unquoted; any other value prints as an empty line.
  EXPECT_EQ(printText(json::Raw{R"("Stopped “a”'s turn.")"}), "Stopped “a”'s turn.\n");
  EXPECT_EQ(printText(json::Raw{"{}"}), "\n");

  queueItem q{.ID = "q1", .Project = "p", .Title = "Ünï", .Why = "waits", .Placement = "auto"};
  // Why goes on its own line after the queued line, and the next test shows it is left out when
  // empty.
  EXPECT_EQ(printQueued(q), "Queued q1 (“Ünï”) in p, placement auto.\nwaits\n");
  EXPECT_EQ(printCancelled(q), "Cancelled q1 (“Ünï”).\n");
  queueListResult ql;
  std::string t41;
  for (int i = 0; i < 41; ++i) t41 += "ü";
  ql.Items = {{.ID = "q1",
               .Project = "p",
               .Title = t41,
               .State = "waiting",
               .Why = "busy",
               .Priority = 2,
               .Placement = "auto"},
              {.ID = "q2",
               .Project = "p",
               .Title = "b",
               .State = "started",
               .Why = "w",
               .Thread = "0123456789",
               .StartedOn = "mini"},
              {.ID = "q3", .Title = "c", .State = "failed", .Error = "boom", .Thread = "t"}};
  // The 41-ü title is clipped to 39 code points plus the ellipsis, 40 in all.
  std::string t39 = std::string(base::FirstRunes(t41, 39)) + "…";
  // TITLE is padded to 42 columns, the 40-code-point clipped title plus two spaces, so "b" takes
  // 41 spaces of padding. In the last column a started item shows its thread's short ID and
  // StartedOn. A failed item shows its Error in place of Why. An unset Priority prints as 0.
  EXPECT_EQ(printQueue(ql), "ITEM  STATE    PRIORITY  PROJECT  PLACEMENT  TITLE" +
                                std::string(37, ' ') +
                                "WHY\n"
                                "q1    waiting  2         p        auto       " +
                                t39 +
                                "  busy\n"
                                "q2    started  0         p                   b" +
                                std::string(41, ' ') +
                                "thread 01234567 on mini\n"
                                "q3    failed   0                             c" +
                                std::string(41, ' ') + "boom\n");
  EXPECT_EQ(printQueue({}), "The queue is empty.\n");

  machinesResult m;
  m.Limit = 3;
  // With no machines the header is still printed, each column as wide as its title, followed by
  // the pool's limit.
  EXPECT_EQ(printMachines(m),
            "MACHINE  OS  CORES  LOAD  CPU  MEMORY  SESSIONS  BUDGET  POOL  REACHABLE\n"
            "\nThe pool starts at most 3 queued threads working at once.\n");
  m.Machines = {{.Name = "mini",
                 .State = "ok",
                 .OS = "macos",
                 .Cores = 8,
                 .Load1 = 1.234,
                 .CPU = "ok",
                 .Mem = "warning",
                 .Sessions = 2,
                 .Working = 1,
                 .Budget = "$5",
                 .Joined = true},
                {.Name = "box", .State = "unreachable", .OS = "linux"}};
  // LOAD is shown with two decimals, and SESSIONS pairs the session count with the working count.
  // POOL is yes or no from Joined. REACHABLE says yes for state ok and otherwise shows the state
  // itself.
  EXPECT_EQ(printMachines(m),
            "MACHINE  OS     CORES  LOAD  CPU  MEMORY   SESSIONS       BUDGET  POOL  REACHABLE\n"
            "mini     macos  8      1.23  ok   warning  2 (1 working)  $5      yes   yes\n"
            "box      linux  0      0.00                0 (0 working)          no    unreachable\n"
            "\nThe pool starts at most 3 queued threads working at once.\n");
}

// A node of the built velna, and a test app on its socket: it sends node.app and answers each
// app.call from a table (a result, an error, or leaving).
class App : public ::testing::Test {
 protected:
  App() : home_("ap"), node_({"node", "serve"}) {
    // The app that leaves has its reply written to a socket it shut down: an error, not a death.
    sys::IgnoreSigpipe();
    // With both unset, the node and each command fall back to the socket in the temporary home,
    // which is what Sock names.
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");
  }
  // Every test waits for the node to say it listens before anything dials it.
  void SetUp() override { ASSERT_TRUE(node_.WaitLog("listening on")) << node_.Log(); }
  ~App() override {
    // Held handlers block on release_, so this comes first; otherwise they would never return.
    release_.Set();
    // Shutting down the socket ends the connection's reads before the connection itself is
    // destroyed.
    if (conn_) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      conn_.reset();
    }
    (void)Velna({"node", "call", "node.shutdown"});
    node_.Wait();
  }
  std::string Sock() const { return home_.Path() + "/.velna/node.sock"; }

  struct Reply {
    std::string result;  // raw JSON
    int64_t code = 0;    // an error answer when not 0
    bool leave = false;  // the app's connection ends instead
    bool hold = false;   // answered only once the test lets the held calls go
  };
  // Dials the node as a client, serves app.call from the table and records each call's params. It
  // then announces itself as the app with node.app, so every Velna command after this reaches it.
  void Connect(std::map<std::string, Reply> table) {
    table_ = std::move(table);
    auto fd = sys::DialUnix(base::Context(), Sock());
    ASSERT_TRUE(fd) << fd.error().Text();
    fd_ = std::move(*fd);
    conn_ = jsonrpc::NewConn(
        fd_.get(), fd_.get(),
        [this](const std::string& method, const json::Raw& params) -> base::Result<jsonrpc::Any> {
          // The node only sends app.call to the app; anything else is answered with an error.
          if (method != "app.call") return std::unexpected(base::Error("unexpected " + method));
          // The app's own method name travels inside the params, beside the params of the original
          // call.
          std::string m = nlohmann::json::parse(params.text)["method"];
          Reply r;
          {
            std::lock_guard lock(mu_);
            got_[m] = params.text;
            // A method not in the table gets a default Reply.
            if (auto it = table_.find(m); it != table_.end()) r = it->second;
            if (r.hold) ++held_;
          }
          // The waiter is woken outside the lock. The handler then blocks until the test or the
          // destructor sets release_.
          if (r.hold) {
            heldCv_.notify_all();
            release_.Wait();
          }
          if (r.leave) {
            ::shutdown(fd_.get(), SHUT_RDWR);
            return std::unexpected(base::Error("gone"));
          }
          // A nonzero code becomes a JSON-RPC error whose message is the result text.
          if (r.code) return std::unexpected(jsonrpc::Error{r.code, r.result}.Err());
          return json::Raw{r.result};
        });
    // A false Error is success: the node has taken this connection as the app.
    ASSERT_FALSE(conn_->Call(base::Context(), "node.app", nullptr));
  }
  // Waits until n calls are held at the app.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    // Gives false if n calls aren't held within 20 seconds.
    return heldCv_.wait_for(lock, 20s, [&] { return held_ >= n; });
  }
  // The params of the last app.call for the method, as they came.
  std::string Got(const std::string& method) {
    std::lock_guard lock(mu_);
    // A method never called gives an empty string.
    return got_[method];
  }

  testing::TempHome home_;
  Background node_;
  sys::Fd fd_;
  std::unique_ptr<jsonrpc::Conn> conn_;
  std::map<std::string, Reply> table_;
  std::mutex mu_;
  std::map<std::string, std::string> got_;
  int held_ = 0;
  std::condition_variable heldCv_;
  base::Signal release_;  // the held calls are answered
};

TEST_F(App, ParamsAndAnswersThroughTheNode) {
  Connect({
      {"app.threads.list",
       {R"([{"id":"0123456789","project":"notes","title":"Tidy","status":"idle"}])"}},
      {"app.threads.send", {R"({"thread":"t1","name":"Tidy","reply":"hello"})"}},
      {"app.threads.answer", {R"("Answered.")"}},
      {"queue.add", {R"({"id":"q1","title":"Ünï","project":"/p","placement":"auto"})"}},
      {"queue.list", {"nothing to see", 7}},
      {"pool.machines", {"", -32601}},
      {"queue.other", {"true"}},
  });

  // Params reach the app as they came, only without their blanks.
  {
    auto c = node::Dial(base::Context(), Sock());
    ASSERT_TRUE(c) << c.error().Text();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    json::Raw result;
    ASSERT_FALSE((*c)->c().Call(ctx, "queue.other", json::Raw{R"({"z": [1, 2.50], "a": "\u00fc"})"},
                                &result));
    cancel();
    EXPECT_EQ(result.text, "true");
    EXPECT_EQ(Got("queue.other"),
              R"({"method":"queue.other","params":{"z":[1,2.50],"a":"\u00fc"}})");
  }

  auto r = Velna({"threads", "--project", "notes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "THREAD    PROJECT  MACHINE  STATUS  MODEL  TITLE\n"
            "01234567  notes    local    idle           Tidy\n");
  // The --project value becomes the project field of the params.
  EXPECT_EQ(Got("app.threads.list"),
            R"({"method":"app.threads.list","params":{"project":"notes"}})");

  // With --json the result is printed indented by two spaces, in the order it was received.
  r = Velna({"threads", "--json"});
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \"0123456789\",\n    \"project\": \"notes\",\n    \"title\": "
            "\"Tidy\",\n    \"status\": \"idle\"\n  }\n]\n");

  // Flags after and between the words; a word after "--" is positional.
  r = Velna({"thread", "send", "abc", "--wait", "5", "--", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(Got("app.threads.send"),
            R"({"method":"app.threads.send","params":{"text":"--wait","thread":"abc","wait":5}})");
  // A lone "-" as the text reads it from standard input, newlines kept.
  r = Velna({"thread", "send", "abc", "-"}, "from\nstdin\n");
  EXPECT_EQ(Got("app.threads.send"),
            R"({"method":"app.threads.send","params":{"text":"from\nstdin\n","thread":"abc",)"
            R"("wait":0}})");
  EXPECT_EQ(r.out, "Sent to Tidy (t1).\n");
  // A "-" followed by more words is text like any other: the words are joined with a space, and
  // standard input stays unread.
  r = Velna({"thread", "send", "abc", "-", "x"}, "unread");
  EXPECT_EQ(Got("app.threads.send"),
            R"({"method":"app.threads.send","params":{"text":"- x","thread":"abc","wait":0}})");

  // deny sends allow false, and --always sets always. The unset answer and why go as empty
  // strings.
  r = Velna({"thread", "deny", "abc", "--always"});
  EXPECT_EQ(r.out, "Answered.\n");
  EXPECT_EQ(Got("app.threads.answer"),
            R"({"method":"app.threads.answer","params":{"allow":false,"always":true,"answer":"",)"
            R"("thread":"abc","why":""}})");

  // The conditions given in --conditions come first. Then come the --after-thread condition, the
  // --at time and the --load condition.
  r = Velna({"queue", "add", "--project=.", "--prompt", "  go", "--needs", " macos, ,linux ",
             "--after-thread", "t9", "--at", "2026-11-18T10:00:00.5+01:00", "--conditions",
             R"([{"type":"load"}])", "--load", "--priority", "0x2", "--start-now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Queued q1 (“Ünï”) in /p, placement auto.\n");
  auto sent = nlohmann::json::parse(Got("queue.add"))["params"];
  // Made absolute against the current folder, which velna shares with this test.
  EXPECT_EQ(sent["project"], std::filesystem::current_path().string()) << sent;
  sent.erase("project");
  // The --at time with its offset is sent in UTC without its fractional second. "0x2" reads as
  // priority 2. --needs is split like list(), and the prompt keeps its leading blanks.
  EXPECT_EQ(sent.dump(),
            R"({"conditions":[{"type":"load"},{"thread":"t9","type":"thread","until":""},)"
            R"({"at":"2026-11-18T09:00:00Z","type":"after"},{"type":"load"}],)"
            R"("placement":{"needs":["macos","linux"]},"priority":2,"prompt":"  go",)"
            R"("start_now":true})");

  // The app's error reaches the message and the exit, without its code.
  r = Velna({"queue", "ls", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"error\":\"nothing to see\"}\n");
  EXPECT_EQ(r.err, "velna: nothing to see\n");
  // A method-not-found code from the app becomes the message about a node without the app. A
  // command without params sends null.
  r = Velna({"machines", "--socket", Sock()});
  EXPECT_EQ(Got("pool.machines"), R"({"method":"pool.machines","params":null})");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "velna: what answers on " + Sock() +
                       " is a node without the app (`velna node serve`, or an older Velna): the "
                       "queue and threads live in the Velna app, in versions after 0.3.1\n");
}

TEST_F(App, TheAppLeavingMidCall) {
  // The app shuts its connection down when queue.cancel arrives, instead of answering.
  Connect({{"queue.cancel", {"", 0, true}}});
  // The command ends saying that the app left.
  auto r = Velna({"queue", "cancel", "q1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velna: the Velna app's connection ended before it answered\n");
  EXPECT_EQ(Got("queue.cancel"), R"({"method":"queue.cancel","params":{"id":"q1"}})");

  // The role went with the session, so the node answers by itself again. The node lets the role
  // go just after the connection's end has reached the calls in flight: a call in that moment may
  // still meet the ended connection, so calls are made until one is not.
  ASSERT_TRUE(conn_->Done().WaitFor(10s));
  auto c = node::Dial(base::Context(), Sock());
  ASSERT_TRUE(c) << c.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  base::Error e;
  // Retries while a call still meets the ended connection, which can happen until the node has let
  // the app role go.
  do e = (*c)->c().Call(ctx, "queue.list", nullptr);
  while (e.Text() == "the Velna app's connection ended before it answered (-32000)");
  cancel();
  // With no app, the node answers the queue methods itself, with code 1.
  EXPECT_EQ(e.Text(),
            "Velna isn't running: open it for its queue and machines (this node answers its own "
            "threads) (1)");
  r = Velna({"queue", "list"});
  EXPECT_EQ(r.err,
            "velna: Velna isn't running: open it for its queue and machines (this node answers its "
            "own threads)\n");
  EXPECT_EQ(r.code, 1);
}

// `velna node connect` as ssh runs it, its input and output pipes of the test's own.
struct Bridge {
  Bridge() {
    // The child reads the first pipe and writes the second. The test keeps the write end of the
    // first and the read end of the second.
    auto in = sys::Pipe().value(), out = sys::Pipe().value();
    proc = sys::Process::Start({.Args = {VELNA_BIN, "node", "connect"},
                                .In = sys::Stdio::From(in.read.get()),
                                .Out = sys::Stdio::From(out.write.get())})
               .value();
    input = std::move(in.write);
    output = std::move(out.read);
  }
  // Kills the child on the way out, whether or not it has already ended.
  ~Bridge() { proc->Kill(); }
  // Whether it ends within the limit.
  bool Ends(base::Duration limit) {
    base::Signal ended;
    // The waiter is declared after ended, so it is joined before ended is destroyed.
    std::jthread waiter([&] {
      proc->Wait();
      ended.Set();
    });
    bool in = ended.WaitFor(limit);
    // Killing on a timeout lets proc->Wait return, so the jthread's join in its destructor doesn't
    // hang.
    if (!in) proc->Kill();
    return in;
  }
  std::unique_ptr<sys::Process> proc;
  sys::Fd input, output;
};

// A call the bridge forwards is held at the app: a bridge whose output has gone (ssh killed)
// ends at once, and one whose input has ended still copies the answer when it comes.
TEST_F(App, NodeConnectWithACallHeldAtTheApp) {
  Connect({{"app.held", {.result = R"("late")", .hold = true}}});
  // One request per line, newline-terminated, as the bridge reads them.
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"app.held"})"
                          "\n";
  {
    Bridge b;
    ASSERT_FALSE(sys::WriteAll(b.input.get(), req));
    // The call has reached the app and stays held there, so the bridge has a call in flight.
    ASSERT_TRUE(WaitHeld(1));
    // Closing the read end the test holds is the output going away. The bridge must end within ten
    // seconds though its call is still held.
    b.output.Close();
    EXPECT_TRUE(b.Ends(10s));
  }
  Bridge b;
  ASSERT_FALSE(sys::WriteAll(b.input.get(), req));
  // Only the input ends this time. The bridge must still forward the answer.
  b.input.Close();
  // Two calls are held now: the first bridge's call and this one.
  ASSERT_TRUE(WaitHeld(2));
  release_.Set();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  std::string out;
  char buf[4096];
  // Reads until end of file, an error or the 20-second limit; the answer must be there before the
  // bridge ends.
  while (auto n = sys::ReadContext(ctx, b.output.get(), buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  cancel();
  EXPECT_NE(out.find(R"("id":1,"result":"late")"), std::string::npos) << out;
  EXPECT_TRUE(b.Ends(10s));
}

// The frame's answers to commands that never reach a node: velna's output and exit code.
class AppFrame : public ::testing::Test {
 protected:
  AppFrame() : home_("af") {
    // With both unset, commands look for the socket in the temporary home, where nothing listens.
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");
  }
  struct Case {
    std::vector<std::string> words;
    std::string in, out, err;  // err empty: a --conditions usage error
    int code;
  };
  // Runs each case through the built binary with its input, then checks the exit code, the
  // standard output and the standard error.
  template <size_t N>
  void check(const Case (&cases)[N]) {
    for (const auto& c : cases) {
      auto r = Velna(c.words, c.in);
      std::string what = base::Join(c.words, " ");
      EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err) << what;
      } else {
        // Only the prefix of a --conditions usage error is checked.
        EXPECT_TRUE(r.err.starts_with("velna queue add: --conditions: ")) << r.err;
      }
    }
  }
  testing::TempHome home_;
};

TEST_F(AppFrame, HelpAndBadFlags) {
  const std::string& help = appHelpText();
  // -h, -help and --help print the app help to standard error and exit 0. A bad flag prints its
  // message, the help, then the message again after "velna: ", and exits 1. Flag names in messages
  // use one dash.
  Case cases[] = {
      {{"threads", "-h"}, "", "", help, 0},
      {{"threads", "-help"}, "", "", help, 0},
      {{"thread", "read", "a", "--help"}, "", "", help, 0},
      {{"threads", "--json=false", "--bogus"},
       "",
       "",
       "flag provided but not defined: -bogus\n" + help +
           "velna: flag provided but not defined: -bogus\n",
       1},
      {{"threads", "--json=maybe"},
       "",
       "",
       "invalid boolean value \"maybe\" for -json: parse error\n" + help +
           "velna: invalid boolean value \"maybe\" for -json: parse error\n",
       1},
      {{"thread", "read", "a", "-last"},
       "",
       "",
       "flag needs an argument: -last\n" + help + "velna: flag needs an argument: -last\n",
       1},
      {{"thread", "read", "a", "---last=1"},
       "",
       "",
       "bad flag syntax: ---last=1\n" + help + "velna: bad flag syntax: ---last=1\n",
       1},
      {{"threads", "--bogus"},
       "",
       "",
       "flag provided but not defined: -bogus\n" + help +
           "velna: flag provided but not defined: -bogus\n",
       1},
      {{"threads", "--json", "--bogus"},
       "",
       "{\"error\":\"flag provided but not defined: -bogus\"}\n",
       "flag provided but not defined: -bogus\n" + help +
           "velna: flag provided but not defined: -bogus\n",
       1},
      {{"thread", "read", "--last", "x", "a"},
       "",
       "",
       "invalid value \"x\" for flag -last: parse error\n" + help +
           "velna: invalid value \"x\" for flag -last: parse error\n",
       1},
  };
  check(cases);
}

TEST_F(AppFrame, UsageErrorsAndFailures) {
  const std::string& help = appHelpText();
  std::string sock = home_.Path() + "/.velna/node.sock";
  // A usage error names the command, prints the help and exits 2. A failure prints only "velna: "
  // and its message and exits 1. A command group without a subcommand prints the bare help and
  // exits 2.
  Case cases[] = {
      {{"thread", "read", "--json"}, "", "", "velna thread read: give the thread\n" + help, 2},
      {{"thread", "send", "a"},
       "",
       "",
       "velna thread send: give the thread and the text\n" + help,
       2},
      // A blank text is no text, also when it comes on standard input.
      {{"thread", "send", "a", ""},
       "",
       "",
       "velna thread send: give the thread and the text\n" + help,
       2},
      {{"thread", "send", "a", "-"},
       " \n\t",
       "",
       "velna thread send: give the thread and the text\n" + help,
       2},
      {{"queue", "cancel"}, "", "", "velna queue cancel: give the item's id\n" + help, 2},
      {{"thread", "start", "--project", "p", "--prompt", "x", "word"},
       "",
       "",
       "velna thread start: unexpected word: the prompt goes in --prompt\n" + help,
       2},
      {{"queue", "add", "--prompt", "x"},
       "",
       "",
       "velna queue add: --project is required\n" + help,
       2},
      {{"thread", "start", "--project", "p", "--prompt", "x", "--prompt-file", "-"},
       "",
       "",
       "velna thread start: give --prompt or --prompt-file, not both\n" + help,
       2},
      {{"thread", "start", "--project", "p", "--prompt", " \t "},
       "",
       "",
       "velna thread start: --prompt or --prompt-file is required\n" + help,
       2},
      {{"queue", "add", "--project", "p", "--prompt", "x", "--at", "soon"},
       "",
       "",
       "velna queue add: --at is a time (2026-11-18T09:00:00Z) or a duration (90m)\n" + help,
       2},
      {{"queue", "add", "--project", "p", "--prompt", "x", "--conditions", "[1]"}, "", "", "", 2},
      {{"thread", "start", "--project", "p", "--prompt-file", "/no/such"},
       "",
       "",
       "velna: open /no/such: no such file or directory\n",
       1},
      {{"threads"},
       "",
       "",
       "velna: the Velna app isn't running: nothing answers on " + sock +
           ". Open Velna, then try again\n",
       1},
      {{"thread"}, "", "", help, 2},
      {{"queue", "nope"}, "", "", "velna queue: no command \"nope\"\n" + help, 2},
  };
  check(cases);
}

}  // namespace
}  // namespace velna::cmd

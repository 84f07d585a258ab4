// The command line and the node commands, through the built velna.
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/velna/e2e_test.h"
#include "cmd/velna/usage.h"
#include "jsonrpc/conn.h"
#include "node/transport.h"
#include "sys/files.h"
#include "sys/net.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;
using e2e::Background;
using e2e::Message;
using e2e::Velna;

// Each test runs in a home of its own, with no socket or workspace given.
class Cmd : public ::testing::Test {
 protected:
  // Tests below set these variables and expect each Velna run to see them, so a value left over
  // from the outer environment or an earlier test would aim runs at another socket, workspace or
  // parent; with all three cleared every run uses Sock(). VELNA_TC and VELNA_CALL_TIMEOUT are not
  // cleared here, so the tests that set them unset them themselves.
  Cmd() : home_("vc") {
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");
    unsetenv("VELNA_E2E_PARENT");
  }
  // The socket path the node commands are expected to use when VELNA_NODE_SOCK is unset; the error
  // texts below are compared against it.
  std::string Sock() const { return home_.Path() + "/.velna/node.sock"; }
  testing::TempHome home_;
};

// Every log line's message, in order.
std::vector<std::string> messages(const std::string& log) {
  // Blank lines are skipped so that a log ending in "\n" gives no empty last message: "a\nb\n"
  // yields {"a", "b"}, each passed through e2e::Message.
  std::vector<std::string> out;
  for (const auto& l : base::Split(log, "\n"))
    if (!l.empty()) out.push_back(Message(l));
  return out;
}

// A run of velna and what it must give.
struct Expected {
  // The argument words after the program name; out and err are compared whole, and code is the
  // exit status.
  std::vector<std::string> words;
  std::string out, err;
  int code;
};

// Runs the cases, which are independent, at once, and checks each.
void expectRuns(const std::vector<Expected>& cases) {
  // Each case runs on its own thread, so the runs overlap. The lambda holds c by reference, which
  // stays valid because every future is read with get() before this function returns. Results are
  // read in case order, so each failure is reported with the words that produced it.
  std::vector<std::future<e2e::Ran>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&c] { return Velna(c.words); }));
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    auto r = runs[i].get();
    std::string what = base::Join(c.words, " ");
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.code, c.code) << what;
  }
}

// Help and version answers go to stdout with status 0 even with extra words after them; a missing
// or unknown command prints the usage to stderr with status 2, with the unknown word named first.
TEST_F(Cmd, DispatchAndUsage) {
  const std::string& usage = usageText();
  // The version line carries the version and the os/arch pair; ServeAndStopByShutdown expects the
  // same pair in the node's start line.
  const std::string version = "velna 0.6.1 linux/amd64\n";
  std::vector<Expected> cases = {
      {{}, "", usage, 2},
      {{"help"}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"--help", "more"}, usage, "", 0},
      {{"version", "extra"}, version, "", 0},
      {{"-v"}, version, "", 0},
      {{"--version"}, version, "", 0},
      {{"Node"}, "", "velna: no command \"Node\"\n\n" + usage, 2},
      {{"agent"}, "", usage, 2},
      {{"agent", "other"}, "", usage, 2},
      {{"agent", "fake", "--verbose"}, "", "", 0},
      {{"node"}, "", usage, 2},
      {{"node", "bogus"}, "", "velna node: no command \"bogus\"\n\n" + usage, 2},
      {{"node", "call"}, "", usage, 2},
      {{"agent-host"}, "", "velna agent-host: needs --spec with an id, and --sock\n", 2},
  };
  expectRuns(cases);
}

// Nothing listens at Sock(), so each node command fails with status 1 and a single logged line
// naming the path; `call --ssh` with no target gives that same local message.
TEST_F(Cmd, NoNodeHereAndBadParams) {
  std::string noNode = "no node running here (" + Sock() + "): start one with `velna node serve`";
  for (auto words : {std::vector<std::string>{"node", "status"},
                     std::vector<std::string>{"node", "call", "node.info"},
                     std::vector<std::string>{"node", "call", "--ssh"}}) {
    auto r = Velna(words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{noNode}) << r.err;
  }
  // Params that are not JSON are refused before any connection is tried.
  auto bad = Velna({"node", "call", "m", "{x"});
  // Status 2, not the 1 of a missing node, marks input refused before any dial.
  EXPECT_EQ(bad.code, 2);
  auto lines = messages(bad.err);
  ASSERT_EQ(lines.size(), 1u) << bad.err;
  EXPECT_TRUE(lines[0].starts_with("params: ")) << lines[0];
}

TEST_F(Cmd, ServeAndStopByShutdown) {
  Background node({"node", "serve"});
  // Calls made before this line could run before the socket exists; waiting for the log line
  // orders them after the listen.
  ASSERT_TRUE(node.WaitLog("listening on")) << node.Log();
  auto lines = messages(node.Log());
  // A fresh node logs exactly two lines: the core notice and the listening line.
  ASSERT_EQ(lines.size(), 2u) << node.Log();
  EXPECT_EQ(lines[0], "no tolmo-core here: terminals and threads run in this node and end with it");
  EXPECT_TRUE(RE2::FullMatch(
      lines[1], R"(node \S+ \(0\.6\.1, linux/amd64\) listening on )" + RE2::QuoteMeta(Sock())))
      << lines[1];

  // A second node on the same socket is refused and leaves the first one's socket alone.
  auto second = Velna({"node", "serve"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(messages(second.err),
            std::vector<std::string>{"a node is already running on " + Sock()});

  auto ping = Velna({"node", "call", "node.ping"});
  EXPECT_EQ(ping.out, "{}\n");
  EXPECT_EQ(ping.code, 0);
  auto unknown = Velna({"node", "call", "no.such"});
  EXPECT_EQ(unknown.code, 1);
  // -32601 is JSON-RPC's method-not-found code, passed through in the message.
  EXPECT_EQ(messages(unknown.err), std::vector<std::string>{"no method no.such (-32601)"});

  auto stop = Velna({"node", "call", "node.shutdown"});
  EXPECT_EQ(stop.out, "{}\n");
  // node.shutdown answers {} and the serving process then exits 0, logs "stopping" last and
  // removes its socket file.
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_EQ(messages(node.Log()).back(), "stopping");
  EXPECT_FALSE(sys::Exists(Sock()));
}

TEST_F(Cmd, LeftoverSocketAndSigterm) {
  // The sys helpers used this way return an error value, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(sys::MkdirAll(home_.Path() + "/.velna", 0700));
  { ASSERT_TRUE(sys::ListenUnix(Sock())); }  // a node that died left its socket
  // A hang-up (its terminal closed) stops it as a termination does.
  for (int sig : {SIGTERM, SIGHUP}) {
    // Only the first pass meets the stale socket; that node removes the file when it stops, so the
    // second pass starts on a free path.
    Background node({"node", "serve"});
    ASSERT_TRUE(node.WaitLog("listening on")) << node.Log();
    // The signal is sent only after "listening on", so it reaches a node that is already serving.
    ASSERT_EQ(kill(node.Pid(), sig), 0);
    EXPECT_EQ(node.Wait(), 0) << sig;
    EXPECT_EQ(messages(node.Log()).back(), "stopping");
    EXPECT_FALSE(sys::Exists(Sock()));
  }
}

// What a node can't start with is said at once, before anything is made; a socket's path that is
// too long is said as that.
TEST_F(Cmd, RefusedAtStart) {
  // Even with an empty home the path would be 1 + 120 + 5 = 126 bytes, so it is always over the
  // 107 the message names.
  std::string longSock = home_.Path() + "/" + std::string(120, 's') + ".sock";
  setenv("VELNA_NODE_SOCK", longSock.c_str(), 1);
  auto r = Velna({"node", "serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{fmt::format(
                                 "listen unix {}: the path is {} bytes, over the 107 a socket's "
                                 "path may have",
                                 longSock, longSock.size())});
  // Dialled, it is refused for its length too, not taken for a node that isn't there.
  std::string tooLong =
      fmt::format("dial unix {}: the path is {} bytes, over the 107 a socket's path may have",
                  longSock, longSock.size());
  EXPECT_EQ(messages(Velna({"node", "status"}).err), std::vector<std::string>{tooLong});
  // Node commands log their failures, which messages() parses; app commands like threads print a
  // plain "velna: " line instead.
  EXPECT_EQ(Velna({"threads"}).err, "velna: " + tooLong + "\n");
  // Unset here so the VELNA_TC runs below aim at Sock(), which each pass checks was never made.
  unsetenv("VELNA_NODE_SOCK");

  std::string notes = home_.Path() + "/notes";
  ASSERT_FALSE(sys::WriteFile(notes, "not a program", 0644));
  // Three ways of naming no program: a missing file, a text file without the exec bit, and a
  // directory; all three give the same message.
  for (const std::string& tc : {home_.Path() + "/no-such-core", notes, home_.Path()}) {
    setenv("VELNA_TC", tc.c_str(), 1);
    r = Velna({"node", "serve"});
    EXPECT_EQ(r.code, 1) << tc;
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{
                  "VELNA_TC=" + tc + " names no program: it is \"off\" or the path of tolmo-core"});
    EXPECT_FALSE(sys::Exists(Sock()));
  }
  unsetenv("VELNA_TC");
}

// -h, -help and --help after a command print its usage and start nothing: no node is served or
// started, no ssh runs, no call is made.
TEST_F(Cmd, HelpWordsStartNothing) {
  // The ssh on PATH is this script: it appends its arguments to ssh.log and exits 255, so any help
  // case that ran ssh would leave the log behind.
  std::string bin = home_.Path() + "/bin", sshLog = home_.Path() + "/ssh.log";
  ASSERT_FALSE(sys::MkdirAll(bin, 0700));
  ASSERT_FALSE(
      sys::WriteFile(bin + "/ssh", "#!/bin/sh\necho \"$@\" >>" + sshLog + "\nexit 255\n", 0755));
  std::string path = getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  // Should a node be started all the same, it stops once the test has ended.
  setenv("VELNA_E2E_PARENT", std::to_string(getpid()).c_str(), 1);
  // usageOf gives the part of the usage text for one command, and the node group's part is checked
  // against the whole text below.
  const std::string node = usageOf("velna node"), status = usageOf("velna node status"),
                    call = usageOf("velna node call"), &app = appHelpText();
  EXPECT_EQ(
      status,
      "Usage:\n  velna node status [ssh-target]    what a node is running: this machine's, or "
      "another's over SSH\n");
  // Each line is the usage text's own.
  for (const auto& l : base::Split(node, "\n"))
    EXPECT_NE(usageText().find(l), std::string::npos) << l;
  EXPECT_EQ(base::Split(node, "\n").size(), 7u) << node;  // "Usage:", 4 commands, call's 2nd line

  // Help for node commands goes to stdout; help after thread or queue prints the app's help to
  // stderr, still with status 0.
  std::vector<Expected> cases = {
      {{"node", "-h"}, node, "", 0},
      {{"node", "--help"}, node, "", 0},
      {{"node", "serve", "--help"}, usageOf("velna node serve"), "", 0},
      {{"node", "serve", "-help"}, usageOf("velna node serve"), "", 0},
      {{"node", "status", "-h"}, status, "", 0},
      {{"node", "status", "my-server", "--help"}, status, "", 0},
      {{"node", "connect", "--help"}, usageOf("velna node connect"), "", 0},
      {{"node", "call", "--help"}, call, "", 0},
      {{"node", "call", "--ssh", "my-server", "-h"}, call, "", 0},
      {{"node", "call", "node.info", "-help"}, call, "", 0},
      {{"thread", "-h"}, "", app, 0},
      {{"queue", "--help"}, "", app, 0},
      {{"thread", "start", "-help"}, "", app, 0},
      {{"queue", "cancel", "--help"}, "", app, 0},
  };
  expectRuns(cases);
  // PATH is put back before the checks; nothing after this line runs ssh.
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(sys::Exists(Sock()));
  // ConnectStartsADetachedNodeAndRelaysTheReply shows a started node writing node.log, so its
  // absence shows none was started.
  EXPECT_FALSE(sys::Exists(home_.Path() + "/.velna/node.log"));
  EXPECT_FALSE(sys::Exists(sshLog));
}

// Waits end: at the limit, with Ctrl-C, or when the node goes, each told as what happened.
TEST_F(Cmd, WaitsHaveALimitAndSayWhatHappened) {
  std::string sock = home_.Path() + "/s.sock";
  setenv("VELNA_NODE_SOCK", sock.c_str(), 1);
  // The kernel takes the connections; nothing here reads them.
  auto silent = sys::ListenUnix(sock);
  ASSERT_TRUE(silent) << silent.error().Text();

  // With a 1 s limit, "--wait 2" is expected to add to it: 2 + 1 = 3 s in the message.
  setenv("VELNA_CALL_TIMEOUT", "1", 1);
  struct {
    std::vector<std::string> words;
    std::string err;
  } limited[] = {
      {{"threads"}, "velna: the node at " + sock + " didn't answer in 1 s\n"},
      {{"thread", "send", "t", "hi", "--wait", "2"},
       "velna: the node at " + sock + " didn't answer in 3 s\n"},
      {{"node", "status"}, "the node at " + sock + " didn't answer in 1 s"},
  };
  // The three runs overlap, so their one- and three-second waits pass together rather than one
  // after another.
  std::vector<std::future<e2e::Ran>> runs;
  for (const auto& c : limited)
    runs.push_back(std::async(std::launch::async, [&c] { return Velna(c.words); }));
  for (size_t i = 0; i < runs.size(); ++i) {
    auto r = runs[i].get();
    EXPECT_EQ(r.code, 1) << limited[i].words[0];
    // Node commands log the text; the others print it with the "velna: " prefix.
    if (limited[i].words[0] == "node")
      EXPECT_EQ(messages(r.err), std::vector<std::string>{limited[i].err}) << r.err;
    else
      EXPECT_EQ(r.err, limited[i].err);
  }
  // A limit that is not a positive whole number fails the command with status 1 before any dial.
  setenv("VELNA_CALL_TIMEOUT", "soon", 1);
  auto bad = Velna({"threads"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "velna: VELNA_CALL_TIMEOUT=soon isn't a whole number of seconds above 0\n");
  unsetenv("VELNA_CALL_TIMEOUT");

  // A socket of its own, with no connection left from the runs above.
  sock = home_.Path() + "/t.sock";
  // The first listener's backlog still holds the connections from the runs above, so a new socket
  // makes take() return the current command's connection.
  setenv("VELNA_NODE_SOCK", sock.c_str(), 1);
  silent = sys::ListenUnix(sock);
  ASSERT_TRUE(silent) << silent.error().Text();
  // Takes the next connection that has come, and reads its request.
  auto take = [&]() -> sys::Fd {
    // Waits up to 20 s for a connection and returns an empty Fd if none comes, which the callers
    // assert against.
    pollfd p{silent->get(), POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return {};
    sys::Fd c(accept4(silent->get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    (void)read(c.get(), buf, sizeof buf);
    return c;
  };
  // Ctrl-C while a call waits (the call holds no limit of its own), then a node that goes.
  for (auto words : {std::vector<std::string>{"threads"},
                     std::vector<std::string>{"node", "call", "node.info"}}) {
    Background cmd(words);
    sys::Fd c = take();
    ASSERT_TRUE(c.valid());
    // The signal goes only after take(), so it lands while the call is waiting; VELNA_CALL_TIMEOUT
    // is unset by now, so nothing else would end the wait.
    ASSERT_EQ(kill(cmd.Pid(), SIGINT), 0);
    EXPECT_EQ(cmd.Wait(), 1);
    if (words[0] == "node")
      EXPECT_EQ(messages(cmd.Log()), std::vector<std::string>{"stopped"}) << cmd.Log();
    else
      EXPECT_EQ(cmd.Log(), "velna: stopped\n");
  }
  for (auto words : {std::vector<std::string>{"threads"},
                     std::vector<std::string>{"node", "call", "node.info"}}) {
    Background cmd(words);
    // The connection closes with no reply, which the command reports as the node closing it before
    // answering.
    take().Close();
    EXPECT_EQ(cmd.Wait(), 1);
    const std::string gone = "the node closed the connection before it answered";
    if (words[0] == "node")
      EXPECT_EQ(messages(cmd.Log()), std::vector<std::string>{gone}) << cmd.Log();
    else
      EXPECT_EQ(cmd.Log(), "velna: " + gone + "\n");
  }
}

TEST_F(Cmd, SomethingElseAtTheSocketPathIsKept) {
  std::string file = home_.Path() + "/notes";
  // A regular file at the socket path: serve must refuse it with status 1 and leave its contents
  // unchanged.
  ASSERT_FALSE(sys::WriteFile(file, "keep me", 0644));
  setenv("VELNA_NODE_SOCK", file.c_str(), 1);
  auto r = Velna({"node", "serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(messages(r.err),
            std::vector<std::string>{file + " is not a socket: it is left as it is"});
  EXPECT_EQ(sys::ReadFile(file).value_or(""), "keep me");
}

TEST_F(Cmd, FoldersAndKeysOthersCouldUseAreRefused) {
  // Another user's files are made by chown, which needs root (tests run as root).
  constexpr uid_t kOther = 65534;
  // chmod after mkdir because mkdir's mode is narrowed by the umask; without it the 01777 and 0777
  // cases would lose the bits under test.
  auto mine = [](const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
  };
  auto theirs = [](const std::string& path) { return chown(path.c_str(), kOther, kOther) == 0; };
  // The key is written with mode 0600 and then set to the mode asked for, so a case can give it
  // loose permissions.
  auto key = [](const std::string& dir, mode_t mode) {
    return !sys::WriteFile(dir + "/mcp.key", std::string(32, 'k'), 0600) &&
           chmod((dir + "/mcp.key").c_str(), mode) == 0;
  };
  struct {
    std::string name;
    std::function<bool(const std::string& dir)> make;
    std::string what;  // after the path
  } cases[] = {
      {"another user's folder", [&](auto& d) { return mine(d, 0700) && theirs(d); },
       " is owned by another user (uid 65534)"},
      // What another user made for the node to find: open to all, with an agents folder and a
      // key of its own.
      {"a folder open to all",
       [&](auto& d) { return mine(d, 01777) && mine(d + "/agents", 0777) && key(d, 0644); },
       " can be written by other users (mode 1777)"},
      {"a folder open to the group", [&](auto& d) { return mine(d, 0770); },
       " can be written by other users (mode 0770)"},
      {"a link to a folder",
       [&](auto& d) {
         // The path d is a link to d-real, a proper 0700 folder, so only the link is at fault.
         return mine(d + "-real", 0700) && symlink((d + "-real").c_str(), d.c_str()) == 0;
       },
       " is a symbolic link"},
      {"another user's agents folder",
       [&](auto& d) { return mine(d, 0700) && mine(d + "/agents", 0700) && theirs(d + "/agents"); },
       "/agents is owned by another user (uid 65534)"},
      {"an agents folder open to all",
       [&](auto& d) { return mine(d, 0700) && mine(d + "/agents", 0777); },
       "/agents can be written by other users (mode 0777)"},
      {"another user's key",
       [&](auto& d) { return mine(d, 0700) && key(d, 0600) && theirs(d + "/mcp.key"); },
       "/mcp.key is owned by another user (uid 65534)"},
      {"a key others can read", [&](auto& d) { return mine(d, 0700) && key(d, 0644); },
       "/mcp.key can be read by other users (mode 0644)"},
      {"a key that is a link",
       [&](auto& d) {
         // The real key is moved to k with mode 0600 and mcp.key is made a link to it, so only the
         // link is at fault.
         return mine(d, 0700) && key(d, 0600) &&
                rename((d + "/mcp.key").c_str(), (d + "/k").c_str()) == 0 &&
                symlink((d + "/k").c_str(), (d + "/mcp.key").c_str()) == 0;
       },
       "/mcp.key is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, n1, n2 and so on, so what one case leaves behind can't affect
    // the next.
    const std::string dir = home_.Path() + "/n" + std::to_string(++n);
    // A case that can't be built, for instance when chown is not allowed, is reported as a failure
    // and skipped.
    if (!c.make(dir)) {
      ADD_FAILURE() << c.name << ": can't be made here: " << strerror(errno);
      continue;
    }
    setenv("VELNA_NODE_SOCK", (dir + "/node.sock").c_str(), 1);
    auto r = Velna({"node", "serve"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{dir + c.what}) << c.name;
    // Lstat looks at the path itself, so any file the node left at node.sock is seen.
    EXPECT_FALSE(sys::Lstat(dir + "/node.sock")) << c.name << ": the node listened";
  }
  unsetenv("VELNA_NODE_SOCK");
}

TEST_F(Cmd, CopyOfTheAppNeedsItsOwnSocket) {
  std::string other = home_.Path() + "/other/workspace.json";
  setenv("VELNA_WORKSPACE", other.c_str(), 1);
  // A workspace other than the default, with no socket of its own, must not take over the user's
  // socket; that refusal has status 2.
  auto r = Velna({"node", "serve"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"a copy's node (VELNA_WORKSPACE=" + other +
                                                      ") won't serve the user's socket " + Sock() +
                                                      ": set VELNA_NODE_SOCK"});
  EXPECT_FALSE(sys::Exists(Sock()));

  // Aimed at the default socket by another spelling of its path, it is still refused.
  std::string spelled = home_.Path() + "//.velna/./node.sock";
  setenv("VELNA_NODE_SOCK", spelled.c_str(), 1);
  EXPECT_EQ(Velna({"node", "serve"}).code, 2);

  std::string own = home_.Path() + "/copy.sock";
  setenv("VELNA_NODE_SOCK", own.c_str(), 1);
  Background node({"node", "serve"});
  EXPECT_TRUE(node.WaitLog("listening on " + own)) << node.Log();
}

TEST_F(Cmd, StopsWhenTheTestParentEnds) {
  // A parent that lives until its input closes.
  auto parent =
      sys::Process::Start(sys::Cmd{.Args = {"sh", "-c", "read x"}, .In = sys::Stdio::Piped()});
  ASSERT_TRUE(parent);
  pid_t pid = (*parent)->Pid();
  setenv("VELNA_E2E_PARENT", std::to_string(pid).c_str(), 1);
  Background node({"node", "serve"});
  ASSERT_TRUE(node.WaitLog("listening on")) << node.Log();
  (*parent)->Stdin().Close();
  (*parent)->Wait();
  EXPECT_EQ(node.Wait(), 0);
  auto lines = messages(node.Log());
  ASSERT_GE(lines.size(), 2u);
  // The next-to-last line names the parent's pid; the last is the usual "stopping".
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("the test that started it ({}) has ended", pid));
  EXPECT_EQ(lines.back(), "stopping");
}

TEST_F(Cmd, OldNodeLeavesTheReplacementsSocket) {
  Background old({"node", "serve"});
  ASSERT_TRUE(old.WaitLog("listening on")) << old.Log();
  // The old node keeps its listening socket, but its path no longer exists, so the replacement's
  // serve finds the path free.
  ASSERT_FALSE(sys::Remove(Sock()));  // the path is free again while the old node runs
  Background replacement({"node", "serve"});
  ASSERT_TRUE(replacement.WaitLog("listening on")) << replacement.Log();
  ASSERT_EQ(kill(old.Pid(), SIGTERM), 0);
  EXPECT_EQ(old.Wait(), 0);
  // The old node stops without removing the file at the path, which now belongs to the
  // replacement; the ping shows the replacement still answers.
  EXPECT_TRUE(sys::Exists(Sock()));
  EXPECT_EQ(Velna({"node", "call", "node.ping"}).out, "{}\n");
}

TEST_F(Cmd, ConnectStartsADetachedNodeAndRelaysTheReply) {
  // Should the test fail half-way, the detached node still stops once the test has ended.
  setenv("VELNA_E2E_PARENT", std::to_string(getpid()).c_str(), 1);
  // With no node at Sock(), connect starts one and relays one JSON-RPC request from stdin; the
  // reply keeps the request's id 7.
  auto r = Velna({"node", "connect"}, R"({"jsonrpc":"2.0","id":7,"method":"node.info"})"
                                      "\n");
  EXPECT_EQ(r.code, 0) << r.err;
  auto reply = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << r.out;
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["result"]["version"], "0.6.1");
  // A missing pid reads as 0, which the next assertion rejects before it can be used with kill.
  pid_t pid = reply["result"].value("pid", 0);
  ASSERT_GT(pid, 1);

  struct stat st {};
  ASSERT_EQ(stat((home_.Path() + "/.velna/node.log").c_str(), &st), 0);
  // node.log is readable only by its owner, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The node outlives the bridge, in a session of its own; it is ended here by its id.
  EXPECT_EQ(Velna({"node", "call", "node.ping"}).out, "{}\n");
  // A different session id shows the node was detached from the test's session.
  EXPECT_NE(getsid(pid), getsid(0));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(e2e::WaitGone(pid));
  auto log = sys::ReadFile(home_.Path() + "/.velna/node.log").value_or("");
  EXPECT_NE(log.find("listening on " + Sock()), std::string::npos) << log;

  // With a node there, the bridge joins it; input that ends at once still gets its answers.
  Background node({"node", "serve"});
  ASSERT_TRUE(node.WaitLog("listening on")) << node.Log();
  // Both requests are on stdin and the input ends right away; the bridge must still wait for and
  // relay both answers.
  auto two = Velna({"node", "connect"}, R"({"jsonrpc":"2.0","id":1,"method":"node.ping"})"
                                        "\n"
                                        R"({"jsonrpc":"2.0","id":2,"method":"no.such"})"
                                        "\n");
  EXPECT_EQ(two.code, 0);
  // Only substrings are checked, so field order and the rest of each reply's text don't matter.
  EXPECT_NE(two.out.find(R"("id":1,"result":{})"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find(R"("id":2,"error":{"code":-32601)"), std::string::npos) << two.out;
}

// A node of the test's own on a socket: fixed answers, so the printed text can be compared.
class FakeNode {
 public:
  // A test node on its own socket. Each connection is handled as JSON-RPC: "echo" returns its
  // params, a method in answers_ returns the stored JSON text as it is, and any other method gets
  // -32601. answers_ is set in the initialiser list, before the serving thread that reads it is
  // started.
  explicit FakeNode(const std::string& path, std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {
    auto l = node::Listen(path);
    EXPECT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    loop_ = std::jthread([this] {
      listener_->Serve([this](sys::Fd fd) {
        auto c = jsonrpc::NewConn(
            fd.get(), fd.get(),
            [this](const std::string& m, const json::Raw& p) -> base::Result<jsonrpc::Any> {
              if (m == "echo") return jsonrpc::Any(p);
              auto it = answers_.find(m);
              if (it == answers_.end())
                return std::unexpected(jsonrpc::Error{-32601, "no method " + m}.Err());
              return jsonrpc::Any(json::Raw{it->second});
            });
        // Holds the handler until the connection ends, so the connection outlives the lambda that
        // made it.
        c->Done().Wait();
      });
    });
  }
  // Close runs in the body, before any member is destroyed; it must make Serve return, because
  // loop_, destroyed first as the last-declared member, joins the thread running it.
  ~FakeNode() { listener_->Close(); }

 private:
  std::map<std::string, std::string> answers_;
  std::unique_ptr<node::Listener> listener_;
  std::jthread loop_;
};

// Fixed node.info answer; mem_bytes is 32 × 2^30, printed as "32.0 GB".
constexpr const char* kInfo =
    R"({"name":"box","hostname":"box.lan","os":"linux","arch":"amd64","cores":16,)"
    R"("mem_bytes":34359738368,"agents":[{"name":"claude","signed_in":true},)"
    R"({"name":"codex","signed_in":false}],"repos":{"github.com/a/b":"/c/b"},)"
    R"("version":"0.6.1","protocol":1,"home":"/h","code_dir":"/h/code"})";

TEST_F(Cmd, StatusPrintsTheNode) {
  std::string sock = home_.Path() + "/f.sock";
  setenv("VELNA_NODE_SOCK", sock.c_str(), 1);
  {
    // Scoped so this fake is gone, and its socket closed, before the second fake listens on the
    // same path.
    FakeNode fake(
        sock, {{"node.info", kInfo},
               {"node.load",
                R"({"at":"2026-01-02T03:04:05Z","load1":1.5,"load5":0.25,"mem_used":3221225472,)"
                R"("cpu":1,"mem":2,"sessions":2,"working":1})"},
               {"threads.list",
                R"([{"id":"0b5a1e2c-long","dir":"/h/p","agent":"claude","state":"asking",)"
                R"("waiting":"Bash: ls","started":"2026-01-02T03:04:05Z"},)"
                R"({"id":"t2","dir":"/h/q","agent":"fake","state":"idle"}])"},
               {"terminals.list", R"([{"id":"term-1","command":["bash","-l"],"dir":"/h"}])"}});
    auto r = Velna({"node", "status"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The load answer shows how values map to the text: mem_used 3221225472 is 3 × 2^30, printed
    // as "3.0 GB"; cpu 1 prints "warning" and mem 2 "critical", while the 0s in the bare case
    // print "ok". The asking thread shows what it waits for, and columns are padded to the widest
    // cell.
    EXPECT_EQ(r.out,
              "box.lan: velna 0.6.1, linux/amd64, 16 cores, 32.0 GB\n"
              "load 1.50 0.25 (cpu warning), memory 3.0 GB used (critical)\n"
              "agents: claude, codex (not signed in)\n"
              "repos: 1 in /h/code\n"
              "\n"
              "THREAD         STATE                               AGENT   DIR\n"
              "0b5a1e2c-long  asking (waiting for you: Bash: ls)  claude  /h/p\n"
              "t2             idle                                fake    /h/q\n"
              "\n"
              "TERMINAL  COMMAND  DIR\n"
              "term-1    bash -l  /h\n");
  }
  // Nothing but the description: the load line is zero, the tables are left out.
  FakeNode bare(sock,
                {{"node.info", R"({"name":"b","hostname":"b","os":"linux","arch":"amd64",)"
                               R"("cores":1,"mem_bytes":0,"version":"0.6.1","code_dir":"/c"})"}});
  // The bare fake answers only node.info, so the other calls get -32601; status still exits 0,
  // prints zeros and "agents: none", and leaves out both tables.
  auto r = Velna({"node", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "b: velna 0.6.1, linux/amd64, 1 cores, 0.0 GB\n"
            "load 0.00 0.00 (cpu ok), memory 0.0 GB used (ok)\n"
            "agents: none\n"
            "repos: 0 in /c\n");
}

TEST_F(Cmd, CallPrintsTheResultIndented) {
  std::string sock = home_.Path() + "/f.sock";
  setenv("VELNA_NODE_SOCK", sock.c_str(), 1);
  FakeNode fake(sock, {{"odd", R"({"b":[1,2.5,12345678901234567890,1e21],"a":{},"c":"<&>"})"},
                       {"nothing", "null"},
                       {"big", R"({"exe_mod":1797493345011540882,"neg":-9007199254740993})"}});
  auto r = Velna({"node", "call", "odd"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    12345678901234567890,\n"
            "    1e+21\n"
            "  ],\n"
            "  \"c\": \"\\u003c\\u0026\\u003e\"\n"
            "}\n");
  EXPECT_EQ(Velna({"node", "call", "nothing"}).out, "null\n");
  // Integers are printed as they came, every digit.
  EXPECT_EQ(Velna({"node", "call", "big"}).out,
            "{\n  \"exe_mod\": 1797493345011540882,\n  \"neg\": -9007199254740993\n}\n");
  // Params of any JSON kind are passed on.
  EXPECT_EQ(Velna({"node", "call", "echo", R"(["x",{"k":true}])"}).out,
            "[\n  \"x\",\n  {\n    \"k\": true\n  }\n]\n");
  // With no params given, echo returns null.
  EXPECT_EQ(Velna({"node", "call", "echo"}).out, "null\n");
}

// Output that can't be written is the command's failure, said in one line.
TEST_F(Cmd, OutputThatCannotBeWrittenFails) {
  std::string sock = home_.Path() + "/f.sock";
  setenv("VELNA_NODE_SOCK", sock.c_str(), 1);
  FakeNode fake(sock, {{"node.info", R"({"name":"b","hostname":"b","code_dir":"/c"})"},
                       {"app.threads.list", R"([{"id":"t1","status":"idle"}])"}});
  const std::string full = "write /dev/stdout: no space left on device";
  struct {
    std::vector<std::string> words;
    bool logged;  // the node commands log their failures
  } cases[] = {
      {{"version"}, false},           {{"help"}, false},
      {{"node", "-h"}, false},        {{"node", "call", "node.info"}, true},
      {{"node", "status"}, true},     {{"threads"}, false},
      {{"threads", "--json"}, false},
  };
  for (const auto& c : cases) {
    // Writing to /dev/full fails with "no space left on device", so every output write fails.
    auto r = e2e::VelnaTo("/dev/full", c.words);
    std::string what = base::Join(c.words, " ");
    EXPECT_EQ(r.code, 1) << what;
    // Node commands log the failure; the others print it with the "velna: " prefix. Both exit with
    // status 1.
    if (c.logged)
      EXPECT_EQ(messages(r.err), std::vector<std::string>{full}) << what << "\n" << r.err;
    else
      EXPECT_EQ(r.err, "velna: " + full + "\n") << what;
  }
}

}  // namespace
}  // namespace velna::cmd

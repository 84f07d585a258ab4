#include "tc/core.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/strings.h"
#include "json/json.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/net.h"
#include "tc/client.h"
#include "tc/records.h"
#include "testing/standin_core_run.h"
#include "testing/temp_home.h"

namespace velna::tc {
namespace {

using ::testing::HasSubstr;

}  // namespace
// Outside the anonymous namespace so that argument-dependent lookup finds it beside Paths and
// gtest prints readable values on failure.
void PrintTo(const Paths& p, std::ostream* os) {
  *os << "{" << p.Session << ", " << p.Socket << ", " << p.State << "}";
}
namespace {

// Names missing from the map count as unset, so the process environment is never read.
Lookup vars(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const std::string& name) -> std::optional<std::string> {
    if (auto it = m.find(name); it != m.end()) return it->second;
    return std::nullopt;
  };
}

TEST(PathsFor, Table) {
  struct Case {
    std::string session;
    std::map<std::string, std::string> env;
    Paths want;
  };
  // Each case picks the first set variable of each chain; a trailing slash in HOME disappears in
  // the joined path.
  const Case cases[] = {
      {"velna",
       {{"USERNAME", "build box-2"}, {"XDG_STATE_HOME", "/s"}},
       {"velna", "/s/tolmo-core/tolmo-core-buildbox2-velna.sock", "/s/tolmo-core/velna"}},
      {"velna-0a1b2c3d",
       {{"USER", "ann"}, {"LOCALAPPDATA", "/l"}},
       {"velna-0a1b2c3d", "/l/tolmo-core/tolmo-core-ann-velna-0a1b2c3d.sock",
        "/l/tolmo-core/velna-0a1b2c3d"}},
      // USERNAME before USER; USERPROFILE before HOME.
      {"a_b",
       {{"USERNAME", "Ünï.x"}, {"USER", "bob"}, {"USERPROFILE", "/p"}, {"HOME", "/h"}},
       {"a_b", "/p/.local/state/tolmo-core/tolmo-core-nx-a_b.sock",
        "/p/.local/state/tolmo-core/a_b"}},
      {"v",
       {{"USER", "bob"}, {"HOME", "/h/"}},
       {"v", "/h/.local/state/tolmo-core/tolmo-core-bob-v.sock", "/h/.local/state/tolmo-core/v"}},
      // TC_SOCKET verbatim.
      {"velna",
       {{"TC_SOCKET", "/run/x.sock"}, {"XDG_STATE_HOME", "/s"}},
       {"velna", "/run/x.sock", "/s/tolmo-core/velna"}},
  };
  for (const auto& c : cases) {
    auto p = PathsFor(c.session, vars(c.env));
    ASSERT_TRUE(p) << c.session << ": " << p.error().Text();
    EXPECT_EQ(*p, c.want) << c.session;
  }
}

TEST(PathsFor, RefusesNames) {
  for (const std::string& bad :
       std::vector<std::string>{"Velna", "", std::string(33, 'a'), "a.b", "a b"}) {
    auto p = PathsFor(bad, vars({{"XDG_STATE_HOME", "/s"}}));
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Text(),
              "tc: " + base::Quote(bad) + " isn't a core name (1–32 of a-z 0-9 - _)");
  }
  // 32 characters is the longest name accepted.
  EXPECT_TRUE(PathsFor(std::string(32, 'a'), vars({{"XDG_STATE_HOME", "/s"}})));
}

TEST(PathsFor, SocketPathTooLong) {
  // 91 characters, plus "/tolmo-core" (11) and "/tolmo-core-u-velna.sock" (24), make 126 bytes,
  // over the 107 allowed.
  std::string state = "/" + std::string(90, 's');
  auto p = PathsFor("velna", vars({{"XDG_STATE_HOME", state}, {"USER", "u"}}));
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), HasSubstr(state + "/tolmo-core/tolmo-core-u-velna.sock"));
  EXPECT_THAT(p.error().Text(), HasSubstr("longer than a socket address holds"));
}

TEST(CleanEnv, DropsTheNodesOwn) {
  // TANDRIL_HOME stays because only TANDRIL_AGENT_ is dropped, and tc_lower stays because matching
  // is case-sensitive.
  EXPECT_EQ(CleanEnv({"CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=cli", "VELNA_NODE_SOCK=x",
                      "CLAUDE_CONFIG_DIR=/cfg", "CODEX_HOME=/codex", "CODEX_THREAD_ID=1",
                      "TC_SESSION=s", "TC_SOCKET=/x", "ZELK_A=1", "BUILD_ID=2", "QUON_X=3",
                      "TANDRIL_AGENT_Y=4", "TANDRIL_HOME=/t", "PATH=/bin", "tc_lower=1"}),
            (std::vector<std::string>{"CLAUDE_CONFIG_DIR=/cfg", "CODEX_HOME=/codex",
                                      "TANDRIL_HOME=/t", "PATH=/bin", "tc_lower=1"}));
}

TEST(NewCore, LastEntryWinsAndSocketPassesOn) {
  // XDG_STATE_HOME=/b wins as the last entry, and XDG_STATE_HOMEX is a different name. TC_SOCKET
  // is used for the path and SocketVar, but both TC_ entries leave Env.
  auto c = NewCore("/bin/core", "velna",
                   {"XDG_STATE_HOME=/a", "USER=u", "XDG_STATE_HOME=/b", "TC_SOCKET=/t.sock",
                    "TC_SESSION=other", "XDG_STATE_HOMEX=/c"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Paths, (Paths{"velna", "/t.sock", "/b/tolmo-core/velna"}));
  EXPECT_EQ(c->SocketVar, "/t.sock");
  EXPECT_EQ(c->Env, (std::vector<std::string>{"XDG_STATE_HOME=/a", "USER=u", "XDG_STATE_HOME=/b",
                                              "XDG_STATE_HOMEX=/c"}));
  auto bad = NewCore("/bin/core", "Velna", {"XDG_STATE_HOME=/a"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("isn't a core name"));
  auto unset = NewCore("/bin/core", "velna", {"XDG_STATE_HOME=/a", "USER=u"});
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->SocketVar);
}

TEST(Names, Table) {
  // FNV-1a of "" is its offset basis; of "a" a known value.
  EXPECT_EQ(Name("ve-", ""), "ve-cbf29ce484222325");
  EXPECT_EQ(Name("", "a"), "af63dc4c8601ec8c");
  EXPECT_EQ(Name("x", "a"), "xaf63dc4c8601ec8c");
  EXPECT_EQ(SessionFor("/any/where", true), "velna");
  // The 32-bit hash of "a" is e40c292c; a folder is cleaned first.
  EXPECT_EQ(SessionFor("a", false), "velna-e40c292c");
  EXPECT_EQ(SessionFor("./a/", false), "velna-e40c292c");
  EXPECT_EQ(SessionFor("/w/x/../y//", false), SessionFor("/w/y", false));
  EXPECT_NE(SessionFor("/w/y", false), SessionFor("/w/z", false));
  // "velna-" plus eight hexadecimal digits.
  EXPECT_EQ(SessionFor("/w/y", false).size(), 14u);
}

TEST(BinaryPath, PlatformAndVariable) {
  EXPECT_EQ(platformDir("linux", "amd64"), "linux-x86_64");
  EXPECT_EQ(platformDir("darwin", "arm64"), "macos-aarch64");
  EXPECT_EQ(platformDir("windows", "386"), "windows-386");
  testing::SavedEnv saved({"VELNA_TC"});
  // The variable is returned even though no file is there.
  setenv("VELNA_TC", "/no/such/core", 1);
  EXPECT_EQ(BinaryPath(), "/no/such/core");
}

TEST(BinaryPath, BundledUnderTheWorkingFolder) {
  testing::TempHome home("tc-bin");
  testing::SavedEnv saved({"VELNA_TC"});
  unsetenv("VELNA_TC");
  std::string dir = home.Path() + "/third_party/tolmo-core/linux-x86_64";
  ASSERT_FALSE(sys::MkdirAll(dir + "/tolmo-core", 0700));  // a folder of that name is no program
  ASSERT_FALSE(sys::MkdirAll(home.Path() + "/a/b", 0700));
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  // From a/b, the search has to climb two levels to reach third_party.
  ASSERT_EQ(chdir((home.Path() + "/a/b").c_str()), 0);
  // First lookup while the candidate is a folder, which isFile rejects.
  std::string none = BinaryPath();
  rmdir((dir + "/tolmo-core").c_str());
  ASSERT_FALSE(sys::WriteFile(dir + "/tolmo-core", "#!/bin/sh\n", 0700));
  std::string found = BinaryPath();
  // The working folder is restored before any check, so later tests don't run inside the temporary
  // folder.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(none, "");
  EXPECT_EQ(found, dir + "/tolmo-core");
}

// A core program written as a shell script, in a short temporary folder.
class CoreRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = home_.Path(); }
  void TearDown() override {
    // Whatever a script left running recorded its pid.
    if (auto pid = sys::ReadFile(dir_ + "/pid")) {
      // p > 1 keeps atoi's 0 on bad text, and init, from being signalled; kill with 0 would hit
      // the whole process group.
      if (int p = atoi(std::string(base::TrimSpace(*pid)).c_str()); p > 1) kill(p, SIGKILL);
    }
  }
  // The state and socket land under the temporary folder, with USER=u in the socket name, unless
  // env sets TC_SOCKET.
  Core script(const std::string& body, std::vector<std::string> env = {}) {
    std::string bin = dir_ + "/core";
    EXPECT_FALSE(sys::WriteFile(bin, "#!/bin/sh\n" + body, 0700));
    env.push_back("XDG_STATE_HOME=" + dir_);
    env.push_back("USER=u");
    auto c = NewCore(bin, "velna", env);
    EXPECT_TRUE(c);
    return *c;
  }
  std::string read(const std::string& name) {
    return std::string(base::TrimSpace(sys::ReadFile(dir_ + "/" + name).value_or("")));
  }
  testing::TempHome home_{"tcr"};
  std::string dir_;
};

TEST_F(CoreRun, StartFailsWithItsOutput) {
  // Both streams share one pipe, so the output "  it broke\nmore\n" is trimmed into the message in
  // the order written.
  Core c = script("echo '  it broke' >&2; echo more; exit 3\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  auto err = c.Start(ctx);
  EXPECT_EQ(err.Text(), "tc: couldn't start core velna: exit status 3: it broke\nmore");
  cancel();
}

TEST_F(CoreRun, NoProgram) {
  Core c = script("");
  // An empty Bin fails before anything runs; a missing file fails when the process starts.
  c.Bin = "";
  EXPECT_EQ(c.Start(base::Context()).Text(),
            "tc: there's no tolmo-core binary here (velna update puts it in ../lib/velna from "
            "velna's folder, or set VELNA_TC)");
  c.Bin = dir_ + "/missing";
  EXPECT_THAT(c.Start(base::Context()).Text(), HasSubstr("tc: couldn't start core velna: "));
}

TEST_F(CoreRun, StartsInASessionOfItsOwnWithItsEnvironment) {
  // Field 6 of /proc/<pid>/stat is the session id; if it equals the script's own pid, the script
  // leads a session of its own.
  Core c = script("cut -d' ' -f6 /proc/$$/stat > " + dir_ + "/sid\necho $$ > " + dir_ +
                      "/self\npwd > " + dir_ + "/cwd\nenv > " + dir_ + "/env\nexit 0\n",
                  {"TC_SOCKET=" + dir_ + "/s.sock", "TC_OTHER=1", "VELNA_X=1", "KEEP=1"});
  // The script exits 0 but never listens, so Start polls until the 300 ms deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto err = c.Start(ctx);
  cancel();
  EXPECT_EQ(err.Text(), "tc: core velna didn't answer at " + dir_ + "/s.sock");
  EXPECT_EQ(read("sid"), read("self"));
  EXPECT_NE(read("sid"), std::to_string(getsid(0)));
  EXPECT_EQ(read("cwd"), sys::Getenv("SystemRoot").empty() ? "/" : sys::Getenv("SystemRoot"));
  auto env = base::Split(read("env"), "\n");
  EXPECT_THAT(env, ::testing::Contains("TC_SESSION=velna"));
  EXPECT_THAT(env, ::testing::Contains("TC_SOCKET=" + dir_ + "/s.sock"));
  EXPECT_THAT(env, ::testing::Contains("KEEP=1"));
  // CleanEnv removed TC_OTHER and VELNA_X, while TC_SOCKET came back through SocketVar.
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("TC_OTHER=1")));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("VELNA_X=1")));
}

TEST_F(CoreRun, ADaemonHoldingThePipeDoesNotHoldTheStart) {
  // The program ends at once but leaves a process behind that keeps its output open.
  Core c = script("sleep 60 &\necho $! > " + dir_ + "/pid\necho failed; exit 1\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto t0 = std::chrono::steady_clock::now();
  auto err = c.Start(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  EXPECT_EQ(err.Text(), "tc: couldn't start core velna: exit status 1: failed");
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(CoreRun, AHangingProgramEndsWithTheContext) {
  // exec keeps the script's pid, so the context's kill reaches the sleep, and the error is the
  // context's because the exit wasn't clean.
  Core c = script("echo waiting; exec sleep 60\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto err = c.Start(ctx);
  cancel();
  EXPECT_EQ(err.Text(), "tc: couldn't start core velna: context deadline exceeded: waiting");
  EXPECT_TRUE(base::Is(err, base::ErrDeadline));
}

TEST_F(CoreRun, RestartFails) {
  // Prints only when called as "server restart".
  Core c = script("[ \"$1 $2\" = 'server restart' ] && echo nope; exit 4\n");
  EXPECT_EQ(c.Restart(base::Context()).Text(),
            "tc: couldn't restart core velna: exit status 4: nope");
}

TEST_F(CoreRun, DialOfNoCoreWithNoProgramFails) {
  // No socket at the default path means ErrNoCore, so Dial starts the core, which fails for want
  // of a program.
  Core c = script("");
  c.Bin = "";
  auto r = c.Dial(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "tc: there's no tolmo-core binary here (velna update puts it in ../lib/velna from "
            "velna's folder, or set VELNA_TC)");
}

// A core that, once started, refuses every hello: the start ends with its answer, at once.
TEST_F(CoreRun, AStartedCoreThatRefusesTheHelloIsNotWaitedFor) {
  // The server listens on ready.sock, which the script renames to c.sock, so c.sock exists only
  // once the core program has run.
  std::string ready = dir_ + "/ready.sock", sock = dir_ + "/c.sock";
  auto l = sys::ListenUnix(ready);
  ASSERT_TRUE(l) << l.error().Text();
  base::Signal stop;
  std::atomic<int> hellos{0};
  std::jthread server([&] {
    for (;;) {
      auto fd = sys::Accept(l->get(), stop);
      if (!fd) return;
      // Answered once read, as a core does: gone before it, the hello's write would fail.
      if (!sys::LineReader(fd->get()).Next()) continue;
      ++hellos;
      // A version refusal is neither ErrNoCore nor ErrNoHello, so Start returns it at once; hence
      // exactly one hello.
      sys::WriteAll(fd->get(), R"({"jsonrpc":"2.0","id":0,"error":{"code":3,"message":"too old",)"
                               R"("data":{"kind":"version"}}})"
                               "\n");
    }
  });
  // The socket appears only once the core has been started.
  Core c = script("mv " + ready + " " + sock + "\n", {"TC_SOCKET=" + sock});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Dial(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  stop.Set();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tc: too old (version)");
  EXPECT_FALSE(base::Is(r.error(), ErrNoCore));
  EXPECT_EQ(hellos.load(), 1);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The stand-in core, run as the node runs the real one: a copy in the test's folder, so that its
// modification time can be set, stopped by the pid it wrote down.
class StandinCore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Path();
    bin_ = dir_ + "/bin/tolmo-core";
    ASSERT_FALSE(sys::MkdirAll(dir_ + "/bin", 0700));
    ASSERT_FALSE(velna::testing::InstallCore(bin_));
    auto c = NewCore(bin_, "velna",
                     {"XDG_STATE_HOME=" + dir_, "USER=u", "HOME=" + dir_,
                      "PATH=" + sys::Getenv("PATH"),
                      "STANDIN_CORE_OWNER=" + sys::Getenv("STANDIN_CORE_OWNER")});
    ASSERT_TRUE(c) << c.error().Text();
    core_ = *c;
  }
  void TearDown() override {
    // Kills the pid-file core and every pid seen through status, which covers the core replaced by
    // a restart.
    if (pid_t p = pid(); p > 1) kill(p, SIGKILL);
    for (pid_t p : seen_) kill(p, SIGKILL);
  }
  pid_t pid() {
    auto text = sys::ReadFile(core_.Paths.State + "/core.pid");
    // 0 when the pid file can't be read.
    return text ? atoi(text->c_str()) : 0;
  }
  // The running core's pid, through its status.
  int64_t status(Client& c) {
    ServerStatus st;
    auto raw = c.CallRaw(base::Context(), "server.status", "{}");
    EXPECT_TRUE(raw);
    if (raw) {
      EXPECT_FALSE(json::Unmarshal(raw->text, st));
    }
    seen_.push_back(static_cast<pid_t>(st.pid));
    return st.pid;
  }
  void setModified(std::chrono::seconds fromNow) {
    auto t = std::chrono::system_clock::now() + fromNow;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Access and modification times are both set, split into whole seconds and nanoseconds.
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, bin_.c_str(), times, 0), 0);
  }
  testing::TempHome home_{"tcs"};
  std::string dir_, bin_;
  Core core_;
  std::vector<pid_t> seen_;
};

TEST_F(StandinCore, StartThenDialAndEnsure) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  ASSERT_FALSE(core_.Start(ctx));
  auto c = core_.Dial(ctx);
  ASSERT_TRUE(c) << c.error().Text();
  int64_t first = status(**c);
  EXPECT_GT(first, 0);
  (*c)->Close();

  // A program file older than the running core leaves it be.
  setModified(-std::chrono::seconds(60));
  auto same = core_.Ensure(ctx);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(status(**same), first);
  (*same)->Close();

  // A newer one restarts it.
  setModified(std::chrono::seconds(60));
  auto fresh = core_.Ensure(ctx);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  int64_t second = status(**fresh);
  EXPECT_NE(second, first);
  (*fresh)->Close();
  cancel();
}

TEST_F(StandinCore, DialStartsACoreWhenNoneAnswers) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  // Nothing listens yet, so a direct dial fails with ErrNoCore.
  auto direct = Client::Dial(ctx, core_.Paths.Socket);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), ErrNoCore));
  auto c = core_.Dial(ctx);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GT(status(**c), 0);
  (*c)->Close();
  cancel();
}

// A core that always reports an uptime of 0, on a socket of the test's own.
TEST(Ensure, UptimeZeroIsNeverRestarted) {
  testing::TempHome home("tcz");
  std::string sock = home.Path() + "/c.sock";
  auto l = sys::ListenUnix(sock);
  ASSERT_TRUE(l) << l.error().Text();
  base::Signal stop;
  // Handles one connection: a newline-ended hello answered with framed:true, then one framed
  // request answered with an uptime of 0.
  std::jthread server([&] {
    auto fd = sys::Accept(l->get(), stop);
    if (!fd) return;
    std::string in;
    char buf[4096];
    auto readSome = [&] {
      auto n = sys::Read(fd->get(), buf, sizeof buf);
      if (!n || *n == 0) return false;
      in.append(buf, *n);
      return true;
    };
    while (in.find('\n') == std::string::npos)
      if (!readSome()) return;
    in.erase(0, in.find('\n') + 1);
    sys::WriteAll(fd->get(), "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"framed\":true}}\n");
    while (in.size() < 9)
      if (!readSome()) return;
    // The request header is 9 bytes, with the body's length in bytes 5 and 6, low byte first.
    uint32_t len = static_cast<unsigned char>(in[5]) | static_cast<unsigned char>(in[6]) << 8;
    while (in.size() < 9 + len)
      if (!readSome()) return;
    std::string reply = R"({"id":1,"jsonrpc":"2.0","result":{"uptime_ms":0,"pid":1}})";
    std::string head(9, '\0');
    // Only byte 5 is set, which holds because the reply is under 256 bytes.
    head[5] = static_cast<char>(reply.size());
    sys::WriteAll(fd->get(), head + reply);
    // Drains until the client closes, so the client's close doesn't meet a closed peer.
    while (readSome()) {
    }
  });
  std::string bin = home.Path() + "/core";
  // The script leaves a file when it runs, so its absence proves no restart was attempted.
  ASSERT_FALSE(sys::WriteFile(bin, "#!/bin/sh\ntouch " + home.Path() + "/ran\nexit 1\n", 0700));
  auto c = NewCore(bin, "velna", {"TC_SOCKET=" + sock});
  ASSERT_TRUE(c);
  // Even a program file from the future.
  timespec future[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, bin.c_str(), future, 0), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  auto client = c->Ensure(ctx);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_FALSE(sys::Exists(home.Path() + "/ran"));
  (*client)->Close();
  stop.Set();
  cancel();
}

}  // namespace
}  // namespace velna::tc

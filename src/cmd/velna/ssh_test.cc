// A node reached over real SSH: an sshd of the test's own on 127.0.0.1, whose remote command
// runs the built velna's `node connect`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/velna/e2e_test.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::cmd {
namespace {

using namespace std::chrono_literals;

// SetUp skips every test when this path is not executable.
constexpr const char* kSSHD = "/usr/sbin/sshd";

// A free port on the loopback interface, as the kernel hands one out.
int freePort() {
  // Binding port 0 lets the kernel choose a free port, read back with getsockname; the socket is
  // closed so sshd can bind that port. The result is 0 on any failure, which SetUp rejects.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string run(const std::vector<std::string>& args) {
  // Runs a command to completion; a failure to run is recorded, and its stdout is returned.
  auto out = sys::Run(base::Context(), sys::Cmd{.Args = args});
  EXPECT_FALSE(out.runErr) << base::Join(args, " ") << ": " << out.err;
  return out.out;
}

class SSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSSHD, X_OK) != 0) GTEST_SKIP() << "no sshd here";
    // As root, sshd wants its privilege-separation folder.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);
    h_ = home_.Path();
    std::string d = h_ + "/sshd";
    ASSERT_FALSE(sys::MkdirAll(d, 0700));
    // Three key pairs: the host key, id for the alias the server authorises, and stranger, which
    // the server never learns, for the refused case.
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"});
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"});
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/stranger"});
    ASSERT_FALSE(sys::WriteFile(d + "/authorized_keys", *sys::ReadFile(d + "/id.pub"), 0600));
    // The known_hosts entry is under velna-test, the HostKeyAlias both hosts use, so strict
    // checking accepts the server without a prompt.
    ASSERT_FALSE(sys::WriteFile(d + "/known_hosts",
                                "velna-test " + *sys::ReadFile(d + "/host_key.pub"), 0600));
    int port = freePort();
    ASSERT_GT(port, 0);
    // The session's HOME is the test's home, where the remote velna is installed.
    ASSERT_FALSE(sys::WriteFile(d + "/sshd_config",
                                fmt::format("Port {}\nListenAddress 127.0.0.1\n"
                                            "HostKey {}/host_key\nPidFile none\n"
                                            "AuthorizedKeysFile {}/authorized_keys\n"
                                            "StrictModes no\nUsePAM no\n"
                                            "PasswordAuthentication no\n"
                                            "KbdInteractiveAuthentication no\n"
                                            "PermitRootLogin prohibit-password\n"
                                            "SetEnv HOME={}\nLogLevel INFO\n",
                                            port, d, d, h_),
                                0600));
    passwd* pw = getpwuid(geteuid());
    ASSERT_TRUE(pw);
    // The two hosts differ only in IdentityFile: the -alias host logs in with id, the -nokey host
    // with stranger.
    ASSERT_FALSE(sys::WriteFile(d + "/ssh_config",
                                fmt::format("Host 127.0.0.1-alias\n  HostName 127.0.0.1\n"
                                            "  Port {}\n  User {}\n  IdentityFile {}/id\n"
                                            "  IdentitiesOnly yes\n  HostKeyAlias velna-test\n"
                                            "  UserKnownHostsFile {}/known_hosts\n"
                                            "  GlobalKnownHostsFile /dev/null\n"
                                            "  StrictHostKeyChecking yes\n  LogLevel ERROR\n"
                                            "Host 127.0.0.1-nokey\n  HostName 127.0.0.1\n"
                                            "  Port {}\n  User {}\n  IdentityFile {}/stranger\n"
                                            "  IdentitiesOnly yes\n  HostKeyAlias velna-test\n"
                                            "  UserKnownHostsFile {}/known_hosts\n"
                                            "  GlobalKnownHostsFile /dev/null\n"
                                            "  StrictHostKeyChecking yes\n  LogLevel ERROR\n",
                                            port, pw->pw_name, d, d, port, pw->pw_name, d, d),
                                0600));
    // The path to this configuration is exported, so processes started from the test inherit it.
    setenv("VELNA_TEST_SSH_CONFIG", (d + "/ssh_config").c_str(), 1);

    // ssh is the real one with this configuration; the remote velna is this build's.
    ASSERT_FALSE(sys::MkdirAll(h_ + "/bin", 0700));
    ASSERT_EQ(symlink(VELNA_STANDIN_DIR "/ssh_wrapper", (h_ + "/bin/ssh").c_str()), 0);
    ASSERT_FALSE(sys::MkdirAll(h_ + "/.local/bin", 0700));
    ASSERT_EQ(symlink(VELNA_BIN, (h_ + "/.local/bin/velna").c_str()), 0);
    path_ = sys::Getenv("PATH");
    // h_/bin comes first on PATH, so the ssh found there is the link made above.
    setenv("PATH", (h_ + "/bin:" + path_).c_str(), 1);
    unsetenv("VELNA_NODE_SOCK");
    unsetenv("VELNA_WORKSPACE");

    // -D keeps sshd in the foreground and -e sends its log to stderr, which is piped here.
    auto sshd = sys::Process::Start(sys::Cmd{.Args = {kSSHD, "-D", "-e", "-f", d + "/sshd_config"},
                                             .In = sys::Stdio::Discard(),
                                             .Err = sys::Stdio::Piped()});
    ASSERT_TRUE(sshd) << sshd.error().Text();
    sshd_ = std::move(*sshd);
    sys::LineReader lines(sshd_->Stderr().get());
    // Tests connect only after sshd logs that it listens; if stderr ends first, sshd has exited
    // and setup fails.
    for (;;) {
      auto line = lines.Next();
      ASSERT_TRUE(line) << "sshd ended before it listened";
      if (line->starts_with("Server listening on 127.0.0.1")) break;
    }
    // Keep reading what sshd logs, so that it never blocks on a full pipe.
    drain_ = std::jthread([fd = sshd_->Stderr().get()] {
      char buf[4096];
      while (auto n = sys::Read(fd, buf, sizeof buf))
        if (*n == 0) break;
    });
  }

  // sshd is ended and waited for before drain_ is destroyed, so the drain thread meets end of file
  // and can be joined.
  void TearDown() override {
    if (sshd_) {
      sshd_->Signal(SIGTERM);
      sshd_->Wait();
    }
    if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
  }

  testing::TempHome home_{"vh"};
  std::string h_, path_;
  std::unique_ptr<sys::Process> sshd_;
  std::jthread drain_;
};

TEST_F(SSH, StatusAndCallReachTheRemoteNode) {
  e2e::Background node({"node", "serve"});
  ASSERT_TRUE(node.WaitLog("listening on")) << node.Log();

  // The same node is read locally and through ssh, so the two outputs can be compared line by
  // line.
  auto local = e2e::Velna({"node", "status"});
  ASSERT_EQ(local.code, 0) << local.err;
  auto remote = e2e::Velna({"node", "status", "127.0.0.1-alias"});
  EXPECT_EQ(remote.code, 0) << remote.err;
  // The same node, through ssh and the bridge; only the live load line may differ.
  auto want = base::Split(local.out, "\n"), got = base::Split(remote.out, "\n");
  ASSERT_EQ(got.size(), want.size()) << remote.out;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i != 1) {
      EXPECT_EQ(got[i], want[i]);
    }
  }
  EXPECT_TRUE(got[1].starts_with("load ")) << got[1];

  auto info = e2e::Velna({"node", "call", "--ssh", "127.0.0.1-alias", "node.info"});
  EXPECT_EQ(info.code, 0) << info.err;
  auto v = nlohmann::json::parse(info.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << info.out;
  EXPECT_EQ(v["version"], "0.6.1");
  // The pid matches the locally served node, so the call reached that node and not one started by
  // the remote connect.
  EXPECT_EQ(v["pid"], node.Pid());

  // A key the server does not know: the error is the target and ssh's own words.
  auto refused = e2e::Velna({"node", "status", "127.0.0.1-nokey"});
  EXPECT_EQ(refused.code, 1);
  // The check is on a substring: the target, then ssh's own "Permission denied (publickey)." for
  // the local user at 127.0.0.1.
  EXPECT_NE(refused.err.find(" 127.0.0.1-nokey: " + std::string(getpwuid(geteuid())->pw_name) +
                             "@127.0.0.1: Permission denied (publickey)."),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace velna::cmd

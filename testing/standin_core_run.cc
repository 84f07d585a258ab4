/*
 * Starts a core server process in a given folder, with an environment stripped of the agents' and
 * build variables, and talks to it over its socket. Start fixes the socket path, and Dial retries
 * that path until it answers. Stop sends SIGTERM, then SIGKILL after 20 s. coreClient caches one
 * client and redials once it ends. The free functions inspect processes through /proc.
 */
#include "testing/standin_core_run.h"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/signal.h"
#include "sys/env.h"
#include "sys/files.h"
#include "tc/client.h"

namespace velna::testing {

using namespace std::chrono_literals;

namespace {

// What a node leaves out of its core's environment.
bool cleaned(const std::string& e) {
  // These two are checked first so the prefix loop below never drops them.
  if (e.starts_with("CODEX_HOME=") || e.starts_with("CLAUDE_CONFIG_DIR=")) return false;
  for (const char* p :
       {"CLAUDE", "TC_", "ZELK_", "BUILD_", "VELNA_", "QUON_", "CODEX_", "TANDRIL_AGENT_"})
    if (e.starts_with(p)) return true;
  return false;
}

}  // namespace

base::Result<std::unique_ptr<StandinCore>> StandinCore::Start(
    const std::string& bin, const std::string& dir, const std::vector<std::string>& quirks) {
  auto env = sys::Environ();
  std::erase_if(env, cleaned);
  env.insert(env.end(), quirks.begin(), quirks.end());
  env.push_back("TC_SOCKET=" + dir + "/core.sock");
  env.push_back("XDG_STATE_HOME=" + dir + "/state");
  env.push_back("HOME=" + dir);
  auto core = std::make_unique<StandinCore>();
  // Must match the TC_SOCKET given above, since Dial connects here.
  core->sock_ = dir + "/core.sock";
  // It ends with the thread that starts it: the tests' main thread.
  core->p_ = TRY(sys::Process::Start({.Args = {bin, "server", "run"},
                                      .Env = sys::DedupEnv(env),
                                      .Dir = dir,
                                      .In = sys::Stdio::Discard()}));
  // Kept apart from p_ so Pid and DropClients still work after Stop resets p_.
  core->pid_ = core->p_->Pid();
  return core;
}

base::Error InstallCore(const std::string& bin) {
  setenv("STANDIN_CORE_OWNER", std::to_string(getpid()).c_str(), 1);
  auto core = TRY(sys::ReadFile(std::string(VELNA_STANDIN_DIR) + "/standin_core"));
  return sys::WriteFile(bin, core, 0700);
}

void StandinCore::Stop() {
  if (!p_) return;
  (void)p_->Signal(SIGTERM);
  base::Signal ended;
  // If Wait returns first, ended is set, WaitFor returns true and nothing is killed; e.g. a core
  // exiting after 1 s is never sent SIGKILL.
  std::jthread killer([&] {
    if (!ended.WaitFor(20s)) (void)p_->Kill();
  });
  p_->Wait();
  ended.Set();
  killer.join();
  // A second Stop, such as the destructor's, then returns at once.
  p_.reset();
}

void StandinCore::DropClients() { kill(pid_, SIGUSR1); }

base::Result<std::shared_ptr<tc::Client>> StandinCore::Dial(const base::Context& ctx) {
  auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto c = tc::Client::Dial(ctx, sock_);
    // Retries every 10 ms and hands back the last dial error once 20 s pass or ctx is canceled.
    if (c || std::chrono::steady_clock::now() > until || ctx.Canceled()) return c;
    std::this_thread::sleep_for(10ms);
  }
}

base::Result<std::shared_ptr<tc::Client>> coreClient::operator()(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // The mutex lets concurrent callers share one connection and one redial.
  if (c_ && !c_->Done().IsSet()) return c_;
  c_.reset();
  c_ = TRY(core_.Dial(ctx));
  return c_;
}

void AgentHostIsVelna(const char* velna) {
  std::vector<std::string> words = Cmdline(getpid());
  if (words.size() < 2 || words[1] != "agent-host") return;
  words[0] = velna;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(velna, argv.data());
  // execv returns only on failure.
  _exit(127);
}

std::vector<std::string> Cmdline(pid_t pid) {
  // An unreadable entry gives no words.
  std::string all = sys::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> words;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    // For "a\0b\0" this yields "a" and "b", with no empty trailing word.
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool Gone(pid_t pid) {
  auto stat = sys::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The last ')' is used because the command name in parentheses may itself contain one; for "12
  // (x) Z", close is 5 and index 7 holds 'Z'.
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

}  // namespace velna::testing

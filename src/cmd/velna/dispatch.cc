#include "cmd/velna/dispatch.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/velna/usage.h"
#include "node/agent_host.h"
#include "node/fake.h"
#include "node/node.h"
#include "selfupdate/selfupdate.h"
#include "sys/fd.h"

namespace velna::cmd {

namespace {

void out(int fd, std::string_view text) { (void)sys::WriteAll(fd, text); }

int help(Words) { return printOut(usageText()); }

int version(Words) {
  return printOut(fmt::format("velna {} {}/{}\n", node::ProgramVersion, kOS, kArch));
}

int usageError() {
  out(2, usageText());
  return 2;
}

int agentHost(Words words) { return node::AgentHostMain(words, 1); }

int update(Words words) { return selfupdate::Main({words.begin(), words.end()}); }

int agentCmd(Words words) {
  if (words.empty() || words[0] != "fake") return usageError();
  base::Error err = node::FakeAgent(0, 1, words.subspan(1));
  if (!err) return 0;
  // The missing session was told on standard error, as Claude Code tells it.
  if (!base::Is(err, node::errNoSession)) base::Logf("{}", err.Text());
  return 1;
}

using Run = int (*)(Words);
struct Command {
  std::string_view word;
  Run run;
};

// One line per first word, compared exactly.
// clang-format off
constexpr Command kCommands[] = {
    {"-h", help},
    {"help", help},
    {"--help", help},
    {"-v", version},
    {"version", version},
    {"--version", version},
    {"node", nodeCmd},
    {"agent", agentCmd},
    {"agent-host", agentHost},
    {"thread", threadCmd},
    {"queue", queueCmd},
    {"threads", threadsMain},
    {"machines", machinesMain},
    {"update", update},
};
// clang-format on

}  // namespace

base::Error writeStdout(std::string_view text) {
  return sys::WriteAll(STDOUT_FILENO, text, "/dev/stdout");
}

int printOut(std::string_view text) {
  if (auto e = writeStdout(text)) {
    out(STDERR_FILENO, fmt::format("velna: {}\n", e.Text()));
    return 1;
  }
  return 0;
}

int Main(Words args) {
  if (args.empty()) return usageError();
  for (const Command& c : kCommands) {
    if (args[0] != c.word) continue;
    // A task the command needs that the system can't make ends it with a line, not an abort.
    try {
      return c.run(args.subspan(1));
    } catch (const std::system_error& e) {
      out(2, fmt::format("velna {}: {}\n", c.word, e.what()));
      return 1;
    }
  }
  out(2, fmt::format("velna: no command {}\n\n{}", base::Quote(args[0]), usageText()));
  return 2;
}

}  // namespace velna::cmd

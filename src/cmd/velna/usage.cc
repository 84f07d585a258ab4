/*
 * Builds the command line's help text from fixed tables of commands and descriptions, laying out
 * each entry with entry so that descriptions share one column. The general section and the app
 * section are each built once, on the first call to usageText or appHelpText, and kept in
 * function-local statics; the full usage text reuses the cached app section rather than building
 * it again. usageOf reads the same general table and keeps only the entries of one command and its
 * subcommands.
 */
#include "cmd/velna/usage.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "selfupdate/update.h"

namespace velna::cmd {

namespace {

// Descriptions begin at the 37th character of a line; a command that leaves no room puts its
// description alone on the next line. A long command continues on further lines, lined up
// under its first option.
constexpr size_t kDescColumn = 36;

// Each part of command but the last is written out, with its newline, only once the next part is
// seen, so that the last part can be padded or broken before its description. The first part gets
// a two-space indent and each later part gets continued spaces. For example, {"velna machines"}
// becomes "  velna machines", 16 characters, which is padded to 36 with the description following
// on the same line.
void entry(std::string& out, std::initializer_list<std::string_view> command, std::string_view desc,
           size_t continued = 0) {
  std::string last;
  bool first = true;
  for (std::string_view part : command) {
    if (!first) out += last + "\n";
    // For the start command, continued is 21, the length of "  velna thread start ", so its later
    // lines begin under "--project". For queue add it is 18, the length of "  velna queue add ".
    last = first ? "  " + std::string(part) : std::string(continued, ' ') + std::string(part);
    first = false;
  }
  if (last.size() < kDescColumn) {
    last.resize(kDescColumn, ' ');
    out += last;
  } else {
    // A last part of 36 characters or more would run into the description, so the description
    // moves to the next line and is indented to the column.
    out += last + "\n" + std::string(kDescColumn, ' ');
  }
  out += desc;
  out += '\n';
}

std::string appHelp() {
  std::string t = "\nHanding work to the Velna app (it must be running; these never start it):\n";
  entry(t, {"velna machines"},
        "the machines threads can run on: OS, load, budget, sessions, reachable");
  entry(t, {"velna threads [--project p]"}, "the app's threads, on every machine");
  entry(t,
        {"velna thread start --project <p> [--on local|auto|<machine>] [--model m] [--title t]",
         "[--permission ask|acceptEdits|plan|full] [--effort e] [--wait secs]",
         "(--prompt <text> | --prompt-file <file|->)"},
        "start a thread now, placed by the app's scheduler", 21);
  entry(t, {"velna thread send <id> <text> [--wait secs]"},
        "message a thread; --wait returns its reply");
  entry(t, {"velna thread read <id> [--last n]"},
        "what a thread said and did (default the last 20 entries), and what it waits on");
  entry(t, {"velna thread allow <id> [--always] [--answer label]"},
        "allow what it waits on (--answer: a question's option)");
  entry(t, {"velna thread deny <id> [--why text]"}, "deny it");
  entry(t, {"velna thread stop <id>"}, "stop its turn; its session stays for the next message");
  entry(t, {"velna thread close <id>"},
        "end its session (freeing its place on its machine) and close its panes");
  entry(t,
        {"velna queue add --project <p> (--prompt <text> | --prompt-file f) [the start flags] "
         "[--priority n]",
         "[--after-thread id] [--after-item id] [--until done|turn] [--after-lane name] "
         "[--after-pr n]",
         "[--at <time|duration>] [--load] [--needs x,y] [--prefer a,b] [--conditions json]"},
        "queue a thread to start once its conditions hold and a machine has room", 18);
  entry(t, {"velna queue list [--project p]"},
        "the queue: waiting items and why, and those started lately");
  entry(t, {"velna queue cancel <id>"}, "cancel a waiting, paused or failed item");
  t += "\n  Each takes --json (the app's answer as JSON) and --socket <path> (default "
       "$VELNA_NODE_SOCK, else node.sock\n"
       "  beside $VELNA_WORKSPACE, else ~/.velna/node.sock). A thread is its id, the first 8 "
       "characters of it, or its title.\n";
  return t;
}

// command is a string_view into the string literals of the table below, so it stays valid for the
// life of the program.
struct generalEntry {
  std::string_view command;
  std::string desc;
};

const std::vector<generalEntry>& generalEntries() {
  // The table is built on first use because the update entry's text is formatted at that point
  // with selfupdate::defaultUpdateURL().
  static const std::vector<generalEntry> entries = {
      {"velna version", "this build's version"},
      {"velna node serve",
       "run this machine's node in the foreground (socket: ~/.velna/node.sock)"},
      {"velna node status [ssh-target]",
       "what a node is running: this machine's, or another's over SSH"},
      {"velna node connect",
       "bridge stdio to this machine's node, starting it if need be (what SSH runs)"},
      {"velna node call [--ssh target] <method> [params-json]",
       "call one node method and print its result"},
      {"velna update [--check] [--channel dev]",
       fmt::format("update this velna from {} and restart its service",
                   selfupdate::defaultUpdateURL())},
      {"velna help", "this"},
  };
  return entries;
}

std::string usage() {
  std::string t = "velna: Velna's command line and headless node\n\nUsage:\n";
  for (const auto& e : generalEntries()) entry(t, {e.command}, e.desc);
  return t + appHelpText();
}

}  // namespace

const std::string& appHelpText() {
  static const std::string text = appHelp();
  return text;
}

const std::string& usageText() {
  static const std::string text = usage();
  return text;
}

bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "-help" || word == "--help";
}

std::string usageOf(std::string_view command) {
  std::string t = "Usage:\n";
  for (const auto& e : generalEntries()) {
    std::string_view c = e.command;
    // A prefix counts only when a space follows it, so "velna node" matches "velna node call" but
    // not a command whose word merely begins with "node". Because c is longer than command
    // whenever this check runs, the index stays in range.
    if (c == command || (c.starts_with(command) && c[command.size()] == ' ')) entry(t, {c}, e.desc);
  }
  return t;
}

}  // namespace velna::cmd

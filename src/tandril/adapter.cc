/*
 * Adapts the Tandril program to the agent interface. It finds the binary, builds the ACP and
 * terminal command lines from a filtered environment plus shared flags, and reads a session's
 * history by running the program itself. To read that history it sends the codec's opening lines,
 * forwards only the session load request, and collects replayed events until a Started event or a
 * time limit. Files copies a session's folder out as relative paths under "session-state/", and
 * Place writes such files back under the home folder after checking each path.
 */
#include "tandril/adapter.h"

#include <errno.h>
#include <sys/stat.h>

#include <mutex>

#include "base/strings.h"
#include "base/tunable.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "tandril/codec.h"

namespace velna::tandril {

namespace {

// Bounds how long History waits for a replay; SetHistoryLimitForTest replaces the default
// kHistoryLimit.
base::Tunable<base::Duration> historyLimit{kHistoryLimit};

base::Error notExist() { return base::Error(base::ErrNotExist); }

// The files below dir, in lexical order, with paths relative to rel. Only real folders and
// regular files count: a link would ship whatever it points at.
base::Error walk(const std::string& dir, const std::string& rel, std::vector<agent::File>& out) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return sys::ErrnoError("lstat " + dir, errno);
  // A top-level path that is not a real folder, including a link to one, yields no files rather
  // than an error; a missing one fails in lstat.
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = TRY(sys::ReadDir(dir));
  for (const auto& name : names) {
    std::string path = sys::Join({dir, name});
    if (lstat(path.c_str(), &st) != 0) return sys::ErrnoError("lstat " + path, errno);
    if (S_ISDIR(st.st_mode)) {
      TRY(walk(path, rel + "/" + name, out));
    } else if (S_ISREG(st.st_mode) && !name.starts_with("inuse.")) {
      std::string data = TRY(sys::ReadFile(path));
      out.push_back({.Root = "tandril", .Path = rel + "/" + name, .Data = {std::move(data)}});
    }
  }
  return {};
}

// Splits a stream into lines, giving up when the context ends.
class lineSplitter {
 public:
  lineSplitter(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  // The next line without its ending; none at the end of input, a read error or the deadline.
  std::optional<std::string> Next() {
    for (;;) {
      // start_ marks the unread part, so lines are cut without shifting the buffer each time. The
      // buffer is compacted only once no complete line is left.
      if (size_t nl = buf_.find('\n', start_); nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        return line;
      }
      buf_.erase(0, start_);
      start_ = 0;
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        // At end of input the final line without a newline is returned once, leaving the buffer
        // empty, so the next call returns none.
        return std::exchange(buf_, {});
      }
      char chunk[64 * 1024];
      auto n = sys::ReadContext(ctx_, fd_, chunk, sizeof chunk);
      // No value covers both a read error and the context ending, and either one ends the lines.
      if (!n) return std::nullopt;
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  const base::Context& ctx_;
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace

void SetHistoryLimitForTest(base::Duration limit) { historyLimit.Set(limit); }

std::string Binary() { return agent::FindProgram("tandril"); }

std::string Home() { return agent::HomeFolder("TANDRIL_HOME", ".tandril"); }

std::vector<std::string> Env() {
  return agent::EnvironWithout([](std::string_view name) {
    // Removes these names from the inherited environment. The two TANDRIL_ variables come back
    // only through flags, when the spec calls for them.
    return name == "CLAUDECODE" || name == "CLAUDE_PID" || name.starts_with("CLAUDE_CODE_") ||
           name.starts_with("ZELK_") || name == "CODEX_THREAD_ID" || name == "TANDRIL_ALLOW_ALL" ||
           name == "TANDRIL_CUSTOM_INSTRUCTIONS_DIRS";
  });
}

Flags flags(const agent::Spec& spec) {
  Flags f;
  if (spec.Mode == model::mode::AcceptEdits) {
    f.Args.push_back("--allow-tool=write");
  } else if (spec.Mode == model::mode::BypassPermissions) {
    f.Args.push_back("--allow-all");
    f.Env.push_back("TANDRIL_ALLOW_ALL=true");
  }
  if (!spec.Effort.empty()) {
    f.Args.push_back("--reasoning-effort");
    // "max" becomes "xhigh"; any other effort is passed through unchanged.
    f.Args.push_back(spec.Effort == "max" ? "xhigh" : spec.Effort);
  }
  if (std::string dir = instructionsDir(spec); !dir.empty()) {
    std::string own = sys::Getenv("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS");
    // Extends any list in this process's environment with a comma. For example, own "/a" and dir
    // "/b" give "/a,/b". Env has stripped the variable, so this is the only copy the child sees.
    f.Env.push_back("TANDRIL_CUSTOM_INSTRUCTIONS_DIRS=" + (own.empty() ? dir : own + "," + dir));
  }
  return f;
}

agent::Availability Adapter::Check(const base::Context&) {
  // Sign-in is not tested: a found program counts as signed in.
  if (Binary().empty()) return {.Why = std::string(errNoTandril.text)};
  return {.Installed = true, .SignedIn = true};
}

std::unique_ptr<agent::Codec> Adapter::Codec(const agent::Spec& spec) {
  return std::make_unique<codec>(spec);
}

base::Result<agent::CommandLine> Adapter::Command(const agent::Spec& spec) {
  Flags f = flags(spec);
  std::vector<std::string> args = spec.Command;
  // Only an empty spec.Command falls back to the found binary with "--acp"; a given command is
  // used as is, with the flags appended.
  if (args.empty()) {
    std::string bin = Binary();
    if (bin.empty()) return std::unexpected(base::Error(errNoTandril));
    args = {std::move(bin), "--acp"};
  }
  for (auto& a : f.Args) args.push_back(std::move(a));
  std::vector<std::string> env = Env();
  for (auto& e : f.Env) env.push_back(std::move(e));
  return agent::CommandLine{.Args = std::move(args), .Env = std::move(env)};
}

base::Result<agent::TUICommand> Adapter::TUI(const agent::Spec& spec, const std::string&) {
  std::string bin = Binary();
  if (bin.empty()) return std::unexpected(base::Error(errNoTandril));
  if (spec.Session.empty())
    return std::unexpected(
        base::Error("this Tandril thread hasn't started yet: send it a message first"));
  Flags f = flags(spec);
  agent::TUICommand out{.Args = {bin, "--session-id", spec.Session}, .Env = Env(), .Joins = false};
  for (auto& a : f.Args) out.Args.push_back(std::move(a));
  // The configuration goes as the path of the file it was written to ("@" and the path, as
  // Tandril takes a file), never as its text: that holds a token, and any local user can read a
  // command line.
  if (spec.MCP && !spec.MCP->File.empty() && mcpURL(spec.MCP.get())) {
    out.Args.push_back("--additional-mcp-config");
    out.Args.push_back("@" + spec.MCP->File);
    out.Args.push_back("--allow-all-mcp-server-instructions");
  }
  // Claude model aliases are left out, so Tandril keeps its own default.
  if (!spec.Model.empty() && !agent::IsClaudeAlias(spec.Model)) {
    out.Args.push_back("--model");
    out.Args.push_back(spec.Model);
  }
  for (auto& e : f.Env) out.Env->push_back(std::move(e));
  // PWD is set to match the spec's folder.
  out.Env->push_back("PWD=" + spec.Dir);
  return out;
}

base::Result<agent::Page> Adapter::History(const agent::Spec& spec, int64_t, int) {
  if (spec.Session.empty()) return std::unexpected(notExist());
  std::vector<std::string> args = spec.Command;
  if (args.empty()) args = {Binary(), "--acp"};
  // An empty Binary() result leaves an empty program name, and that is reported as Tandril
  // missing.
  if (args[0].empty()) return std::unexpected(base::Error(errNoTandril));

  auto proc = TRY(sys::Process::Start(sys::Cmd{.Args = std::move(args),
                                               .Env = Env(),
                                               .Dir = spec.Dir,
                                               .NewGroup = true,
                                               .In = sys::Stdio::Piped(),
                                               .Out = sys::Stdio::Piped(),
                                               .Err = sys::Stdio::Discard()}));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), historyLimit());
  // ender runs on every return below: it closes stdin, kills and reaps the process, then cancels
  // the timer.
  struct ender {
    sys::Process& proc;
    base::CancelFunc& cancel;
    ~ender() {
      proc.Stdin().Close();
      proc.Kill();
      proc.Wait();
      cancel();
    }
  } end{*proc, cancel};

  agent::Spec loading = spec;
  // Resume makes the codec ask to load the existing session instead of starting a new one.
  loading.Resume = true;
  codec c(loading);
  auto write = [&](const std::vector<std::string>& lines) {
    // Write failures are ignored; a dead process shows up instead as the end of its output or an
    // Exited event.
    for (const auto& l : lines) (void)sys::WriteAll(proc->Stdin().get(), l + "\n");
  };
  write(c.Open());

  const base::Error didntLoad("tandril didn't load the session");
  std::vector<model::Event> events;
  lineSplitter reader(ctx, proc->Stdout().get());
  while (auto line = reader.Next()) {
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    if (line->empty()) continue;
    // The flag is read before Parse so that only the reply that first sets sessionAsked has its
    // lines sent. Lines produced by every other reply are dropped.
    bool asked = c.sessionAsked;
    agent::Parsed parsed = c.Parse(*line);
    // Only the load request goes out, once initialize is answered; a fresh session would
    // have nothing to replay.
    if (!asked && c.sessionAsked) write(parsed.Lines);
    if (c.loadRefused) return std::unexpected(didntLoad);
    for (auto& ev : parsed.Events) {
      if (ev.Kind == model::kind::Title || ev.Kind == model::kind::Commands) continue;
      if (ev.Kind == model::kind::Exited) return std::unexpected(base::Error(ev.Text));
      // Started ends the replay: the events gathered so far form the page. Titles and command
      // lists are skipped, and Exited fails with its text.
      if (ev.Kind == model::kind::Started) return agent::Page{.Events = std::move(events)};
      events.push_back(std::move(ev));
    }
  }
  // Reached when output ends or the deadline passes before Started arrives.
  return std::unexpected(didntLoad);
}

base::Result<std::vector<agent::File>> Adapter::Files(const agent::Spec& spec) {
  // The id names a folder; one that is not a single name would name another one.
  const std::string& s = spec.Session;
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos)
    return std::unexpected(notExist());
  std::vector<agent::File> out;
  // The relative paths start with "session-state/<id>", which Place later joins back under the
  // home folder.
  TRY(walk(sys::Join({Home(), "session-state", s}), "session-state/" + s, out));
  return out;
}

base::Error Adapter::Place(const agent::Spec&, const std::vector<agent::File>& files) {
  // A joined path that does not start with the home folder plus "/" is refused. Files earlier in
  // the list have already been written by then.
  std::string home = sys::Clean(Home());
  for (const auto& f : files) {
    // The paths come from another machine: each must name a file inside Tandril's folder.
    std::string target = sys::Join({home, f.Path});
    if (!target.starts_with(home + "/"))
      return base::Error("a session file outside Tandril's folder: " + f.Path);
    // Folders get 0700 and files 0600, so only the owner can read the session.
    TRY(sys::MkdirAll(sys::DirName(target), 0700));
    TRY(sys::WriteFile(target, f.Data.data, 0600));
  }
  return {};
}

void Register() { agent::Register(std::make_shared<Adapter>()); }

}  // namespace velna::tandril

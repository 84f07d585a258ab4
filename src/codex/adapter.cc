/*
 * Fits the Codex program to the agent interface: it finds the binary and its home folder, and it
 * scrubs the environment of the named variables before handing it on. Command, Serve and TUI build
 * Codex command lines. They pass the MCP server as "-c" config overrides, and the bearer token
 * goes through the VELNA_MCP_TOKEN environment variable rather than an argument. History starts a
 * short-lived app-server, bounded by the historyLimit tunable, and reads a single thread/read
 * reply from it. Files and Place move a session's rollout file between machines, using paths
 * relative to the Codex home.
 */
#include "codex/adapter.h"

#include <errno.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/tunable.h"
#include "codex/codec.h"
#include "codex/items.h"
#include "sys/files.h"
#include "sys/process.h"

namespace velna::codex {

namespace {

// Read on each History call as the deadline for its app-server; SetHistoryLimitForTest replaces
// it.
base::Tunable<base::Duration> historyLimit{kHistoryLimit};

base::Error notExist() { return base::Error(base::ErrNotExist); }

// The first regular file below dir, in lexical order, whose path ends with suffix. Links are
// not followed: a rollout is a file of Codex's own.
std::string find(const std::string& dir, const std::string& suffix) {
  auto names = sys::ReadDir(dir);
  if (!names) return "";
  for (const auto& name : *names) {
    std::string path = sys::Join({dir, name});
    struct stat st;
    // lstat reports a link as neither a regular file nor a directory, so links are skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    // The search is depth-first: a match inside an earlier entry's subdirectory wins over a
    // matching file listed later.
    if (S_ISREG(st.st_mode) && path.ends_with(suffix)) return path;
    if (S_ISDIR(st.st_mode)) {
      if (std::string found = find(path, suffix); !found.empty()) return found;
    }
  }
  return "";
}

}  // namespace

void SetHistoryLimitForTest(base::Duration limit) { historyLimit.Set(limit); }

std::string Binary() { return agent::FindProgram("codex"); }

std::string Home() { return agent::HomeFolder("CODEX_HOME", ".codex"); }

std::vector<std::string> Env() {
  return agent::EnvironWithout([](std::string_view name) {
    return name == "CODEX_THREAD_ID" || name.starts_with("CODEX_SANDBOX") || name == "CLAUDECODE" ||
           name == "CLAUDE_PID" || name.starts_with("CLAUDE_CODE_") || name.starts_with("ZELK_");
  });
}

std::string tomlString(std::string_view s) {
  // Control characters are escaped, everything else is written as UTF-8, which TOML takes.
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    i += size_t(r.size);
    switch (r.r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (r.r < 0x20 || r.r == 0x7f)
          out += fmt::format("\\u{:04X}", uint32_t(r.r));
        else
          base::AppendRune(out, r.r);  // an invalid byte became U+FFFD
    }
  }
  out += '"';
  return out;
}

// URL and Token set on the MCP take precedence over the configuration. Otherwise the
// configuration's JSON is parsed. If it fails to parse, url stays empty and no arguments are
// produced. With several servers, each one overwrites url and clears token, so the last one
// iterated wins and never keeps an earlier server's token.
MCPArgs mcpArgs(const agent::MCP* mcp) {
  if (!mcp) return {};
  std::string url = mcp->URL, token = mcp->Token;
  if (url.empty() && !mcp->Config.empty()) {
    agent::MCPConfig c;
    if (!json::Unmarshal(mcp->Config, c)) {
      for (const auto& [name, s] : c.MCPServers) {
        url = s.URL;
        token.clear();
        if (auto it = s.Headers.find("Authorization"); it != s.Headers.end()) {
          token = it->second;
          if (token.starts_with("Bearer ")) token.erase(0, 7);
        }
      }
    }
  }
  if (url.empty()) return {};
  std::string name = mcp->Name.empty() ? "velna" : mcp->Name;
  MCPArgs out;
  out.Args = {"-c", "mcp_servers." + name + ".url=" + tomlString(url)};
  if (!token.empty()) {
    out.Args.push_back("-c");
    // The argument only names the variable that holds the token, so the token itself never appears
    // on the command line.
    out.Args.push_back("mcp_servers." + name +
                       ".bearer_token_env_var=" + tomlString("VELNA_MCP_TOKEN"));
    out.Env.push_back("VELNA_MCP_TOKEN=" + token);
  }
  return out;
}

std::string rollout(const std::string& session) {
  // An empty id would match any file ending in "-.jsonl".
  if (session.empty()) return "";
  std::string suffix = "-" + session + ".jsonl";
  std::string home = Home();
  // "sessions" is searched before "archived_sessions", so a rollout found in both comes from
  // "sessions".
  for (const char* dir : {"sessions", "archived_sessions"}) {
    if (std::string found = find(sys::Join({home, dir}), suffix); !found.empty()) return found;
  }
  return "";
}

agent::Availability Adapter::Check(const base::Context& ctx) {
  std::string bin = Binary();
  if (bin.empty()) return {.Why = std::string(errNoCodex.text)};
  auto [limited, cancel] = base::WithTimeout(ctx, kCheckLimit);
  sys::Output out = sys::Run(limited, sys::Cmd{.Args = {bin, "login", "status"}, .Env = Env()});
  cancel();
  // The agent counts as signed in only if "login status" ran without a run error, including within
  // kCheckLimit, and neither stdout nor stderr contains "Not logged in".
  bool in = !out.runErr && !base::Contains(out.out + out.err, "Not logged in");
  if (!in) return {.Installed = true, .Why = "Codex isn't signed in: run codex login"};
  return {.Installed = true, .SignedIn = true};
}

std::unique_ptr<agent::Codec> Adapter::Codec(const agent::Spec& spec) {
  // A Claude alias is not passed as the model; it becomes empty. An effort of "max" is passed as
  // "xhigh".
  return std::make_unique<codec>(spec, agent::IsClaudeAlias(spec.Model) ? "" : spec.Model,
                                 spec.Effort == "max" ? "xhigh" : spec.Effort);
}

// A Command given in spec replaces the default "<codex> app-server", and the MCP arguments are
// appended after either one. The token's variable is added to the scrubbed environment.
base::Result<agent::CommandLine> Adapter::Command(const agent::Spec& spec) {
  MCPArgs m = mcpArgs(spec.MCP.get());
  std::vector<std::string> args = spec.Command;
  if (args.empty()) {
    std::string bin = Binary();
    if (bin.empty()) return std::unexpected(base::Error(errNoCodex));
    args = {std::move(bin), "app-server"};
  }
  for (auto& a : m.Args) args.push_back(std::move(a));
  std::vector<std::string> env = Env();
  for (auto& e : m.Env) env.push_back(std::move(e));
  return agent::CommandLine{.Args = std::move(args), .Env = std::move(env)};
}

base::Result<agent::CommandLine> Adapter::Serve(const agent::Spec& spec,
                                                const std::string& socket) {
  // If Command fails, its error is returned and no --listen is appended.
  agent::CommandLine cmd = TRY(Command(spec));
  cmd.Args.push_back("--listen");
  cmd.Args.push_back("unix://" + socket);
  return cmd;
}

base::Result<agent::TUICommand> Adapter::TUI(const agent::Spec& spec, const std::string& socket) {
  std::string bin = Binary();
  if (bin.empty()) return std::unexpected(base::Error(errNoCodex));
  // Codex keeps a session once it has had a turn: until then there is nothing to resume, and
  // its terminal UI would only fail.
  if (spec.Session.empty() || rollout(spec.Session).empty())
    return std::unexpected(
        base::Error("this Codex thread hasn't started yet: send it a message first"));
  agent::TUICommand out{.Env = Env()};
  // When a socket is given, the UI attaches to that app-server, and no approval, sandbox, model or
  // MCP flags are added. Without one, it runs on its own with --no-daemon and gets those flags
  // from spec.
  if (!socket.empty()) {
    out.Args = {bin,
                "resume",
                spec.Session,
                "--remote",
                "unix://" + socket,
                "-c",
                "check_for_update_on_startup=false"};
    out.Env->push_back("PWD=" + spec.Dir);
    out.Joins = true;
    return out;
  }
  out.Args = {bin,           "resume", spec.Session,
              "--no-daemon", "-c",     "check_for_update_on_startup=false"};
  policy p = policyOf(spec.Mode);
  if (spec.Mode == model::mode::BypassPermissions) {
    out.Args.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    for (std::string_view a :
         {std::string_view("-a"), p.approval, std::string_view("-s"), p.sandbox})
      out.Args.emplace_back(a);
  }
  if (!spec.Model.empty() && !agent::IsClaudeAlias(spec.Model)) {
    out.Args.push_back("-m");
    out.Args.push_back(spec.Model);
  }
  MCPArgs m = mcpArgs(spec.MCP.get());
  for (auto& a : m.Args) out.Args.push_back(std::move(a));
  for (auto& e : m.Env) out.Env->push_back(std::move(e));
  out.Env->push_back("PWD=" + spec.Dir);
  return out;
}

// The offset and count are ignored: the whole history comes back as one page.
base::Result<agent::Page> Adapter::History(const agent::Spec& spec, int64_t, int) {
  if (spec.Session.empty()) return std::unexpected(notExist());
  std::string bin = Binary();
  if (bin.empty()) return std::unexpected(base::Error(errNoCodex));

  std::shared_ptr<sys::Process> proc =
      TRY(sys::Process::Start(sys::Cmd{.Args = {bin, "app-server"},
                                       .Env = Env(),
                                       .Dir = spec.Dir,
                                       .NewGroup = true,
                                       .In = sys::Stdio::Piped(),
                                       .Out = sys::Stdio::Piped(),
                                       .Err = sys::Stdio::Discard()}));
  // The deadline kills the program, which ends its output.
  base::Timer deadline = base::Timer::After(historyLimit(), [proc] { (void)proc->Kill(); });
  // Declared after deadline and proc, so it is destroyed first on every return path. It stops the
  // timer, closes stdin, kills the process and then waits to reap it.
  struct ender {
    sys::Process& proc;
    base::Timer& deadline;
    ~ender() {
      deadline.Stop();
      proc.Stdin().Close();
      (void)proc.Kill();
      proc.Wait();
    }
  } end{*proc, deadline};

  codec c(spec, "", "");
  // The codec's first opening message is followed by a thread/read request with id 2. That id is
  // the only reply the loop below accepts.
  std::string lines = c.Open()[0] + "\n";
  lines +=
      json::Marshal(json::Value{{"id", 2},
                                {"jsonrpc", "2.0"},
                                {"method", "thread/read"},
                                {"params", {{"includeTurns", true}, {"threadId", spec.Session}}}})
          .value_or("");
  lines += "\n";
  (void)sys::WriteAll(proc->Stdin().get(), lines);

  struct threadTurns {
    json::Raw Turns;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("turns", &threadTurns::Turns));
    }
  };
  struct readResult {
    threadTurns Thread;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("thread", &readResult::Thread));
    }
  };
  sys::LineReader reader(proc->Stdout().get());
  // The loop skips lines that are not JSON objects, as well as notifications and replies with any
  // other id. If the output ends first, for instance because the deadline killed the program, the
  // reader fails and an error is returned.
  for (;;) {
    auto line = reader.Next();
    if (!line)
      return std::unexpected(
          base::Wrapf(line.error(), "codex didn't read the thread: {}", line.error().Text()));
    json::Value v;
    if (json::Unmarshal(*line, v) || !v.is_object()) continue;
    auto id = v.find("id");
    if (id == v.end() || !id->is_number() || id->get<double>() != 2) continue;
    message m;
    (void)json::Unmarshal(*line, m);
    if (m.Error) return std::unexpected(base::Error(m.Error->Message));
    readResult r;
    (void)json::Unmarshal(m.Result.text, r);
    return agent::Page{.Events = historyEvents(r.Thread.Turns.text, spec.Dir)};
  }
}

base::Result<std::vector<agent::File>> Adapter::Files(const agent::Spec& spec) {
  std::string path = rollout(spec.Session);
  if (path.empty()) return std::unexpected(notExist());
  std::string data = TRY(sys::ReadFile(path));
  std::string home = sys::Clean(Home());
  // Strips the home and its slash. For example, with home /h/.codex and path
  // /h/.codex/sessions/x-ID.jsonl, rel becomes "sessions/x-ID.jsonl", which Place later joins back
  // onto its own Codex home.
  std::string rel = path.substr(home.size() + 1);
  return std::vector<agent::File>{{.Root = "codex", .Path = rel, .Data = {std::move(data)}}};
}

base::Error Adapter::Place(const agent::Spec&, const std::vector<agent::File>& files) {
  std::string home = sys::Clean(Home());
  for (const auto& f : files) {
    // The paths come from another machine: each must name a file inside Codex's folder.
    std::string target = sys::Join({home, f.Path});
    // The trailing slash in the check keeps a sibling such as /h/.codex2/f from passing as inside
    // /h/.codex.
    if (sys::IsAbs(f.Path) || !target.starts_with(home + "/"))
      return base::Error("a rollout outside Codex's folder: " + f.Path);
    // Folders are created with mode 0700 and files with 0600. The first failure stops the loop,
    // and files written before it remain in place.
    TRY(sys::MkdirAll(sys::DirName(target), 0700));
    TRY(sys::WriteFile(target, f.Data.data, 0600));
  }
  return {};
}

void Register() { agent::Register(std::make_shared<Adapter>()); }

}  // namespace velna::codex

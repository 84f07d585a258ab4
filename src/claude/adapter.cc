/*
 * Adapts Claude Code to the agent interface: it finds the claude program, builds its command lines
 * from a Spec, checks installation and sign-in, and reads, copies and places session transcripts.
 * Spec fields pass through SettingsOf into Settings, and SessionFlags turns those into flags
 * shared by the streamed print-mode command of Command and the terminal command of TUI. Transcript
 * locates a session's .jsonl file under the configuration folder for History and Files, while
 * Place writes received files back beneath ProjectDir.
 */
#include "claude/adapter.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include "base/strings.h"
#include "base/tunable.h"
#include "claude/codec.h"
#include "claude/transcript.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"

namespace velna::claude {

namespace {

// The time limit of the auth status check: kCheckLimit unless a test sets another through
// SetCheckLimitForTest.
base::Tunable<base::Duration> checkLimit{kCheckLimit};

bool isProgram(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // True for a regular file, links followed, with any execute bit set; a missing path sets ec and
  // gives false.
  return !ec && std::filesystem::is_regular_file(st) &&
         (st.permissions() &
          (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
           std::filesystem::perms::others_exec)) != std::filesystem::perms::none;
}

bool isAlnum(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9');
}

// Every file below dir, in lexical order, as a path relative to rel; links are not followed into
// folders, and what cannot be read is passed over.
void walk(const std::string& dir, const std::string& rel, std::vector<agent::File>& out) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(dir, ec);
  if (ec) return;
  if (!std::filesystem::is_directory(st)) {
    if (auto data = sys::ReadFile(dir))
      out.push_back({.Root = "claude", .Path = rel, .Data = {std::move(*data)}});
    return;
  }
  auto names = sys::ReadDir(dir);
  if (!names) return;
  for (const auto& name : *names) walk(sys::Join({dir, name}), rel + "/" + name, out);
}

// Claude Code reads --mcp-config from a file as well as from JSON text; a file keeps the token
// off the command line, which every local user can read.
std::string mcpConfigArg(const agent::MCP* mcp) {
  if (!mcp || mcp->Config.empty()) return "";
  // A file path wins over the inline JSON; with no configuration text, no flag is passed even when
  // a file is named.
  return mcp->File.empty() ? mcp->Config : mcp->File;
}

}  // namespace

void SetCheckLimitForTest(base::Duration limit) { checkLimit.Set(limit); }

Settings SettingsOf(const agent::Spec& spec) {
  return {.ID = spec.ID,
          .Model = spec.Model,
          .Effort = spec.Effort,
          .Mode = spec.Mode,
          .Resume = spec.Resume,
          .Instructions = spec.Instructions,
          .MCPConfig = mcpConfigArg(spec.MCP.get()),
          .Allowed = spec.Allowed};
}

std::vector<std::string> ModeArgs(std::string_view mode) {
  if (mode.empty()) return {};
  // Bypass mode has its own flag; every other non-empty mode passes through --permission-mode as
  // given.
  if (mode == model::mode::BypassPermissions) return {"--dangerously-skip-permissions"};
  return {"--permission-mode", std::string(mode)};
}

std::vector<std::string> SessionFlags(const Settings& s) {
  // The thread id is Claude Code's session id, so a new session is started under it.
  std::vector<std::string> out = {s.Resume ? "--resume" : "--session-id", s.ID};
  auto add = [&](const char* flag, const std::string& value) {
    // An empty value drops both the flag and the value.
    if (value.empty()) return;
    out.push_back(flag);
    out.push_back(value);
  };
  add("--model", s.Model);
  add("--effort", s.Effort);
  for (auto& a : ModeArgs(s.Mode)) out.push_back(std::move(a));
  add("--append-system-prompt", s.Instructions);
  add("--mcp-config", s.MCPConfig);
  // Tools are joined with commas: Read and Bash give Read,Bash.
  if (!s.Allowed.empty()) add("--allowedTools", base::Join(s.Allowed, ","));
  return out;
}

std::vector<std::string> Args(const Settings& s) {
  // Streamed JSON in and out, partial messages, and permission prompts over stdio; the session
  // flags follow.
  std::vector<std::string> out = {"-p",
                                  "--input-format",
                                  "stream-json",
                                  "--output-format",
                                  "stream-json",
                                  "--verbose",
                                  "--include-partial-messages",
                                  "--permission-prompt-tool",
                                  "stdio"};
  for (auto& f : SessionFlags(s)) out.push_back(std::move(f));
  return out;
}

std::string Binary() {
  // LookPath is tried first, then the user's install folders and two shared ones, in order; an
  // empty string means none holds an executable claude.
  if (auto p = sys::LookPath("claude")) return *p;
  std::vector<std::string> dirs;
  if (auto home = sys::HomeDir()) {
    dirs.push_back(sys::Join({*home, ".local/bin"}));
    dirs.push_back(sys::Join({*home, ".claude/local"}));
  }
  dirs.push_back("/opt/homebrew/bin");
  dirs.push_back("/usr/local/bin");
  for (const auto& d : dirs) {
    std::string p = sys::Join({d, "claude"});
    if (isProgram(p)) return p;
  }
  return "";
}

std::vector<std::string> Env() {
  return agent::EnvironWithout([](std::string_view name) {
    return name == "CLAUDECODE" || name == "CLAUDE_PID" || name == "CLAUDE_EFFORT" ||
           name.starts_with("CLAUDE_CODE_") || name.starts_with("ZELK_");
  });
}

std::string ConfigDir() { return agent::HomeFolder("CLAUDE_CONFIG_DIR", ".claude"); }

std::string ProjectDir(std::string_view folder) {
  std::string dir(folder);
  std::error_code ec;
  // Resolving links makes a folder reached by two paths map to one project; if canonical fails the
  // path is kept as given.
  auto real = std::filesystem::canonical(std::filesystem::path(dir), ec);
  if (!ec) dir = real.string();
  std::string name;
  for (size_t i = 0; i < dir.size();) {
    base::Rune r = base::DecodeRune(dir, i);
    // Each rune that is not an ASCII letter or digit, multi-byte ones included, becomes one '-':
    // /home/a.b/x names projects/-home-a-b-x.
    if (isAlnum(r.r))
      name += static_cast<char>(r.r);
    else
      name += '-';
    i += r.size;
  }
  return sys::Join({ConfigDir(), "projects", name});
}

std::string Transcript(std::string_view session, std::string_view folder) {
  // The id names a file; one with a separator in it would name a file elsewhere.
  if (session.find('/') != std::string_view::npos) return "";
  std::string file = std::string(session) + ".jsonl";
  if (std::string p = sys::Join({ProjectDir(folder), file}); sys::Exists(p)) return p;
  // The session may have run in another working folder.
  std::string projects = sys::Join({ConfigDir(), "projects"});
  auto names = sys::ReadDir(projects);
  if (!names) return "";
  // Every project folder is searched for the file, and the first match wins.
  for (const auto& name : *names) {
    if (std::string p = sys::Join({projects, name, file}); sys::Exists(p)) return p;
  }
  return "";
}

agent::Caps Adapter::Caps() const {
  return {.Stream = true,
          .Steer = true,
          .LiveMode = true,
          .LiveModel = true,
          .Modes = {std::string(model::mode::Default), std::string(model::mode::AcceptEdits),
                    std::string(model::mode::Plan), std::string(model::mode::BypassPermissions)},
          .TUIJoin = false};
}

agent::Availability Adapter::Check(const base::Context& ctx) {
  std::string bin = Binary();
  if (bin.empty()) return {.Why = std::string(errNoClaude.text)};
  agent::Availability a{.Installed = true};
  // Either key variable counts as signed in without running the program.
  if (!sys::Getenv("ANTHROPIC_API_KEY").empty() ||
      !sys::Getenv("CLAUDE_CODE_OAUTH_TOKEN").empty()) {
    a.SignedIn = true;
    return a;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, checkLimit());
  // A group of its own, so a hung check is killed with whatever it started.
  sys::Output out =
      sys::Run(limited, sys::Cmd{.Args = {bin, "auth", "status"}, .Env = Env(), .NewGroup = true});
  cancel();
  struct status {
    bool LoggedIn = false;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("loggedIn", &status::LoggedIn));
    }
  } st;
  // Signed in only when the trimmed output parses and loggedIn is true; a timeout, failure or
  // non-JSON output counts as signed out.
  a.SignedIn = !json::Unmarshal(base::TrimSpace(out.out), st) && st.LoggedIn;
  if (!a.SignedIn) a.Why = "Claude Code isn't signed in: run claude once and sign in";
  return a;
}

std::unique_ptr<agent::Codec> Adapter::Codec(const agent::Spec& spec) {
  return std::make_unique<codec>(spec.Dir);
}

base::Result<agent::CommandLine> Adapter::Command(const agent::Spec& spec) {
  std::vector<std::string> args;
  // A Spec's own command replaces the located binary but still gets the same arguments.
  if (!spec.Command.empty()) {
    args = spec.Command;
  } else {
    std::string bin = Binary();
    if (bin.empty()) return std::unexpected(base::Error(errNoClaude));
    args.push_back(std::move(bin));
  }
  for (auto& a : Args(SettingsOf(spec))) args.push_back(std::move(a));
  return agent::CommandLine{.Args = std::move(args), .Env = Env()};
}

base::Result<agent::Page> Adapter::History(const agent::Spec& spec, int64_t before, int turns) {
  std::string path = Transcript(spec.ID, spec.Dir);
  // The message and ErrNotExist match a failed open, so callers can treat a missing transcript
  // like a missing file.
  if (path.empty())
    return std::unexpected(
        base::Error("open " + spec.ID + ".jsonl: no such file or directory", base::ErrNotExist));
  TranscriptPage page = ReadPage(path, spec.Dir, before, turns);
  if (page.Err) return std::unexpected(page.Err);
  return agent::Page{.Events = std::move(page.Events), .Start = page.Start};
}

base::Result<agent::TUICommand> Adapter::TUI(const agent::Spec& spec, const std::string&) {
  std::string bin = Binary();
  if (bin.empty()) return std::unexpected(base::Error(errNoClaude));
  agent::TUICommand out{.Args = {bin}, .Env = Env(), .Joins = false};
  Settings s = SettingsOf(spec);
  // The terminal UI takes its tools from a file only: the configuration's text holds a token,
  // and any local user can read a command line.
  if (!spec.MCP || spec.MCP->File.empty()) s.MCPConfig.clear();
  for (auto& f : SessionFlags(s)) out.Args.push_back(std::move(f));
  out.Env->push_back("PWD=" + spec.Dir);
  return out;
}

base::Result<std::vector<agent::File>> Adapter::Files(const agent::Spec& spec) {
  std::string path = Transcript(spec.ID, spec.Dir);
  if (path.empty())
    return std::unexpected(
        base::Error("open " + spec.ID + ".jsonl: no such file or directory", base::ErrNotExist));
  std::vector<agent::File> out;
  std::string data = TRY(sys::ReadFile(path));
  // The transcript comes first under its own name, then the folder named after the session beside
  // it; a missing folder adds nothing.
  out.push_back({.Root = "claude", .Path = spec.ID + ".jsonl", .Data = {std::move(data)}});
  walk(sys::Join({sys::DirName(path), spec.ID}), spec.ID, out);
  return out;
}

base::Error Adapter::Place(const agent::Spec& spec, const std::vector<agent::File>& files) {
  std::string dir = ProjectDir(spec.Dir);
  for (const auto& f : files) {
    // The paths come from another machine: each must name a file inside the project folder.
    std::string target = sys::Join({dir, f.Path});
    // Comparing with dir plus "/" rejects a target equal to the folder itself and a sibling whose
    // name merely starts with the folder's.
    if (!target.starts_with(dir + "/"))
      return base::Error("a transcript file outside its folder: " + f.Path);
    // Folders are made 0700 and files 0600; the first failure returns, and files already written
    // stay.
    TRY(sys::MkdirAll(sys::DirName(target), 0700));
    TRY(sys::WriteFile(target, f.Data.data, 0600));
  }
  return {};
}

void Register() { agent::Register(std::make_shared<Adapter>()); }

}  // namespace velna::claude

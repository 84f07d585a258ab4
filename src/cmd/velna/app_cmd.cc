/*
 * Runs the `velna threads`, `machines`, `thread …` and `queue …` commands, each as one JSON-RPC
 * call to the app over its node socket. appMain builds an appCmd, and the command body first
 * defines its own flags on it and then calls parse, which gathers flags and positional words. The
 * body builds the params and sets c.wait before calling, because call's time limit reads it.
 * callAndPrint sends the call, decodes the answer and passes it to out, which prints indented JSON
 * under --json or else the body's text printer. appMain then maps the returned error to exit code
 * 0, 1 or 2.
 */
#include "cmd/velna/app_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/velna/calls.h"
#include "cmd/velna/tabwriter.h"
#include "cmd/velna/usage.h"
#include "json/indent.h"
#include "jsonrpc/message.h"
#include "node/client.h"
#include "node/transport.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/net.h"
#include "sys/signals.h"

namespace velna::cmd {

namespace {

// Bounds the dial alone; the call itself gets its own limit, derived in call.
constexpr base::Duration kDialLimit = std::chrono::seconds(5);

// Write errors are ignored here; this writes the help text, messages and the --json error line.
void write(int fd, std::string_view text) { (void)sys::WriteAll(fd, text); }

// Reads until end of file in 64 KiB chunks, for prompts and texts given as "-". A read error
// discards what was read and returns the error.
base::Result<std::string> readAll(int fd) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = sys::Read(fd, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A value that fails to marshal yields the text null.
std::string marshal(const json::Value& v) { return json::Marshal(v).value_or("null"); }

}  // namespace

// The errUsage tag is what makes appMain print the help text and exit with 2.
base::Error usageErr(std::string text) { return base::Error(std::move(text), errUsage); }

// The flag set reports to standard error, and its Usage is replaced so that help shows
// appHelpText.
appCmd::appCmd(const std::string& name)
    : fs("velna " + name, [](std::string_view s) { write(2, s); }) {
  fs.Usage = [] { write(2, appHelpText()); };
  fs.Bool(&json, "json", false, "print the app's answer as JSON");
  fs.String(&socket, "socket", "", "the app's node socket");
}

// Lets flags follow positional words: while parsing leaves words over, the first goes into args
// and parsing resumes on the rest. Example: `t1 --last 5` puts t1 in args, then parses --last 5.
// An error in any round returns at once.
base::Error appCmd::parse(Words words) {
  std::vector<std::string> rest(words.begin(), words.end());
  for (;;) {
    if (auto e = fs.Parse(rest)) return e;
    rest = fs.Args();
    if (rest.empty()) return {};
    args.push_back(rest.front());
    rest.erase(rest.begin());
  }
}

// Order: the --socket flag, then VELNA_NODE_SOCK, then node.sock beside VELNA_WORKSPACE, then the
// default path. Example: VELNA_WORKSPACE=/a/b/ws gives /a/b/node.sock, and a bare ws gives
// ./node.sock.
std::string appSocket(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (auto s = sys::Getenv("VELNA_NODE_SOCK"); !s.empty()) return s;
  if (auto w = sys::Getenv("VELNA_WORKSPACE"); !w.empty()) {
    // Go's filepath.Dir: a bare file name's folder is ".".
    std::string dir = std::filesystem::path(w).parent_path().string();
    return sys::Join({dir.empty() ? "." : dir, "node.sock"});
  }
  return node::DefaultSocketPath();
}

base::Error appCmd::call(const std::string& method, const json::Raw& params, json::Raw* raw) {
  // The margin is needed before dialing, so a failure here returns without touching the socket.
  auto margin = answerLimit();
  if (!margin) return margin.error();
  sys::SignalContext sig;
  std::string path = appSocket(socket);
  auto [dialCtx, release] = base::WithTimeout(sig.Ctx(), kDialLimit);
  auto cl = node::Dial(dialCtx, path);
  // The dial timeout is released as soon as the dial returns; the call gets a fresh one below.
  release();
  // A socket path that is too long is reported as it is; every other dial failure becomes the
  // message naming the path.
  if (!cl && base::Is(cl.error(), sys::ErrSocketPathLong)) return cl.error();
  if (!cl)
    return base::Errorf(
        "the Velna app isn't running: nothing answers on {}. Open Velna, then try again", path);
  // The app takes up to --wait to answer; the node has the margin beyond it.
  base::Duration limit = *margin + std::chrono::seconds(std::clamp<int64_t>(wait, 0, INT32_MAX));
  // wait is clamped to 0..INT32_MAX seconds, so a negative --wait adds nothing. Example: --wait 90
  // gives the margin plus 90 s.
  auto [ctx, cancel] = base::WithTimeout(sig.Ctx(), limit);
  base::Error e = (*cl)->c().Call(ctx, method, params, raw);
  cancel();
  (*cl)->Close();
  if (!e) return {};
  // Method-not-found means the socket's node lacks the app's methods; any other JSON-RPC error is
  // reduced to its message alone.
  if (const auto* rpc = base::As<jsonrpc::Error>(e)) {
    if (rpc->Code == jsonrpc::kMethodNotFound)
      return base::Errorf(
          "what answers on {} is a node without the app (`velna node serve`, or an older "
          "Velna): the queue and threads live in the Velna app, in versions after 0.3.1",
          path);
    return base::Error(rpc->Message);
  }
  // Errors other than JSON-RPC ones go to noAnswer, with the signal context, the timed context and
  // the limit.
  return noAnswer(e, sig.Ctx(), ctx, path, limit);
}

base::Error appCmd::out(const json::Raw& raw, const std::function<std::string()>& printer) {
  // The printer runs only without --json. An empty answer prints as null, and every JSON answer
  // ends with a newline.
  std::string text = json ? json::Indent(raw.empty() ? "null" : raw.text, "  ") + "\n" : printer();
  return sys::WriteAll(stdout_, text, "/dev/stdout");
}

// Exit codes: 0 on success or help, 2 for usage errors (message plus help text on standard error),
// 1 otherwise. cmd.json is read after the body has parsed the flags; under --json the error also
// goes to standard output as {"error": …}.
int appMain(const std::string& name, Words words, const appBody& body) {
  appCmd cmd(name);
  base::Error e = body(cmd, words);
  if (!e) return 0;
  if (base::Is(e, base::ErrHelp)) return 0;
  if (base::Is(e, errUsage)) {
    write(2, fmt::format("velna {}: {}\n{}", name, e.Text(), appHelpText()));
    return 2;
  }
  if (cmd.json) write(cmd.stdout_, marshal(json::Value{{"error", e.Text()}}) + "\n");
  write(2, fmt::format("velna: {}\n", e.Text()));
  return 1;
}

// Text helpers.

std::string shortID(std::string_view id) {
  // Cuts to 8 bytes, not runes; shorter ids pass unchanged.
  return std::string(id.size() > 8 ? id.substr(0, 8) : id);
}

std::string orLocal(std::string_view name) { return name.empty() ? "local" : std::string(name); }

// Joins the whitespace-separated words with single spaces, then cuts to n runes, the ellipsis
// counted among them. Example: "a  b\nc" with n=3 joins to "a b c" (5 runes), which becomes "a "
// plus "…". With n=0 the result is "…" alone.
std::string clip(std::string_view text, size_t n) {
  std::string joined;
  size_t i = 0, start = std::string_view::npos;
  // Appends the word from start to end, if one is open, and closes it.
  auto flush = [&](size_t end) {
    if (start == std::string_view::npos) return;
    if (!joined.empty()) joined += ' ';
    joined += text.substr(start, end - start);
    start = std::string_view::npos;
  };
  while (i < text.size()) {
    // Decoding by rune lets multibyte spaces split words and keeps i on rune boundaries.
    auto [r, size] = base::DecodeRune(text, i);
    if (base::IsSpace(r)) {
      flush(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(size);
  }
  flush(text.size());
  if (base::RuneCount(joined) <= n) return joined;
  return std::string(base::FirstRunes(joined, n == 0 ? 0 : n - 1)) + "…";
}

// Splits on commas, trims each piece and drops empty ones: " a, ,b" gives {"a", "b"}.
std::vector<std::string> list(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(text, ","))
    if (auto t = base::TrimSpace(piece); !t.empty()) out.emplace_back(t);
  return out;
}

std::string waitsText(const threadInfo& t) {
  // WaitsOn is added, clipped to 120 runes, only when it isn't empty and isn't already part of
  // Waits.
  if (t.WaitsOn.empty() || base::Contains(t.Waits, t.WaitsOn)) return t.Waits;
  return t.Waits + " (" + clip(t.WaitsOn, 120) + ")";
}

// Printers.

std::string printThreads(const std::vector<threadInfo>& threads) {
  // The table comes first, then a note for each waiting thread with its allow/deny hint. Each note
  // starts with a newline, so a final newline is added only when there was one.
  if (threads.empty()) return "No threads yet.\n";
  TabWriter tw;
  tw.Write("THREAD\tPROJECT\tMACHINE\tSTATUS\tMODEL\tTITLE\n");
  for (const auto& t : threads) {
    std::string title = t.Title;
    // The role is added before clipping, so it counts toward the 60 runes.
    if (!t.Role.empty()) title += " (" + t.Role + ")";
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", shortID(t.ID), t.Project, orLocal(t.Machine),
                         t.Status, t.Model, clip(title, 60)));
  }
  std::string out = tw.Flush();
  bool any = false;
  for (const auto& t : threads) {
    if (t.Waits.empty()) continue;
    any = true;
    out += fmt::format("\n{} waits on: {}\n  velna thread allow|deny {}", shortID(t.ID),
                       waitsText(t), shortID(t.ID));
  }
  if (any) out += "\n";
  return out;
}

std::string printStart(const startResult& r) {
  // An empty Thread gives the queued message with the queue item's id instead.
  if (!r.Thread.empty())
    return fmt::format("Started thread {} on {} ({}).\n", r.Thread, r.Machine, r.Why);
  return fmt::format("Queued as {} to start now; it hasn't yet: {}\n", r.QueueItem, r.Why);
}

std::string printSend(const sendResult& r, int64_t wait) {
  // Checks in order: no wait, a problem, a pending ask, still working; only then the reply.
  if (wait == 0) return fmt::format("Sent to {} ({}).\n", r.Name, r.Thread);
  if (!r.Problem.empty()) return fmt::format("{} stopped: {}\n", r.Name, r.Problem);
  if (!r.Waits.empty())
    return fmt::format("{} is waiting for an answer in Velna: {}\n", r.Name, r.Waits);
  if (r.Working) return fmt::format("Sent to {} ({}); it's still working.\n", r.Name, r.Thread);
  return r.Reply + "\n";
}

std::string printRead(const readResult& r) {
  const threadInfo& t = r.Thread;
  std::string out =
      fmt::format("{} ({}), {} on {}: {}", t.Title, t.ID, t.Project, orLocal(t.Machine), t.Status);
  if (!t.Waits.empty())
    out += fmt::format(", on: {}\n  velna thread allow|deny {}", waitsText(t), shortID(t.ID));
  out += "\n\n";
  // Earlier counts the entries left out before those shown; 0 prints nothing.
  if (r.Earlier >= 1) out += fmt::format("({} earlier entries left out)\n\n", r.Earlier);
  if (r.Entries.empty()) return out + "Nothing said yet.\n";
  for (const auto& e : r.Entries) {
    if (e.Kind == "tool") {
      out += fmt::format("TOOL {}: {}{}\n\n", e.Tool, e.Text, e.Failed ? " (failed)" : "");
    } else if (e.Kind == "user") {
      out += fmt::format("USER: {}\n\n", e.Text);
    } else if (e.Kind == "assistant") {
      out += fmt::format("ASSISTANT: {}\n\n", e.Text);
    } else {
      std::string kind = e.Kind;
      // Only ASCII lowercase letters are uppercased, so "note" prints as "NOTE:" and other bytes
      // stay as they are.
      for (char& c : kind)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out += fmt::format("{}: {}\n\n", kind, e.Text);
    }
  }
  return out;
}

// Decodes the answer as a string; allow, deny, stop and close print their answers this way.
std::string printText(const json::Raw& raw) {
  std::string text;
  decodeInto(raw, text);
  return text + "\n";
}

std::string printQueued(const queueItem& item) {
  std::string out = fmt::format("Queued {} (“{}”) in {}, placement {}.\n", item.ID, item.Title,
                                item.Project, item.Placement);
  // The why line is printed only when the app gives one.
  if (!item.Why.empty()) out += item.Why + "\n";
  return out;
}

std::string printQueue(const queueListResult& r) {
  if (r.Items.empty()) return "The queue is empty.\n";
  TabWriter tw;
  tw.Write("ITEM\tSTATE\tPRIORITY\tPROJECT\tPLACEMENT\tTITLE\tWHY\n");
  for (const auto& i : r.Items) {
    // The WHY column prefers the item's error, then where its thread started, then its reason.
    std::string why = !i.Error.empty()    ? i.Error
                      : !i.Thread.empty() ? "thread " + shortID(i.Thread) + " on " + i.StartedOn
                                          : i.Why;
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", i.ID, i.State, i.Priority, i.Project,
                         i.Placement, clip(i.Title, 40), clip(why, 80)));
  }
  return tw.Flush();
}

std::string printCancelled(const queueItem& item) {
  return fmt::format("Cancelled {} (“{}”).\n", item.ID, item.Title);
}

std::string printMachines(const machinesResult& r) {
  TabWriter tw;
  tw.Write("MACHINE\tOS\tCORES\tLOAD\tCPU\tMEMORY\tSESSIONS\tBUDGET\tPOOL\tREACHABLE\n");
  // Load is shown with two decimals. POOL says whether the machine joined, and REACHABLE shows
  // "yes" for state "ok", otherwise the state itself.
  for (const auto& m : r.Machines)
    tw.Write(fmt::format("{}\t{}\t{}\t{:.2f}\t{}\t{}\t{} ({} working)\t{}\t{}\t{}\n", m.Name, m.OS,
                         m.Cores, m.Load1, m.CPU, m.Mem, m.Sessions, m.Working, m.Budget,
                         m.Joined ? "yes" : "no", m.State == "ok" ? "yes" : m.State));
  // The line about the pool's limit is added after the table, even when there are no machines.
  return tw.Flush() +
         fmt::format("\nThe pool starts at most {} queued threads working at once.\n", r.Limit);
}

// The commands.

namespace {

// Parse, call and print: the frame every command body shares.
template <class Answer, class Print>
base::Error callAndPrint(appCmd& c, const std::string& method, const json::Value& params,
                         Print print) {
  // The answer is value-initialized before decoding, so fields decodeInto does not set keep their
  // defaults. The printer also gets the raw text, for answers that are plain strings.
  json::Raw raw;
  if (auto e = c.call(method, json::Raw{marshal(params)}, &raw)) return e;
  Answer answer{};
  decodeInto(raw, answer);
  return c.out(raw, [&] { return print(answer, raw); });
}

// The flags of a thread to start, shared by thread start and queue add.
struct itemFlags {
  // Every flag starts empty, so unset ones can be told apart in params.
  std::string project, cwd, on, model, title, permission, effort, agent, prompt, promptFile;
  int64_t wait = 0;

  void define(base::FlagSet& fs) {
    fs.String(&project, "project", "", "the project: its folder or name (required)");
    fs.String(&cwd, "cwd", "", "the folder to work in, in the project");
    fs.String(&on, "on", "",
              "where it runs: local (this Mac, the default), auto, or a machine's name");
    fs.String(&model, "model", "", "opus, sonnet, haiku or fable (default the project's)");
    fs.String(&title, "title", "", "its name (at most 6 words)");
    fs.String(&permission, "permission", "", "ask (default), acceptEdits, plan or full");
    fs.String(&effort, "effort", "", "low, medium, high, xhigh or max");
    fs.String(&agent, "agent", "", "default claude");
    fs.String(&prompt, "prompt", "", "its first message");
    fs.String(&promptFile, "prompt-file", "", "its first message from a file (- for stdin)");
  }

  // Checks in order: --project is required, --prompt and --prompt-file exclude each other, and a
  // prompt of only whitespace is rejected. A project starting with "." is made absolute and normal
  // without a trailing slash: "." in /home/u gives /home/u. Names and other paths go as given.
  base::Result<json::Value> params(int stdinFd) {
    if (project.empty()) return std::unexpected(usageErr("--project is required"));
    if (!promptFile.empty()) {
      if (!prompt.empty())
        return std::unexpected(usageErr("give --prompt or --prompt-file, not both"));
      // "-" reads the prompt from the command's stdin descriptor, anything else reads that file.
      auto text = promptFile == "-" ? readAll(stdinFd) : sys::ReadFile(promptFile);
      if (!text) return std::unexpected(text.error());
      prompt = std::move(*text);
    }
    if (base::TrimSpace(prompt).empty())
      return std::unexpected(usageErr("--prompt or --prompt-file is required"));
    std::string proj = project;
    if (proj.starts_with(".")) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(proj, ec);
      // If absolute fails, the project stays as typed.
      if (!ec) proj = abs.lexically_normal().string();
      if (proj.size() > 1 && proj.ends_with('/')) proj.pop_back();
    }
    json::Value p = json::Value::object();
    p["project"] = proj;
    p["prompt"] = prompt;
    // Optional flags that are empty are left out of the params.
    for (auto [key, value] : {std::pair{"cwd", &cwd},
                              {"model", &model},
                              {"title", &title},
                              {"permission", &permission},
                              {"effort", &effort},
                              {"agent", &agent}})
      if (!value->empty()) p[key] = *value;
    return p;
  }
};

base::Error unexpectedWord(const appCmd& c) {
  // args[0] is the first word that is not a flag; these commands take none.
  return usageErr("unexpected " + c.args[0] + ": the prompt goes in --prompt");
}

base::Error threadsCmd(appCmd& c, Words w) {
  std::string project;
  c.fs.String(&project, "project", "", "only this project's (its folder or name)");
  if (auto e = c.parse(w)) return e;
  // The project is sent even when empty.
  return callAndPrint<std::vector<threadInfo>>(
      c, "app.threads.list", json::Value{{"project", project}},
      [](const auto& a, const json::Raw&) { return printThreads(a); });
}

base::Error machinesCmd(appCmd& c, Words w) {
  if (auto e = c.parse(w)) return e;
  // pool.machines takes null params.
  return callAndPrint<machinesResult>(
      c, "pool.machines", nullptr,
      [](const auto& a, const json::Raw&) { return printMachines(a); });
}

// --wait defaults to 90 here and goes both into the call's time limit and into the params. Only
// here does --on go at the top level; queue add puts it in placement.
base::Error threadStart(appCmd& c, Words w) {
  itemFlags f;
  f.define(c.fs);
  c.fs.Int(&f.wait, "wait", 90, "seconds to wait for it to start, to say where");
  if (auto e = c.parse(w)) return e;
  c.wait = f.wait;
  if (!c.args.empty()) return unexpectedWord(c);
  auto p = f.params(c.stdin_);
  if (!p) return p.error();
  if (!f.on.empty()) (*p)["on"] = f.on;
  (*p)["wait"] = f.wait;
  return callAndPrint<startResult>(c, "app.threads.start", *p,
                                   [](const auto& a, const json::Raw&) { return printStart(a); });
}

base::Error threadSend(appCmd& c, Words w) {
  int64_t wait = 0;
  c.fs.Int(&wait, "wait", 0, "seconds to wait for its reply (0: don't)");
  if (auto e = c.parse(w)) return e;
  c.wait = wait;
  if (c.args.size() < 2) return usageErr("give the thread and the text");
  // The words after the thread are joined with spaces: `send t1 fix the bug` sends "fix the bug".
  // A lone "-" reads the text from stdin.
  std::string text = base::Join(std::vector<std::string>(c.args.begin() + 1, c.args.end()), " ");
  if (text == "-") {
    auto in = readAll(c.stdin_);
    if (!in) return in.error();
    text = std::move(*in);
  }
  // A text of only whitespace, including one read from stdin, is a usage error.
  if (base::TrimSpace(text).empty()) return usageErr("give the thread and the text");
  json::Value p{{"thread", c.args[0]}, {"text", text}, {"wait", wait}};
  return callAndPrint<sendResult>(
      c, "app.threads.send", p,
      [wait](const auto& a, const json::Raw&) { return printSend(a, wait); });
}

base::Error threadRead(appCmd& c, Words w) {
  int64_t last = 20;
  c.fs.Int(&last, "last", 20, "how many of its last entries");
  if (auto e = c.parse(w)) return e;
  if (c.args.size() != 1) return usageErr("give the thread");
  json::Value p{{"thread", c.args[0]}, {"last", last}};
  return callAndPrint<readResult>(c, "app.threads.read", p,
                                  [](const auto& a, const json::Raw&) { return printRead(a); });
}

// allow and deny share this body; every field is sent, even when empty or false.
base::Error threadAnswer(appCmd& c, Words w, bool allow) {
  bool always = false;
  std::string answer, why;
  c.fs.Bool(&always, "always", false, "allow, and don't ask again (the rule Claude Code offers)");
  c.fs.String(&answer, "answer", "", "a question's answer: one of its options");
  c.fs.String(&why, "why", "", "why it's denied, told to the agent");
  if (auto e = c.parse(w)) return e;
  if (c.args.size() != 1) return usageErr("give the thread");
  json::Value p{{"thread", c.args[0]},
                {"allow", allow},
                {"always", always},
                {"answer", answer},
                {"why", why}};
  // The int answer type is unused; the printer takes the raw string.
  return callAndPrint<int>(c, "app.threads.answer", p,
                           [](int, const json::Raw& raw) { return printText(raw); });
}

// stop and close share this body, differing only in the method name.
base::Error threadEnd(appCmd& c, Words w, const std::string& method) {
  if (auto e = c.parse(w)) return e;
  if (c.args.size() != 1) return usageErr("give the thread");
  return callAndPrint<int>(c, method, json::Value{{"thread", c.args[0]}},
                           [](int, const json::Raw& raw) { return printText(raw); });
}

// Go's time.ParseDuration.
std::optional<base::Duration> parseDuration(std::string_view s) {
  // Sums number-and-unit terms into nanoseconds: "1h30m" gives 5.4e12 ns, "1.5s" gives 1.5e9 ns. A
  // bare "0" is the only unitless number accepted, and the sign applies to the total.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return base::Duration{0};
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0, scale = 1;
    bool digits = false;
    // Digits may come before or after the dot, so ".5s" parses, but "." alone has no digits and is
    // rejected.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true)
      v = v * 10 + (s[i] - '0');
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true)
        v += (s[i] - '0') / (scale *= 10);
    }
    if (!digits) return std::nullopt;
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns")
      ns = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      ns = 1e3;
    else if (unit == "ms")
      ns = 1e6;
    else if (unit == "s")
      ns = 1e9;
    else if (unit == "m")
      ns = 60e9;
    else if (unit == "h")
      ns = 3600e9;
    else
      return std::nullopt;
    total += v * ns;
    // Checked after each term, so a sum past the int64 range fails rather than wrapping.
    if (total > static_cast<long double>(INT64_MAX)) return std::nullopt;
    s.remove_prefix(u);
  }
  auto d = base::Duration{static_cast<int64_t>(total)};
  return neg ? -d : d;
}

base::Error queueAdd(appCmd& c, Words w) {
  itemFlags f;
  f.define(c.fs);
  int64_t priority = 0;
  std::string afterThread, afterItem, until, afterLane, afterPR, at, needs, prefer, conditions;
  bool load = false, startNow = false;
  c.fs.Int(&priority, "priority", 0, "higher starts first");
  c.fs.String(&afterThread, "after-thread", "",
              "start once this thread is done (or --until turn: ends a turn)");
  c.fs.String(&afterItem, "after-item", "",
              "start once this queue item's thread is done (or --until turn)");
  c.fs.String(&until, "until", "",
              "for --after-thread and --after-item: done (idle and its lane merged; the default) "
              "or turn");
  c.fs.String(&afterLane, "after-lane", "", "start once this lane has merged on main here");
  c.fs.String(&afterPR, "after-pr", "", "start once this PR has merged");
  c.fs.String(&at, "at", "",
              "start no sooner than this: a time (RFC 3339) or a duration from now (90m)");
  c.fs.Bool(&load, "load", false, "start only while the machine's CPU and memory are ok");
  c.fs.String(&needs, "needs", "",
              "what the machine must have, comma-separated: macos, linux, arm64, x86_64, "
              "agent:<name>, repo:<origin>");
  c.fs.String(&prefer, "prefer", "", "machines to try first, comma-separated");
  c.fs.String(&conditions, "conditions", "",
              "conditions as JSON, as queue_thread takes them, added to the flags'");
  c.fs.Bool(&startNow, "start-now", false,
            "start at the next pass, past its conditions, the pool's limit and load");
  if (auto e = c.parse(w)) return e;
  if (!c.args.empty()) return unexpectedWord(c);
  auto item = f.params(c.stdin_);
  if (!item) return item.error();
  json::Value& p = *item;

  // --on, --needs and --prefer go into a placement object, which is left out when all three are
  // empty.
  json::Value placement = json::Value::object();
  if (!f.on.empty()) placement["on"] = f.on;
  if (auto l = list(needs); !l.empty()) placement["needs"] = l;
  if (auto l = list(prefer); !l.empty()) placement["prefer"] = l;
  if (!placement.empty()) p["placement"] = placement;
  if (priority != 0) p["priority"] = priority;

  std::optional<json::Value> conds;
  // --conditions must decode as an array of objects, otherwise it is a usage error. Its elements
  // start the list, and the flags' conditions are appended after them.
  if (!conditions.empty()) {
    std::vector<std::map<std::string, json::Raw>> objects;
    if (auto e = json::Unmarshal(conditions, objects)) return usageErr("--conditions: " + e.Text());
    if (auto v = json::ParseValue(conditions); v && v->is_array()) conds = std::move(*v);
  }
  auto add = [&](json::Value v) {
    if (!conds) conds = json::Value::array();
    conds->push_back(std::move(v));
  };
  // --until is sent even when empty, for both thread and item conditions.
  if (!afterThread.empty()) add({{"type", "thread"}, {"thread", afterThread}, {"until", until}});
  if (!afterItem.empty()) add({{"type", "item"}, {"item", afterItem}, {"until", until}});
  if (!afterLane.empty()) add({{"type", "merged"}, {"lane", afterLane}});
  if (!afterPR.empty()) add({{"type", "merged"}, {"pr", afterPR}});
  if (!at.empty()) {
    // A time in RFC 3339 is tried first, then a duration from now: "90m" is now plus 90 minutes.
    std::optional<base::Time> when = base::ParseRFC3339(at);
    if (!when) {
      if (auto d = parseDuration(at)) when = base::Now() + *d;
    }
    if (!when) return usageErr("--at is a time (2026-11-18T09:00:00Z) or a duration (90m)");
    // Whole seconds, in UTC.
    auto text = base::FormatRFC3339(base::Time::FromUnix(when->Unix(), 0));
    if (!text) return text.error();
    add(json::Value{{"type", "after"}, {"at", *text}});
  }
  if (load) add({{"type", "load"}});
  // The conditions key is set only when --conditions or some condition flag gave at least one.
  if (conds) p["conditions"] = std::move(*conds);
  if (startNow) p["start_now"] = true;
  return callAndPrint<queueItem>(c, "queue.add", p,
                                 [](const auto& a, const json::Raw&) { return printQueued(a); });
}

base::Error queueList(appCmd& c, Words w) {
  std::string project;
  c.fs.String(&project, "project", "", "only this project's (its folder or name)");
  if (auto e = c.parse(w)) return e;
  return callAndPrint<queueListResult>(
      c, "queue.list", json::Value{{"project", project}},
      [](const auto& a, const json::Raw&) { return printQueue(a); });
}

base::Error queueCancel(appCmd& c, Words w) {
  if (auto e = c.parse(w)) return e;
  if (c.args.size() != 1) return usageErr("give the item's id");
  return callAndPrint<queueItem>(c, "queue.cancel", json::Value{{"id", c.args[0]}},
                                 [](const auto& a, const json::Raw&) { return printCancelled(a); });
}

}  // namespace

int threadsMain(Words words) { return appMain("threads", words, threadsCmd); }
int machinesMain(Words words) { return appMain("machines", words, machinesCmd); }

// No words prints help and exits 2, while a help word exits 0. allow/deny and stop/close reuse one
// body each, and the method name is "app.threads." plus the word.
int threadCmd(Words words) {
  if (words.empty()) {
    write(2, appHelpText());
    return 2;
  }
  const std::string& sub = words[0];
  if (isHelpWord(sub)) {
    write(2, appHelpText());
    return 0;
  }
  Words w = words.subspan(1);
  if (sub == "start") return appMain("thread start", w, threadStart);
  if (sub == "send") return appMain("thread send", w, threadSend);
  if (sub == "read") return appMain("thread read", w, threadRead);
  if (sub == "allow" || sub == "deny")
    return appMain("thread " + sub, w,
                   [&](appCmd& c, Words w) { return threadAnswer(c, w, sub == "allow"); });
  if (sub == "stop" || sub == "close")
    return appMain("thread " + sub, w,
                   [&](appCmd& c, Words w) { return threadEnd(c, w, "app.threads." + sub); });
  write(2, fmt::format("velna thread: no command {}\n{}", base::Quote(sub), appHelpText()));
  return 2;
}

// Same dispatch as thread: no words exits 2, help 0, and an unknown word 2; "ls" is another name
// for list.
int queueCmd(Words words) {
  if (words.empty()) {
    write(2, appHelpText());
    return 2;
  }
  const std::string& sub = words[0];
  if (isHelpWord(sub)) {
    write(2, appHelpText());
    return 0;
  }
  Words w = words.subspan(1);
  if (sub == "add") return appMain("queue add", w, queueAdd);
  if (sub == "list" || sub == "ls") return appMain("queue list", w, queueList);
  if (sub == "cancel") return appMain("queue cancel", w, queueCancel);
  write(2, fmt::format("velna queue: no command {}\n{}", base::Quote(sub), appHelpText()));
  return 2;
}

}  // namespace velna::cmd

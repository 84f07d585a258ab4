// The node commands: serve, status, connect and call.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/velna/calls.h"
#include "cmd/velna/dispatch.h"
#include "cmd/velna/tabwriter.h"
#include "cmd/velna/usage.h"
#include "json/indent.h"
#include "json/json.h"
#include "node/client.h"
#include "node/serve.h"
#include "node/transport.h"
#include "pool/records.h"
#include "sys/fd.h"
#include "sys/net.h"
#include "sys/signals.h"

namespace velna::cmd {

namespace {

// Bytes in a GiB, used to print memory in GB to one decimal.
constexpr double kGiB = 1073741824.0;

// A failed write is ignored.
void out(int fd, std::string_view text) { (void)sys::WriteAll(fd, text); }

// Where the node that dial reaches is: its SSH target, or this machine's socket.
std::string nodeAt(const std::string& target) {
  // An empty target means the local socket. This text is used only in messages.
  return target.empty() ? node::SocketPath() : target;
}

// The help of a node subcommand (or of them all): its lines of the usage text.
int help(std::string_view sub) {
  // With no subcommand, the help of all the node commands is printed.
  return printOut(usageOf(sub.empty() ? "velna node" : "velna node " + std::string(sub)));
}

base::Result<std::unique_ptr<node::Client>> dial(const base::Context& ctx,
                                                 const std::string& target) {
  // A non-empty target always goes over SSH.
  if (!target.empty()) return node::DialSSH(ctx, "", target);
  std::string path = node::SocketPath();
  auto cl = node::Dial(ctx, path);
  // A socket path that is too long keeps its own error, where "no node running" would mislead.
  if (!cl && base::Is(cl.error(), sys::ErrSocketPathLong)) return cl;
  if (!cl)
    return std::unexpected(
        base::Errorf("no node running here ({}): start one with `velna node serve`", path));
  return cl;
}

int status(const base::Context& parent, const std::string& target) {
  // The answer limit can fail to be read. That is logged, and the command gives 1.
  auto limit = answerLimit();
  if (!limit) {
    base::LogLine(limit.error().Text());
    return 1;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, *limit);
  // The struct calls cancel on every return path.
  struct release {
    base::CancelFunc& f;
    ~release() { f(); }
  } released{cancel};
  // Every failure is reported through noAnswer, with where the node was looked for.
  auto failed = [&](const base::Error& e) {
    base::LogLine(noAnswer(e, parent, ctx, nodeAt(target), *limit).Text());
    return 1;
  };
  auto cl = dial(ctx, target);
  if (!cl) return failed(cl.error());
  auto info = (*cl)->NodeInfo(ctx);
  if (!info) {
    (*cl)->Close();
    return failed(info.error());
  }
  // Only NodeInfo is required. Load, threads and terminals fall back to empty values, so the
  // machine lines still print.
  pool::Load load = (*cl)->Load(ctx).value_or(pool::Load{});
  auto threads = (*cl)->Threads(ctx).value_or(std::vector<node::ThreadInfo>{});
  auto terminals = (*cl)->Terminals(ctx).value_or(std::vector<node::TerminalInfo>{});

  const pool::Info& m = info->Machine;
  std::string text =
      fmt::format("{}: velna {}, {}/{}, {} cores, {:.1f} GB\n", m.Hostname, m.Version, m.OS, m.Arch,
                  m.Cores, static_cast<double>(m.MemBytes) / kGiB);
  text += fmt::format("load {:.2f} {:.2f} (cpu {}), memory {:.1f} GB used ({})\n", load.Load1,
                      load.Load5, pool::String(load.CPU), static_cast<double>(load.MemUsed) / kGiB,
                      pool::String(load.Mem));
  std::vector<std::string> agents;
  for (const auto& a : m.Agents) agents.push_back(a.Name + (a.SignedIn ? "" : " (not signed in)"));
  text += fmt::format("agents: {}\n", agents.empty() ? "none" : base::Join(agents, ", "));
  text += fmt::format("repos: {} in {}\n", m.Repos.size(), info->CodeDir);

  // The table sections are written only when they have rows. TabWriter aligns their columns.
  TabWriter tw;
  if (!threads.empty()) {
    tw.Write("\nTHREAD\tSTATE\tAGENT\tDIR\n");
    for (const auto& t : threads) {
      std::string state = t.State;
      if (!t.Waiting.empty()) state += " (waiting for you: " + t.Waiting + ")";
      tw.Write(fmt::format("{}\t{}\t{}\t{}\n", t.ID, state, t.Agent, t.Dir));
    }
  }
  if (!terminals.empty()) {
    tw.Write("\nTERMINAL\tCOMMAND\tDIR\n");
    for (const auto& t : terminals)
      tw.Write(fmt::format("{}\t{}\t{}\n", t.ID, base::Join(t.Command, " "), t.Dir));
  }
  (*cl)->Close();
  // A failed write to standard output gives exit code 1.
  if (auto e = writeStdout(text + tw.Flush())) {
    base::LogLine(e.Text());
    return 1;
  }
  return 0;
}

int call(const base::Context& ctx, Words words) {
  std::string target;
  // "--ssh target" is recognized only as the first two words.
  if (words.size() >= 2 && words[0] == "--ssh") {
    target = words[1];
    words = words.subspan(2);
  }
  if (words.empty()) {
    out(2, usageText());
    return 2;
  }
  // A help word in the method's place or in the params' place prints the call help.
  if (isHelpWord(words[0]) || (words.size() > 1 && isHelpWord(words[1]))) return help("call");
  const std::string& method = words[0];
  // With no params word, null is sent.
  json::Raw params{"null"};
  if (words.size() > 1) {
    auto v = json::ParseValue(words[1]);
    if (!v) {
      base::Logf("params: {}", v.error());
      return 2;
    }
    // The parsed value is written out again before sending. If that fails, null is sent.
    params.text = json::Marshal(*v).value_or("null");
  }
  auto cl = dial(ctx, target);
  if (!cl) {
    base::LogLine(cl.error().Text());
    return 1;
  }
  json::Raw result;
  base::Error e = (*cl)->c().Call(ctx, method, params, &result);
  (*cl)->Close();
  if (e) {
    base::LogLine(noAnswer(e, ctx, ctx, nodeAt(target), {}).Text());
    return 1;
  }
  // Integers are written as they came, every digit, where a 64-bit integer holds them; the
  // shared reading would make each a float64. An absent or unreadable result is null.
  json::Value v = json::Value::parse(result.text, nullptr, false);
  // A result that is absent or unreadable by the first reader is read by the shared one. If that
  // also fails, it is null.
  if (v.is_discarded()) v = json::ParseValue(result.text).value_or(json::Value());
  if (auto w = writeStdout(json::Indent(json::Marshal(v).value_or("null"), "  ") + "\n")) {
    base::LogLine(w.Text());
    return 1;
  }
  return 0;
}

}  // namespace

int nodeCmd(Words words) {
  if (words.empty()) {
    out(2, usageText());
    return 2;
  }
  const std::string& sub = words[0];
  if (isHelpWord(sub)) return help("");
  // serve, status and connect take at most a target; a help word anywhere asks for help.
  if (sub == "serve" || sub == "status" || sub == "connect")
    for (const auto& w : words.subspan(1))
      if (isHelpWord(w)) return help(sub);
  // serve, status, connect and call all run under this context.
  sys::SignalContext sig;
  const base::Context& ctx = sig.Ctx();
  if (sub == "serve") return node::ServeMain(ctx);
  if (sub == "status") return status(ctx, words.size() > 1 ? words[1] : "");
  if (sub == "connect") {
    // Logs go to standard error, because connect carries the connection's data on descriptors 0
    // and 1.
    base::SetLogOutput(2);
    if (auto e = node::Connect(ctx, 0, 1)) {
      base::LogLine(e.Text());
      return 1;
    }
    return 0;
  }
  if (sub == "call") return call(ctx, words.subspan(1));
  // An unknown subcommand is named in quotes, followed by the usage, with exit code 2.
  out(2, fmt::format("velna node: no command {}\n\n{}", base::Quote(sub), usageText()));
  return 2;
}

}  // namespace velna::cmd

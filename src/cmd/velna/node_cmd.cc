// The node commands: serve, status, connect and call.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"
#include "cmd/velna/dispatch.h"
#include "cmd/velna/signals.h"
#include "cmd/velna/tabwriter.h"
#include "cmd/velna/usage.h"
#include "json/indent.h"
#include "json/json.h"
#include "node/client.h"
#include "node/serve.h"
#include "node/transport.h"
#include "pool/records.h"
#include "sys/fd.h"

namespace velna::cmd {

namespace {

constexpr base::Duration kStatusTime = std::chrono::seconds(30);
constexpr double kGiB = 1073741824.0;

void out(int fd, std::string_view text) { (void)sys::WriteAll(fd, text); }

base::Result<std::unique_ptr<node::Client>> dial(const base::Context& ctx,
                                                 const std::string& target) {
  if (!target.empty()) return node::DialSSH(ctx, "", target);
  std::string path = node::SocketPath();
  auto cl = node::Dial(ctx, path);
  if (!cl)
    return std::unexpected(
        base::Errorf("no node running here ({}): start one with `velna node serve`", path));
  return cl;
}

int status(const base::Context& parent, const std::string& target) {
  auto [ctx, cancel] = base::WithTimeout(parent, kStatusTime);
  struct release {
    base::CancelFunc& f;
    ~release() { f(); }
  } released{cancel};
  auto cl = dial(ctx, target);
  if (!cl) {
    base::LogLine(cl.error().Text());
    return 1;
  }
  auto info = (*cl)->NodeInfo(ctx);
  if (!info) {
    base::LogLine(info.error().Text());
    (*cl)->Close();
    return 1;
  }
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
  out(1, text);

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
  out(1, tw.Flush());
  (*cl)->Close();
  return 0;
}

// Go decodes numbers into 64-bit floats, so the result is written with them.
void asFloats(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) asFloats(e);
  }
}

int call(const base::Context& ctx, Words words) {
  std::string target;
  if (words.size() >= 2 && words[0] == "--ssh") {
    target = words[1];
    words = words.subspan(2);
  }
  if (words.empty()) {
    out(2, usageText());
    return 2;
  }
  const std::string& method = words[0];
  json::Raw params{"null"};
  if (words.size() > 1) {
    auto v = json::ParseValue(words[1]);
    if (!v) {
      base::Logf("params: {}", v.error());
      return 2;
    }
    params.text = json::Marshal(*v).value_or("null");
  }
  auto cl = dial(ctx, target);
  if (!cl) {
    base::LogLine(cl.error().Text());
    return 1;
  }
  json::Raw result;
  if (auto e = (*cl)->c().Call(ctx, method, params, &result)) {
    base::LogLine(e.Text());
    (*cl)->Close();
    return 1;
  }
  json::Value v;  // an absent or unreadable result is null
  if (auto parsed = json::ParseValue(result.text)) v = std::move(*parsed);
  asFloats(v);
  out(1, json::Indent(json::Marshal(v).value_or("null"), "  ") + "\n");
  (*cl)->Close();
  return 0;
}

}  // namespace

int nodeCmd(Words words) {
  if (words.empty()) {
    out(2, usageText());
    return 2;
  }
  SignalContext sig;
  const base::Context& ctx = sig.Ctx();
  const std::string& sub = words[0];
  if (sub == "serve") return node::ServeMain(ctx);
  if (sub == "status") return status(ctx, words.size() > 1 ? words[1] : "");
  if (sub == "connect") {
    base::SetLogOutput(2);
    if (auto e = node::Connect(ctx, 0, 1)) {
      base::LogLine(e.Text());
      return 1;
    }
    return 0;
  }
  if (sub == "call") return call(ctx, words.subspan(1));
  out(2, fmt::format("velna node: no command {}\n\n{}", base::Quote(sub), usageText()));
  return 2;
}

}  // namespace velna::cmd

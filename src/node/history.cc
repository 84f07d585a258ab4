// A thread's history, from the node's log of it or from the agent's saved session, and a
// session's move between machines: a Claude Code transcript as its own bytes, any other agent's
// files as a transcript bundle.
#include "node/history.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "agent/agent.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "claude/transcript.h"
#include "node/node.h"
#include "node/threads.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::node {

namespace {

// The fake agent runs through the Claude adapter, so its history is a Claude Code transcript.
bool claudeAgent(std::string_view agent) {
  return agent.empty() || agent == "claude" || agent == "fake";
}

// The 16 bytes every bundle begins with; anything else is a raw Claude Code transcript.
constexpr std::string_view kBundlePrefix = R"({"velna_bundle":)";

struct bundleFile {
  std::string Root, Path, Text;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("root", &bundleFile::Root),
                        json::Field("path", &bundleFile::Path),
                        json::Field("text", &bundleFile::Text));
  }
};

struct bundle {
  int64_t VelnaBundle = 1;
  std::string Agent, Session;
  List<bundleFile> Files;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("velna_bundle", &bundle::VelnaBundle), json::Field("agent", &bundle::Agent),
        json::Field("session", &bundle::Session), json::Field("files", &bundle::Files));
  }
};

int clampTurns(int64_t turns) { return static_cast<int>(std::clamp<int64_t>(turns, 0, INT_MAX)); }

// Writes through a temporary name of this write's own, made afresh without following a link,
// then renamed over the file: two puts of one id never share a name, and a link planted beside
// the file leads nowhere.
base::Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    tmp = fmt::format("{}.{}-{}.tmp", path, getpid(), seq++);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || tries == 100)) return sys::ErrnoError("open " + tmp, errno);
  }
  sys::Fd owner(fd);
  base::Error err = sys::WriteAll(fd, data);
  if (!err && close(owner.release()) != 0) err = sys::ErrnoError("close " + tmp, errno);
  if (!err) err = sys::Rename(tmp, path);
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace

std::optional<heldThread> held(Node& n, const std::string& id) {
  auto t = n.threadOf(id);
  if (!t) return std::nullopt;
  std::lock_guard lock((*t)->mu);
  return heldThread{(*t)->info.Agent, (*t)->opts, (*t)->agent};
}

std::optional<HistoryPage> heldLog(Node& n, const std::string& id) {
  auto t = n.threadOf(id);
  if (!t) return std::nullopt;
  (*t)->reloadIfIdle();
  std::vector<model::Kept> log;
  HistoryPage page;
  {
    std::lock_guard lock((*t)->mu);
    log = (*t)->log.copy();
    page.Before = (*t)->logStart;
  }
  // The events themselves are copied outside the lock; they never change once logged.
  page.Events.reserve(log.size());
  for (const auto& kept : log) page.Events.push_back(kept.value());
  return page;
}

base::Result<std::string> packBundle(const std::string& agent, const std::string& session,
                                     const std::vector<agent::File>& files) {
  bundle b{.Agent = agent, .Session = session};
  for (const auto& f : files) {
    // JSON text would carry other bytes as U+FFFD: a changed copy is worse than none.
    if (!base::ValidUTF8(f.Data.data))
      return std::unexpected(
          base::Errorf("{} of the {} session isn't UTF-8 text: a bundle can't "
                       "carry it",
                       base::Quote(f.Root + ":" + f.Path), agent));
    b.Files.items.push_back({f.Root, f.Path, f.Data.data});
  }
  return json::Marshal(b);
}

base::Result<std::vector<model::Event>> Node::ReadThreadOf(const std::string& thread,
                                                           const std::string& dir,
                                                           const std::string& agent,
                                                           const std::string& session) {
  TRY(checkThreadID(thread));
  if (claudeAgent(agent) || held(*this, thread)) return TRY(ReadThreadPaged(thread, dir)).Events;
  return TRY(PageThreadOf(thread, dir, agent, session, -1, 0)).Events;
}

base::Result<HistoryPage> Node::ReadThreadPaged(const std::string& thread, const std::string& dir) {
  TRY(checkThreadID(thread));
  if (auto log = heldLog(*this, thread)) return std::move(*log);
  return PageThread(thread, dir, -1, 0);
}

base::Result<HistoryPage> Node::PageThreadOf(const std::string& thread, const std::string& dir,
                                             const std::string& agent, const std::string& session,
                                             int64_t before, int64_t turns) {
  TRY(checkThreadID(thread));
  std::string agentName = agent, sessionID = session, folder = dir;
  if (auto t = held(*this, thread)) {
    if (agentName.empty()) agentName = t->Agent;
    if (sessionID.empty()) sessionID = t->Spec.Session;
    if (folder.empty()) folder = t->Spec.Dir;
  }
  if (claudeAgent(agentName)) return PageThread(thread, folder, before, turns);
  auto adapter = agent::Get(agentName);
  if (!adapter) return std::unexpected(base::Errorf("{} doesn't run {} threads", name, agentName));
  // The adapters page only their newest history.
  if (before > 0) return HistoryPage{};
  agent::Spec spec{.ID = thread, .Session = sessionID, .Dir = expandHome(folder)};
  auto page = adapter->History(spec, before, clampTurns(turns));
  if (!page) {
    if (base::Is(page.error(), base::ErrNotExist))
      return std::unexpected(base::Errorf("no thread {} on {}", thread, name));
    return std::unexpected(page.error());
  }
  return HistoryPage{.Events = std::move(page->Events), .Before = page->Start};
}

base::Result<HistoryPage> Node::PageThread(const std::string& thread, const std::string& dir,
                                           int64_t before, int64_t turns) {
  TRY(checkThreadID(thread));
  std::string folder = expandHome(dir);
  if (folder.empty()) {
    if (auto t = held(*this, thread)) folder = t->Spec.Dir;
  }
  std::string path = claude::Transcript(thread, folder);
  if (path.empty()) return std::unexpected(base::Errorf("no thread {} on {}", thread, name));
  indexLater(path);
  auto page = claude::ReadPage(path, folder, before, clampTurns(turns));
  if (page.Err) return std::unexpected(page.Err);
  return HistoryPage{.Events = std::move(page.Events), .Before = page.Start, .End = page.End};
}

base::Result<std::string> Node::GetTranscript(const std::string& thread, const std::string& dir) {
  TRY(checkThreadID(thread));
  if (auto t = held(*this, thread); t && !claudeAgent(t->Agent)) {
    if (auto* mover = dynamic_cast<agent::Mover*>(t->Adapter.get())) {
      agent::Spec spec = t->Spec;
      if (!dir.empty()) spec.Dir = expandHome(dir);
      auto files = mover->Files(spec);
      if (!files)
        return std::unexpected(
            base::Errorf("no session of {} on {}: {}", thread, name, files.error()));
      return packBundle(t->Agent, spec.Session, *files);
    }
  }
  std::string path = claude::Transcript(thread, expandHome(dir));
  if (path.empty()) return std::unexpected(base::Errorf("no transcript of {} on {}", thread, name));
  return sys::ReadFile(path);
}

base::Error Node::PutTranscript(const std::string& thread, const std::string& dir,
                                const std::string& data) {
  TRY(checkThreadID(thread));
  std::string folder = expandHome(dir);
  if (data.starts_with(kBundlePrefix)) {
    bundle b;
    TRY(json::Unmarshal(data, b));
    auto adapter = agent::Get(b.Agent);
    auto* mover = dynamic_cast<agent::Mover*>(adapter.get());
    if (!mover) return base::Errorf("{} can't take a {} session", name, b.Agent);
    std::vector<agent::File> files;
    files.reserve(b.Files.items.size());
    for (auto& f : b.Files.items)
      files.push_back({.Root = f.Root, .Path = f.Path, .Data = {std::move(f.Text)}});
    return mover->Place({.ID = thread, .Session = b.Session, .Dir = folder}, files);
  }
  std::string project = claude::ProjectDir(folder);
  TRY(sys::MkdirAll(project, 0700));
  // Through a file beside it and a rename, so no reader meets half a transcript.
  return replaceFile(sys::Join({project, thread + ".jsonl"}), data, 0600);
}

}  // namespace velna::node

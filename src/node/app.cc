// The node's own answers to calls for the app while no app is connected: the thread commands
// from its own threads, a refusal for everything else.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/strings.h"
#include "jsonrpc/message.h"
#include "node/node.h"

namespace velna::node {

namespace {

// The refusal for any method the node does not answer itself, sent with code 1.
constexpr std::string_view kNoApp =
    "Velna isn't running: open it for its queue and machines (this node answers its own threads)";

// Wraps the text as a JSON-RPC error with the given code, so the caller's answer carries that
// code.
base::Error coded(int64_t code, std::string text) {
  return jsonrpc::Error{code, std::move(text)}.Err();
}
base::Error coded(int64_t code, const base::Error& e) { return coded(code, e.Text()); }

// The params the node reads; keys it does not read are ignored.
struct appParams {
  // Missing or undecodable keys leave these at their zero values. An empty Thread then fails to
  // match any thread.
  std::string Thread, Text;
  int64_t Last = 0;
  bool Allow = false, Always = false;
  std::string Answer, Why;
  static constexpr auto JsonFields() {
    using T = appParams;
    return json::Fields(json::Field("thread", &T::Thread), json::Field("text", &T::Text),
                        json::Field("last", &T::Last), json::Field("allow", &T::Allow),
                        json::Field("always", &T::Always), json::Field("answer", &T::Answer),
                        json::Field("why", &T::Why));
  }
};

// A thread as the app's answers give it, so that the command line prints the node's the same
// way: "project" and "waiting_on" repeat the folder and the wait under the keys it reads.
struct listRow {
  // Path and Project are both filled from the thread's folder, and WaitingDetail and WaitingOn
  // both from its wait.
  std::string ID, Machine, Model, Path, Project, Status, Title, WaitingDetail, WaitingOn;
  static constexpr auto JsonFields() {
    using T = listRow;
    return json::Fields(json::Field("id", &T::ID), json::Field("machine", &T::Machine),
                        json::Field("model", &T::Model), json::Field("path", &T::Path),
                        json::Field("project", &T::Project), json::Field("status", &T::Status),
                        json::Field("title", &T::Title),
                        json::Field("waiting_detail", &T::WaitingDetail),
                        json::Field("waiting_on", &T::WaitingOn));
  }
};
struct readThread {
  std::string ID, Machine, Path, Project, Status, Title, WaitingDetail, WaitingOn;
  static constexpr auto JsonFields() {
    using T = readThread;
    return json::Fields(json::Field("id", &T::ID), json::Field("machine", &T::Machine),
                        json::Field("path", &T::Path), json::Field("project", &T::Project),
                        json::Field("status", &T::Status), json::Field("title", &T::Title),
                        json::Field("waiting_detail", &T::WaitingDetail),
                        json::Field("waiting_on", &T::WaitingOn));
  }
};
struct readEntry {
  std::string Kind, Text;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("kind", &readEntry::Kind),
                        json::Field("text", &readEntry::Text));
  }
};
struct readAnswer {
  int64_t Earlier = 0;
  // Left unset when no entry survives, so "entries" encodes as null rather than [].
  json::Nilable<std::vector<readEntry>> Entries;  // none: null
  readThread Thread;
  static constexpr auto JsonFields() {
    using T = readAnswer;
    return json::Fields(json::Field("earlier", &T::Earlier), json::Field("entries", &T::Entries),
                        json::Field("thread", &T::Thread));
  }
};
struct sendAnswer {
  std::string Name, Thread;
  // A send answer always reports working, whatever the thread's state after the send.
  bool Working = true;
  static constexpr auto JsonFields() {
    using T = sendAnswer;
    return json::Fields(json::Field("name", &T::Name), json::Field("thread", &T::Thread),
                        json::Field("working", &T::Working));
  }
};

// A thread as the answers' texts name it.
std::string label(const ThreadInfo& t) { return t.Title.empty() ? t.ID : "“" + t.Title + "”"; }

}  // namespace

// An exact, untrimmed id wins first, so "abc" picks thread "abc" even though "abcdef" also starts
// with it. Otherwise the trimmed word must be an id prefix or match a title case-insensitively,
// and must name exactly one thread. A blank word matches nothing and reports "no thread \"\" on
// <node>".
base::Result<std::string> matchThread(std::string_view text, const std::vector<ThreadInfo>& threads,
                                      std::string_view node) {
  for (const auto& t : threads)
    if (t.ID == text) return t.ID;
  std::string_view word = base::TrimSpace(text);
  const ThreadInfo* found = nullptr;
  if (!word.empty()) {
    for (const auto& t : threads) {
      if (!t.ID.starts_with(word) && !base::EqualFold(t.Title, word)) continue;
      if (found)
        return std::unexpected(
            base::Errorf("{} names more than one thread here", base::Quote(word)));
      found = &t;
    }
  }
  if (!found) return std::unexpected(base::Errorf("no thread {} on {}", base::Quote(word), node));
  return found->ID;
}

// Reads the thread list once, so the matched id and the returned info come from the same snapshot.
base::Result<ThreadInfo> Node::findThread(const std::string& text) {
  std::vector<ThreadInfo> all = Threads();
  std::string id = TRY(matchThread(text, all, name));
  for (auto& t : all)
    if (t.ID == id) return std::move(t);
  return std::unexpected(base::Errorf("no thread {} on {}", base::Quote(text), name));
}

// Decode errors are ignored. Empty params decode as null, so every param keeps its zero value.
base::Result<jsonrpc::Any> Node::appClosed(const std::string& method, const json::Raw& params) {
  appParams p;
  (void)json::Unmarshal(params.empty() ? std::string_view("null") : params.text, p);

  // With no threads this encodes as null.
  if (method == "app.threads.list") {
    json::Nilable<std::vector<listRow>> rows;  // none: null
    for (const auto& t : Threads())
      rows.push_back(
          {t.ID, "local", t.Model, t.Dir, t.Dir, t.State, t.Title, t.Waiting, t.Waiting});
    return rows;
  }
  // Maps each thread verb to its case below; any other method is refused before a thread is looked
  // up.
  static const std::map<std::string_view, int> verbs = {{"app.threads.read", 0},
                                                        {"app.threads.send", 1},
                                                        {"app.threads.stop", 2},
                                                        {"app.threads.close", 3},
                                                        {"app.threads.answer", 4}};
  auto verb = verbs.find(method);
  if (verb == verbs.end()) return std::unexpected(coded(1, std::string(kNoApp)));

  // Every verb needs a thread, so a bad name fails with code 1 before the verb runs.
  auto found = findThread(p.Thread);
  if (!found) return std::unexpected(coded(1, found.error()));
  const ThreadInfo& t = *found;
  switch (verb->second) {
    case 0: {
      auto events = ReadThreadOf(t.ID, t.Dir, "", "");
      if (!events) return std::unexpected(coded(1, events.error()));
      std::vector<readEntry> entries;
      for (const auto& e : *events) {
        // Only user and block events with an entry that has text become entries.
        if (e.Kind != model::kind::User && e.Kind != model::kind::Block) continue;
        if (!e.Entry || e.Entry->Text.empty()) continue;
        entries.push_back({e.Entry->Kind, e.Entry->Text});
      }
      // A missing, zero or negative "last" keeps 20. With 12 entries and last=5, earlier is 7 and
      // the entries are the final five.
      size_t keep = p.Last < 1 ? 20 : static_cast<size_t>(p.Last);
      readAnswer a;
      if (entries.size() > keep) {
        a.Earlier = static_cast<int64_t>(entries.size() - keep);
        entries.erase(entries.begin(),
                      entries.begin() + static_cast<ptrdiff_t>(entries.size() - keep));
      }
      if (!entries.empty()) a.Entries = std::move(entries);
      a.Thread = {t.ID, "local", t.Dir, t.Dir, t.State, t.Title, t.Waiting, t.Waiting};
      return a;
    }
    case 1:
      // A failed send answers with code 1, while stop and close below answer with the server error
      // code.
      if (auto e = SendFrom(t.ID, "", p.Text, "")) return std::unexpected(coded(1, e));
      return sendAnswer{t.Title, t.ID, true};
    case 2:
      if (auto e = Interrupt(t.ID)) return std::unexpected(coded(jsonrpc::kServerError, e));
      return fmt::format("Stopped {}'s turn.", label(t));
    case 3:
      if (auto e = StopThread(t.ID)) return std::unexpected(coded(jsonrpc::kServerError, e));
      return fmt::format("Ended {}'s session.", label(t));
    default: {
      // Only the oldest pending ask is answered. Calling again while it still waits answers that
      // same ask again.
      std::optional<model::Ask> ask = oldestAsk(t.ID);
      if (!ask) return std::unexpected(coded(1, label(t) + " isn't waiting on anything"));
      std::map<std::string, std::string> answers;
      // The answer text goes only to the ask's first question. An ask without questions takes only
      // allow, always and why.
      if (!p.Answer.empty() && !ask->Questions.empty())
        answers[ask->Questions.front().Question] = p.Answer;
      if (auto e = Answer(t.ID, ask->ID, p.Allow, p.Always, p.Why, answers))
        return std::unexpected(coded(1, e));
      return "Answered " + label(t) + ".";
    }
  }
}

}  // namespace velna::node

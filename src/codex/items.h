// Codex's thread items as transcript events: the stored form of one item and of a whole stored
// thread, and the text functions that make tool calls readable (shell-wrapper removal, one-line
// and argument summaries, re-indented JSON, result texts, short paths, unified diffs as hunks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "json/json.h"
#include "model/event.h"

namespace velna::codex {

struct changeKind {
  std::string Type, MovePath;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &changeKind::Type),
                        json::Field("move_path", &changeKind::MovePath));
  }
};
struct change {
  std::string Path;
  changeKind Kind;
  std::string Diff;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &change::Path), json::Field("kind", &change::Kind),
                        json::Field("diff", &change::Diff));
  }
};
struct commandAction {
  std::string Type;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &commandAction::Type));
  }
};

// One thread item as Codex sends it; keys not declared are ignored.
struct item {
  std::string Type, ID, ClientID;
  json::Raw Content;
  std::string Text;
  std::vector<std::string> Summary;
  std::string Command, Cwd, AggregatedOutput;
  std::optional<int64_t> ExitCode;
  std::vector<commandAction> CommandActions;
  std::string Status;
  std::vector<change> Changes;
  std::string Server, Tool;
  json::Raw Arguments, Result, Error;
  std::optional<bool> Success;
  std::string Prompt, Query, Path, SavedPath;
  int64_t StartedAtMs = 0, CompletedAtMs = 0;

  static constexpr auto JsonFields() {
    using T = item;
    return json::Fields(json::Field("type", &T::Type), json::Field("id", &T::ID),
                        json::Field("clientId", &T::ClientID), json::Field("content", &T::Content),
                        json::Field("text", &T::Text), json::Field("summary", &T::Summary),
                        json::Field("command", &T::Command), json::Field("cwd", &T::Cwd),
                        json::Field("aggregatedOutput", &T::AggregatedOutput),
                        json::Field("exitCode", &T::ExitCode),
                        json::Field("commandActions", &T::CommandActions),
                        json::Field("status", &T::Status), json::Field("changes", &T::Changes),
                        json::Field("server", &T::Server), json::Field("tool", &T::Tool),
                        json::Field("arguments", &T::Arguments), json::Field("result", &T::Result),
                        json::Field("error", &T::Error), json::Field("success", &T::Success),
                        json::Field("prompt", &T::Prompt), json::Field("query", &T::Query),
                        json::Field("path", &T::Path), json::Field("savedPath", &T::SavedPath),
                        json::Field("startedAtMs", &T::StartedAtMs),
                        json::Field("completedAtMs", &T::CompletedAtMs));
  }

  // The id of a user message: the client's own when it gave one.
  const std::string& userID() const { return ClientID.empty() ? ID : ClientID; }
  // When the item started, in the local offset; the zero time when it has no start.
  base::Time at() const;
};

// The time of a Unix millisecond count, in the local offset.
base::Time localMilli(int64_t ms);

// The stored form of one item.
std::vector<model::Event> events(const item& it, std::string_view folder, const std::string& turn);
// A whole stored thread: its turns' items, each finished turn closed by a turn event.
std::vector<model::Event> historyEvents(std::string_view turns, std::string_view folder);

// The tool call of an item, none for an item that is no tool.
std::shared_ptr<model::ToolCall> tool(const item& it, std::string_view folder);
model::Event result(const item& it);
std::vector<model::FileEdit> edits(const item& it);
// A user message's text and pictures.
std::pair<std::string, std::vector<model::Attachment>> userText(const item& it);
// The user event of a user message item.
model::Event userEvent(const item& it, const std::string& turn, base::Time at);

std::vector<model::Hunk> hunks(std::string_view diff, std::string_view op);
std::pair<int64_t, int64_t> hunkStarts(std::string_view header);

// The command without the shell that wraps it ("bash -lc '...'" and the like), unquoted.
std::string unwrapShell(std::string_view command);
std::string firstLine(std::string_view text);
std::string argSummary(std::string_view raw);
// A JSON text indented by two blanks, keys sorted, numbers as doubles; the text itself when it
// is no JSON.
std::string pretty(std::string_view raw);
std::string resultText(std::string_view raw);
// The path relative to the folder when it lies below it.
std::string shortPath(std::string_view path, std::string_view folder);

// A note event and its entry.
model::Event noteEvent(const std::string& id, const std::string& text, std::string_view noteKind,
                       const std::string& turn);

}  // namespace velna::codex

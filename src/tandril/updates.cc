// The agent's session updates, live and replayed, as events of the shared model.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sys/files.h"
#include "tandril/codec.h"
#include "tandril/images.h"

namespace velna::tandril {

namespace {

namespace k = model::kind;

// One step of a "plan" update.
struct planEntry {
  std::string Content, Status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content", &planEntry::Content),
                        json::Field("status", &planEntry::Status));
  }
};
// The input hint of a slash command the agent offers.
struct commandInput {
  std::string Hint;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("hint", &commandInput::Hint));
  }
};
struct availableCommand {
  std::string Name, Description;
  commandInput Input;
  static constexpr auto JsonFields() {
    using T = availableCommand;
    return json::Fields(json::Field("name", &T::Name), json::Field("description", &T::Description),
                        json::Field("input", &T::Input));
  }
};
// One update; "content" is a block for message chunks and a list for tool calls, so it stays raw.
struct sessionUpdate {
  std::string SessionUpdate;
  // Left undecoded, because message chunks carry one content block and tool calls carry a list.
  json::Raw Content;
  std::string MessageID;
  std::vector<planEntry> Entries;
  std::string Title;
  // Used and Size come only from usage_update and become context and window.
  int64_t Used = 0, Size = 0;
  std::vector<availableCommand> AvailableCommands;
  static constexpr auto JsonFields() {
    using T = sessionUpdate;
    return json::Fields(
        json::Field("sessionUpdate", &T::SessionUpdate), json::Field("content", &T::Content),
        json::Field("messageId", &T::MessageID), json::Field("entries", &T::Entries),
        json::Field("title", &T::Title), json::Field("used", &T::Used),
        json::Field("size", &T::Size), json::Field("availableCommands", &T::AvailableCommands));
  }
};
// The outer notification params; Update is decoded a second time as sessionUpdate, and for tool
// calls as toolCall.
struct updateParams {
  std::string SessionID;
  json::Raw Update;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("sessionId", &updateParams::SessionID),
                        json::Field("update", &updateParams::Update));
  }
};

// True only for the two final statuses; "pending" and others mean the call is still running.
bool ends(const toolCall& c) { return c.Status == "completed" || c.Status == "failed"; }

std::vector<model::FileEdit> edits(const toolCall& c) {
  std::vector<model::FileEdit> out;
  for (const auto& item : c.Content) {
    if (item.Type != "diff") continue;
    model::FileEdit e{.Path = item.Path, .Op = std::string(model::op::Edit)};
    model::Hunk h{.Old = item.OldText, .New = item.NewText};
    if (item.OldText.empty()) {
      e.Op = std::string(model::op::Create);
      h.NewStart = 1;
    }
    e.Hunks.push_back(std::move(h));
    out.push_back(std::move(e));
  }
  return out;
}

// The whitespace skipped before the trailer's closing ">".
bool shellSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Maps the agent's tool kind to the model's kind; an unknown kind gives an empty view.
std::string_view toolKind(std::string_view agentKind) {
  if (agentKind == "read") return model::tool::Read;
  if (agentKind == "edit" || agentKind == "delete" || agentKind == "move") return model::tool::Edit;
  if (agentKind == "search") return model::tool::Search;
  if (agentKind == "execute") return model::tool::Shell;
  if (agentKind == "fetch") return model::tool::Fetch;
  if (agentKind == "switch_mode") return model::tool::Plan;
  return {};
}

// Cuts the folder prefix with exactly one slash. For example, folder "/w/" and path "/w/a.txt"
// give "a.txt", while "/wx/a.txt" is not inside "/w" and stays whole.
std::string shortPath(std::string_view path, std::string_view folder) {
  if (folder.empty()) return std::string(path);
  std::string prefix(folder);
  if (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  return std::string(path);
}

// Matches "\n?<shellId: \d+ completed with exit code (-?\d+)>\s*$" from the end of the text.
std::optional<shellExit> shellTrailer(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && shellSpace(text[end - 1])) --end;
  // The text must end in ">" once trailing whitespace is dropped.
  if (end == 0 || text[end - 1] != '>') return std::nullopt;
  size_t i = --end;  // text[i] is the ">"
  size_t codeEnd = i;
  while (i > 0 && digit(text[i - 1])) --i;
  if (i == codeEnd) return std::nullopt;
  size_t codeStart = i;
  // An optional minus before the code digits; codeStart includes it so from_chars reads a negative
  // code.
  if (i > 0 && text[i - 1] == '-') codeStart = --i;
  constexpr std::string_view middle = " completed with exit code ";
  if (text.substr(0, i).ends_with(middle)) {
    i -= middle.size();
  } else {
    return std::nullopt;
  }
  size_t idEnd = i;
  while (i > 0 && digit(text[i - 1])) --i;
  if (i == idEnd) return std::nullopt;
  constexpr std::string_view head = "<shellId: ";
  if (!text.substr(0, i).ends_with(head)) return std::nullopt;
  i -= head.size();
  int code = 0;
  auto [p, ec] = std::from_chars(text.data() + codeStart, text.data() + codeEnd, code);
  // Rejects codes that overflow int, so an out-of-range code means no trailer.
  if (ec != std::errc() || p != text.data() + codeEnd) return std::nullopt;
  if (i > 0 && text[i - 1] == '\n') --i;
  return shellExit{.code = code, .at = i};
}

// True when the title, trimmed and with any trailing "…" removed, is a prefix of some prompt seen
// so far. This drops titles that just repeat the user's words.
bool codec::echoes(std::string_view title) const {
  std::string_view t = base::TrimSpace(title);
  constexpr std::string_view ellipsis = "\u2026";
  if (t.ends_with(ellipsis)) {
    t.remove_suffix(ellipsis.size());
    t = base::TrimSpace(t);
  }
  for (const auto& p : prompted)
    if (p.starts_with(t)) return true;
  return false;
}

// Builds the tool view in order. A "command" in the raw input gives "$ cmd" as Input, and its
// "description" replaces the title. A single Create edit makes it a Write. Last,
// "Creating"/"Editing"/"Viewing" titles with one location become the verb plus a path relative to
// Dir, so "Editing /w/a.txt" shows as "Editing a.txt".
std::shared_ptr<const model::ToolCall> codec::tool(const toolCall& c) const {
  auto t = std::make_shared<model::ToolCall>();
  t->ID = c.ID;
  t->Name = c.Kind;
  t->Kind = std::string(toolKind(c.Kind));
  t->State = std::string(model::state::Running);
  t->Summary = c.Title;
  t->Args = {c.RawInput.text};
  json::Value input = json::ParseValue(c.RawInput.text).value_or(json::Value());
  if (std::string cmd = textOf(input, "command"); !cmd.empty()) {
    t->Input = "$ " + cmd;
    if (std::string desc = textOf(input, "description"); !desc.empty()) t->Summary = desc;
  }
  t->Edits = edits(c);
  if (t->Edits.size() == 1 && t->Edits[0].Op == model::op::Create)
    t->Kind = std::string(model::tool::Write);
  std::string_view title = c.Title;
  if ((title.starts_with("Creating ") || title.starts_with("Editing ") ||
       title.starts_with("Viewing ")) &&
      c.Locations.size() == 1)
    t->Summary = std::string(title.substr(0, title.find(' '))) + " " +
                 shortPath(c.Locations[0].Path, spec.Dir);
  return t;
}

// Gathers the text blocks of content joined by newlines, falling back to rawOutput.content. Any
// shell trailer is then cut into ExitCode, where a nonzero code fails the result. A "failed"
// status gives Denied when the code is "rejected" and Failed otherwise, with rawOutput.message as
// the text if nothing else is there.
model::Event codec::result(const toolCall& c) {
  model::Event ev{
      .Kind = std::string(k::Result), .ID = c.ID, .State = std::string(model::state::Done)};
  json::Value output = json::ParseValue(c.RawOutput.text).value_or(json::Value());

  std::vector<std::string> texts;
  for (const auto& item : c.Content)
    if (item.Type == "content" && item.Content.Type == "text") texts.push_back(item.Content.Text);
  std::string text = base::Join(texts, "\n");
  if (text.empty()) text = textOf(output, "content");

  std::string from;
  // The path remembered from a one-location read is consumed here and used as the From of images
  // the result returns.
  if (auto it = reads.find(c.ID); it != reads.end()) {
    from = std::move(it->second);
    reads.erase(it);
  }
  for (const auto& item : c.Content) {
    if (item.Type != "content" || item.Content.Type != "image" || item.Content.Data.empty())
      continue;
    // Images that cannot be kept are skipped without failing the result.
    std::string path = keepImage(item.Content.MimeType, item.Content.Data);
    if (!path.empty()) ev.Images.push_back({.Path = path, .Name = sys::Base(path), .From = from});
  }

  if (auto trailer = shellTrailer(text)) {
    ev.ExitCode = trailer->code;
    text.resize(trailer->at);
    if (trailer->code != 0) {
      ev.State = std::string(model::state::Failed);
      ev.Failed = true;
    }
  }
  // Diffs become edits only on success; a failed call keeps none.
  if (c.Status == "completed") ev.Edits = edits(c);
  if (c.Status == "failed") {
    ev.Failed = true;
    ev.State = std::string(textOf(output, "code") == "rejected" ? model::state::Denied
                                                                : model::state::Failed);
    if (text.empty()) text = textOf(output, "message");
  }
  ev.Text = std::move(text);
  return ev;
}

// The prefix "Info:" is stripped. Empty text and a lone absolute path with no space or newline
// give no event. Any other text becomes a note with the ID "<session>:info<n>", where n counts per
// codec.
std::vector<model::Event> codec::infoNote(std::string_view text) {
  if (text.starts_with("Info:")) text.remove_prefix(5);
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  // A bare path the agent prints (a file it wrote, say) is not a note for the reader.
  if (sys::IsAbs(text) && text.find_first_of(" \n") == std::string_view::npos) return {};
  ++infos;
  std::string id = fmt::format("{}:info{}", session, infos);
  auto e = std::make_shared<model::Entry>();
  e->ID = id;
  e->Kind = std::string(model::entry::Note);
  e->Turn = turn;
  // The agent's cancel message becomes a "Stopped" note marked as interrupted.
  if (text.starts_with("Operation cancelled by user")) {
    e->Text = "Stopped";
    e->Note = std::string(model::note::Interrupted);
  } else {
    e->Text = std::string(text);
  }
  std::string shown = e->Text;
  return {{.Kind = std::string(k::Note), .ID = id, .Text = shown, .Entry = std::move(e)}};
}

// Any decode failure of the params or the update gives no events rather than an error.
std::vector<model::Event> codec::update(std::string_view params) {
  updateParams p;
  if (json::Unmarshal(params, p)) return {};
  sessionUpdate u;
  if (json::Unmarshal(p.Update.text, u)) return {};
  base::Time now = base::Now();
  const std::string& kind = u.SessionUpdate;

  // Each user chunk opens a new turn "<session>:u<n>", so the entries that follow in a replay
  // share it.
  if (kind == "user_message_chunk") {
    contentBlock b;
    (void)json::Unmarshal(u.Content.text, b);
    ++users;
    turn = fmt::format("{}:u{}", session, users);
    // Kept for echoes(), so a later title that merely repeats this prompt is dropped.
    prompted.emplace_back(base::TrimSpace(b.Text));
    auto e = std::make_shared<model::Entry>();
    e->ID = turn;
    e->Kind = std::string(model::entry::User);
    e->Text = b.Text;
    e->Turn = turn;
    return {{.Kind = std::string(k::User), .Entry = std::move(e)}};
  }

  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    contentBlock b;
    if (json::Unmarshal(u.Content.text, b) || b.Type != "text") return {};
    // A chunk without a messageId is a status line from the agent, not part of a reply.
    if (u.MessageID.empty()) return infoNote(b.Text);
    bool thought = kind == "agent_thought_chunk";
    // The "think-" prefix keeps thoughts apart from a message with the same ID.
    std::string id = thought ? "think-" + u.MessageID : u.MessageID;
    // The first chunk of an ID opens a streaming block, and later chunks are deltas to it. For
    // example, "It is" then " a cat." gives a block and then a delta.
    if (!messages.insert(id).second)
      return {{.Kind = std::string(k::Delta), .ID = id, .Text = b.Text}};
    auto e = std::make_shared<model::Entry>();
    e->ID = id;
    e->Kind = std::string(thought ? model::entry::Thinking : model::entry::Assistant);
    e->Text = b.Text;
    e->Streaming = true;
    e->Turn = turn;
    e->At = now;
    return {{.Kind = std::string(k::Block), .Entry = std::move(e)}};
  }

  if (kind == "tool_call" || kind == "tool_call_update") {
    toolCall c;
    // Tool fields sit directly on the update object, so the whole update is decoded again as a
    // toolCall.
    if (json::Unmarshal(p.Update.text, c)) return {};
    if (kind == "tool_call_update") {
      // A final update becomes the result. Otherwise the first non-empty text content is streamed
      // as a delta to the "output" field.
      if (ends(c)) return {result(c)};
      for (const auto& item : c.Content) {
        if (item.Type == "content" && item.Content.Type == "text" && !item.Content.Text.empty())
          return {{.Kind = std::string(k::Delta),
                   .ID = c.ID,
                   .Text = item.Content.Text,
                   .Field = "output"}};
      }
      return {};
    }
    // Remembered so the result's images can name the file they were read from.
    if (c.Kind == "read" && c.Locations.size() == 1) reads[c.ID] = c.Locations[0].Path;
    auto e = std::make_shared<model::Entry>();
    e->ID = c.ID;
    e->Kind = std::string(model::entry::Tool);
    e->Tool = tool(c);
    e->Turn = turn;
    e->At = now;
    std::vector<model::Event> out = {{.Kind = std::string(k::Block), .Entry = std::move(e)}};
    // A call already final when first reported gives a block followed at once by its result.
    if (ends(c)) out.push_back(result(c));
    return out;
  }

  if (kind == "plan") {
    auto t = std::make_shared<model::ToolCall>();
    // Keyed by the turn, so a later plan in the same turn carries the same ID as the earlier one.
    t->ID = "plan-" + turn;
    t->Name = "plan";
    t->Kind = std::string(model::tool::Plan);
    t->State = std::string(model::state::Done);
    t->Done = true;
    for (const auto& entry : u.Entries)
      t->Plan.push_back({.Text = entry.Content, .Status = entry.Status});
    t->Summary = fmt::format("{} steps", t->Plan.size());
    auto e = std::make_shared<model::Entry>();
    e->ID = t->ID;
    e->Kind = std::string(model::entry::Tool);
    e->Tool = std::move(t);
    e->Turn = turn;
    e->At = now;
    return {{.Kind = std::string(k::Block), .Entry = std::move(e)}};
  }

  // Stored for the turn's usage figures (Context and Window); it emits no event of its own.
  if (kind == "usage_update") {
    context = u.Used;
    window = u.Size;
    return {};
  }

  if (kind == "session_info_update") {
    // Empty titles and titles that echo a prompt are dropped.
    if (u.Title.empty() || echoes(u.Title)) return {};
    return {{.Kind = std::string(k::Title), .Text = u.Title}};
  }

  if (kind == "available_commands_update") {
    model::Event ev{.Kind = std::string(k::Commands)};
    for (const auto& c : u.AvailableCommands)
      ev.Commands.push_back({.Name = c.Name, .Description = c.Description, .Hint = c.Input.Hint});
    return {std::move(ev)};
  }
  return {};
}

}  // namespace velna::tandril

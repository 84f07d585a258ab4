/*
 * Turns decoded Codex thread items into transcript events. events picks a branch by the item's
 * type. It builds entries directly for messages, reasoning, plans and compaction notes. Any other
 * item goes through tool, which gives a running tool call, and an item with a final status also
 * gets a result event from result. historyEvents runs events over every item of every stored turn
 * and closes each turn that is no longer in progress with a turn event. The remaining functions
 * are text helpers for the tool and result paths, and unquote, atoi and fields behave as the Go
 * routines their comments name.
 */
#include "codex/items.h"

#include <time.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/text.h"
#include "json/indent.h"
#include "sys/files.h"

namespace velna::codex {

namespace {

namespace k = model::kind;

// Fills only the common header of an entry, and callers set text, tool or note afterwards.
// noteEvent passes a default time, the same zero time that item::at gives an item without a start.
std::shared_ptr<model::Entry> newEntry(std::string id, std::string_view kind,
                                       const std::string& turn, base::Time at) {
  auto e = std::make_shared<model::Entry>();
  e->ID = std::move(id);
  e->Kind = std::string(kind);
  e->Turn = turn;
  e->At = at;
  return e;
}

// In this file, plans, reasoning, agent messages and tool calls reach the transcript wrapped in
// this block event, while user messages and notes use their own event kinds.
model::Event block(std::shared_ptr<model::Entry> e) {
  return {.Kind = std::string(k::Block), .Entry = std::move(e)};
}

// The attachment name is the last path element, so "/w/i.png" is named "i.png".
model::Attachment picture(const std::string& path) {
  return {.Path = path, .Name = sys::Base(path)};
}

// Go's strconv.Unquote of a double-quoted text; none when it is not one.
std::optional<std::string> unquote(std::string_view s) {
  // Both ends must be double quotes. A single-quoted or backquoted text returns none here and is
  // left to unwrapShell's later steps.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  // Parses exactly the given digits as hexadecimal into v. Any non-hex digit makes the whole
  // escape, and so the whole text, invalid.
  auto hex = [](std::string_view digits, uint32_t& v) {
    v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + uint32_t(d);
    }
    return true;
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // An unescaped quote or newline between the outer quotes makes the whole text invalid.
    if (c == '"' || c == '\n') return std::nullopt;
    // Non-ASCII bytes are decoded as one UTF-8 rune and re-encoded, and the index advances by the
    // rune's byte length.
    if (c >= 0x80) {
      auto r = base::DecodeRune(s, i);
      base::AppendRune(out, r.r);
      i += size_t(r.size);
      continue;
    }
    if (c != '\\') {
      out += char(c);
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape and fails.
    if (++i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v;
        if (i + n > s.size() || !hex(s.substr(i, n), v)) return std::nullopt;
        i += n;
        if (e == 'x') {
          out += char(v);  // a byte, as it stands
        } else {
          // Code points above the Unicode range or in the surrogate block are rejected rather than
          // encoded.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::AppendRune(out, char32_t(v));
        }
        break;
      }
      default: {
        // Any other escape letter is invalid. A digit 0-7 starts a three-digit octal escape, so
        // two more characters must follow.
        if (e < '0' || e > '7' || i + 2 > s.size()) return std::nullopt;
        uint32_t v = uint32_t(e - '0');
        for (size_t j = 0; j < 2; ++j) {
          char d = s[i + j];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + uint32_t(d - '0');
        }
        // Three octal digits reach 511, so values above one byte are rejected. For example, \101
        // gives 65, the letter A.
        if (v > 255) return std::nullopt;
        i += 2;
        out += char(v);
      }
    }
  }
  return out;
}

// Go's strconv.Atoi: an optional sign and decimal digits; 0 for anything else.
int64_t atoi(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so a leading plus is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters or a value outside int64 both yield 0, so "5x", "x" and an empty text all
  // give 0.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Go's strings.Fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  // Walks rune by rune so that Unicode spaces, not only ASCII ones, separate fields. start stays
  // npos while outside a field.
  while (i < s.size()) {
    auto r = base::DecodeRune(s, i);
    if (base::IsSpace(r.r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size_t(r.size);
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string trimNewline(std::string_view s) {
  // Only one trailing newline is removed, so "x\n" gives "x" and "x\n\n" gives "x\n".
  if (s.ends_with('\n')) s.remove_suffix(1);
  return std::string(s);
}

// Decoded numbers written as Go writes the float64 it holds them in.
void asDoubles(json::Value& v) {
  // Integers become doubles before marshalling, so 12345678901234567890 is written as
  // 12345678901234567000. Floats, strings, booleans and nulls are left as they are.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) asDoubles(e);
  }
}

// The arguments a shell tool call records: the command as received, still wrapped, and its working
// folder.
struct commandArgs {
  std::string Command, Cwd;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("command", &commandArgs::Command),
                        json::Field("cwd", &commandArgs::Cwd));
  }
};

// One part of a user message's content. path is read for localImage parts.
struct contentPart {
  std::string Type, Text, Path;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &contentPart::Type),
                        json::Field("text", &contentPart::Text),
                        json::Field("path", &contentPart::Path));
  }
};

struct textPart {
  std::string Type, Text;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &textPart::Type), json::Field("text", &textPart::Text));
  }
};
// A tool result object whose text parts are joined, or whose message is used when there are none.
struct resultBody {
  std::vector<textPart> Content;
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content", &resultBody::Content),
                        json::Field("message", &resultBody::Message));
  }
};

struct errorBody {
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("message", &errorBody::Message));
  }
};
// One stored turn. Its items stay raw so that a single undecodable item can be skipped without
// losing the rest of the turn.
struct storedTurn {
  std::string ID, Status;
  int64_t DurationMs = 0;
  std::vector<json::Raw> Items;
  std::optional<errorBody> Error;
  static constexpr auto JsonFields() {
    using T = storedTurn;
    return json::Fields(json::Field("id", &T::ID), json::Field("status", &T::Status),
                        json::Field("durationMs", &T::DurationMs), json::Field("items", &T::Items),
                        json::Field("error", &T::Error));
  }
};

struct summaryArgs {
  std::string Command, Path, Query, URL, Title, Text, Prompt, Name;
  static constexpr auto JsonFields() {
    using T = summaryArgs;
    return json::Fields(json::Field("command", &T::Command), json::Field("path", &T::Path),
                        json::Field("query", &T::Query), json::Field("url", &T::URL),
                        json::Field("title", &T::Title), json::Field("text", &T::Text),
                        json::Field("prompt", &T::Prompt), json::Field("name", &T::Name));
  }
};

// Absent, empty or literal null raw JSON counts as no value, so "error":null does not fail a tool
// call.
bool present(const json::Raw& raw) { return !raw.empty() && raw.text != "null"; }

}  // namespace

// Splits the count into whole seconds and a nanosecond rest, and takes the UTC offset local time
// had at that second. For example, 1700000000123 gives second 1700000000 and 123000000 ns. The
// offset is 0 when localtime_r fails.
base::Time localMilli(int64_t ms) {
  time_t sec = time_t(ms / 1000);
  std::tm local;
  int32_t offset = localtime_r(&sec, &local) ? int32_t(local.tm_gmtoff) : 0;
  return base::Time::FromUnix(ms / 1000, (ms % 1000) * 1'000'000, offset);
}

// A start of 0 or below means the item carries no start time.
base::Time item::at() const { return StartedAtMs > 0 ? localMilli(StartedAtMs) : base::Time{}; }

// The id and text are set both on the event and on its entry, and the entry gets the zero time.
model::Event noteEvent(const std::string& id, const std::string& text, std::string_view noteKind,
                       const std::string& turn) {
  auto e = newEntry(id, model::entry::Note, turn, {});
  e->Text = text;
  e->Note = std::string(noteKind);
  return {.Kind = std::string(k::Note), .ID = id, .Text = text, .Entry = std::move(e)};
}

// Handles only the first wrapper prefix the command starts with. The rest is decoded by the first
// step that applies: a valid double-quoted Go string, then a backquoted text with no inner
// backquote, then whatever lies between the leading and trailing quote characters. A command with
// no listed prefix is returned unchanged.
std::string unwrapShell(std::string_view command) {
  for (std::string_view prefix :
       {"/bin/zsh -lc ", "/bin/bash -lc ", "bash -lc ", "zsh -lc ", "/bin/sh -c "}) {
    if (!command.starts_with(prefix)) continue;
    std::string_view rest = command.substr(prefix.size());
    if (auto s = unquote(rest)) return *s;
    if (rest.size() >= 2 && rest.front() == '`' && rest.back() == '`' &&
        rest.substr(1, rest.size() - 2).find('`') == std::string_view::npos)
      return std::string(rest.substr(1, rest.size() - 2));
    // The fallback strips leading and trailing ' and " characters, so "'a' && 'b'" becomes "a' &&
    // 'b", and a double-quoted text with an invalid escape such as \q keeps the escape as written.
    size_t b = rest.find_first_not_of("'\"");
    // A rest made only of quote characters, such as '', yields an empty command.
    if (b == std::string_view::npos) return "";
    size_t e = rest.find_last_not_of("'\"");
    return std::string(rest.substr(b, e + 1 - b));
  }
  return std::string(command);
}

// Delegates to claude::firstLine with a 160-character limit. The tests show leading blanks trimmed
// and an ellipsis added past the limit.
std::string firstLine(std::string_view text) { return claude::firstLine(text, 160); }

// Picks the first key whose value is a non-empty string, in the fixed order command, path, query,
// url, title, text, prompt, name. Invalid JSON and non-objects give an empty summary.
std::string argSummary(std::string_view raw) {
  json::Value v;
  if (json::Unmarshal(raw, v) || !v.is_object()) return "";
  for (const char* key : {"command", "path", "query", "url", "title", "text", "prompt", "name"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return firstLine(it->get_ref<const std::string&>());
  }
  return "";
}

// Any decode or encode failure returns the raw text untouched.
std::string pretty(std::string_view raw) {
  json::Value v;
  if (json::Unmarshal(raw, v)) return std::string(raw);
  asDoubles(v);
  auto out = json::Marshal(v);
  if (!out) return std::string(raw);
  return json::Indent(*out, "  ");
}

// Tries four forms in order: a JSON string is returned decoded, then an object's text parts joined
// by newlines, then its message, and otherwise the raw text, as for a number such as 42.
std::string resultText(std::string_view raw) {
  std::string s;
  if (!json::Unmarshal(raw, s)) return s;
  resultBody body;
  if (!json::Unmarshal(raw, body)) {
    std::string text;
    bool any = false;
    for (const auto& p : body.Content) {
      if (p.Type != "text") continue;
      if (any) text += '\n';
      text += p.Text;
      any = true;
    }
    if (any) return text;
    if (!body.Message.empty()) return body.Message;
  }
  return std::string(raw);
}

// The folder is made to end in exactly one slash. So both "/w/p" and "/w/p/" reduce "/w/p/a.go" to
// "a.go", while "/w/pa.go" is kept whole because it does not start with "/w/p/".
std::string shortPath(std::string_view path, std::string_view folder) {
  if (folder.empty()) return std::string(path);
  std::string prefix(folder);
  if (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  return std::string(path);
}

// Reads the start lines of the old and new ranges from a hunk header. For example, "@@ -12,5 +14,6
// @@" gives 12 and 14, and fields without a sign, such as a function name, are ignored.
std::pair<int64_t, int64_t> hunkStarts(std::string_view header) {
  int64_t oldStart = 0, newStart = 0;
  for (std::string_view f : fields(header)) {
    int64_t* target = f.starts_with('-') ? &oldStart : f.starts_with('+') ? &newStart : nullptr;
    // Only the first signed field that parses to non-zero is kept. A field that parses to 0, as
    // "-0,0" or "-x" do, leaves that start open to later fields.
    if (!target || *target != 0) continue;
    // The count after the comma is dropped, so "+14,6" parses "14".
    f.remove_prefix(1);
    *target = atoi(f.substr(0, f.find(',')));
  }
  return {oldStart, newStart};
}

std::vector<model::Hunk> hunks(std::string_view diff, std::string_view op) {
  std::vector<model::Hunk> out;
  if (diff.find("@@") == std::string_view::npos) {
    if (op == model::op::Create) out.push_back({.NewStart = 1, .New = trimNewline(diff)});
    if (op == model::op::Delete) out.push_back({.OldStart = 1, .Old = trimNewline(diff)});
    return out;
  }
  // open is false until the first header, so file headers and any text before it are ignored. h,
  // olds and news collect the hunk being built.
  bool open = false;
  model::Hunk h;
  std::vector<std::string> olds, news;
  // Emits the hunk being built, if any, with its lines joined by newlines, and resets the buffers
  // for the next header.
  auto close = [&] {
    if (!open) return;
    h.Old = base::Join(olds, "\n");
    h.New = base::Join(news, "\n");
    out.push_back(std::move(h));
    h = {};
    olds.clear();
    news.clear();
  };
  for (const std::string& line : base::Split(diff, "\n")) {
    if (line.starts_with("@@")) {
      close();
      open = true;
      std::tie(h.OldStart, h.NewStart) = hunkStarts(line);
      continue;
    }
    if (!open || line.empty() || line.starts_with('\\') || line.starts_with("---") ||
        line.starts_with("+++"))
      continue;
    std::string rest = line.substr(1);
    if (line[0] == '-') {
      olds.push_back(std::move(rest));
    } else if (line[0] == '+') {
      news.push_back(std::move(rest));
    } else if (line[0] == ' ') {
      // A context line belongs to both sides, so it is copied into olds before it is moved into
      // news.
      olds.push_back(rest);
      news.push_back(std::move(rest));
    }
  }
  // The last hunk has no following header to close it.
  close();
  return out;
}

// Maps each change kind: add becomes create, and delete stays delete. An update with a move_path
// becomes a rename whose Path is the target and OldPath the source. Any other kind, including a
// missing one, becomes edit.
std::vector<model::FileEdit> edits(const item& it) {
  std::vector<model::FileEdit> out;
  for (const auto& c : it.Changes) {
    model::FileEdit e{.Path = c.Path};
    if (c.Kind.Type == "add") {
      e.Op = std::string(model::op::Create);
    } else if (c.Kind.Type == "delete") {
      e.Op = std::string(model::op::Delete);
    } else if (c.Kind.Type == "update" && !c.Kind.MovePath.empty()) {
      e.Op = std::string(model::op::Rename);
      e.OldPath = c.Path;
      e.Path = c.Kind.MovePath;
    } else {
      e.Op = std::string(model::op::Edit);
    }
    // Hunks are parsed with the chosen op, so a create or delete body without headers still
    // becomes one hunk.
    e.Hunks = hunks(c.Diff, e.Op);
    out.push_back(std::move(e));
  }
  return out;
}

// Text parts are joined by a blank line, localImage parts become pictures, and any other part type
// is dropped.
std::pair<std::string, std::vector<model::Attachment>> userText(const item& it) {
  std::vector<contentPart> parts;
  // Content that is not a list of parts yields no text and no pictures.
  if (json::Unmarshal(it.Content.text, parts)) return {};
  std::string text;
  bool any = false;
  std::vector<model::Attachment> pictures;
  for (const auto& p : parts) {
    if (p.Type == "text") {
      if (any) text += "\n\n";
      text += p.Text;
      any = true;
    } else if (p.Type == "localImage") {
      pictures.push_back(picture(p.Path));
    }
  }
  return {std::move(text), std::move(pictures)};
}

model::Event userEvent(const item& it, const std::string& turn, base::Time at) {
  // The entry id comes from userID, so a client id replaces the item's own id.
  auto e = newEntry(it.userID(), model::entry::User, turn, at);
  auto [text, pictures] = userText(it);
  e->Text = std::move(text);
  e->Images = int64_t(pictures.size());
  e->Pictures = std::move(pictures);
  return {.Kind = std::string(k::User), .Entry = std::move(e)};
}

std::shared_ptr<model::ToolCall> tool(const item& it, std::string_view folder) {
  auto t = std::make_shared<model::ToolCall>();
  t->ID = it.ID;
  // Each returned call starts running, and its final state comes only from the separate result
  // event.
  t->State = std::string(model::state::Running);
  const std::string& type = it.Type;
  if (type == "commandExecution") {
    t->Name = "shell";
    t->Kind = std::string(model::tool::Shell);
    // True when every command action has the wanted type. It is also true for no actions at all,
    // hence the emptiness check below.
    auto all = [&](std::string_view want) {
      for (const auto& a : it.CommandActions)
        if (a.Type != want) return false;
      return true;
    };
    // A read kind needs all actions to be reads, and a search kind needs all searches or all file
    // listings. A mix stays a shell call.
    if (!it.CommandActions.empty()) {
      if (all("read"))
        t->Kind = std::string(model::tool::Read);
      else if (all("search") || all("listFiles"))
        t->Kind = std::string(model::tool::Search);
    }
    std::string command = unwrapShell(it.Command);
    t->Summary = firstLine(command);
    t->Input = "$ " + command;
    // Args keep the command as received, wrapper included, while Summary and Input show it
    // unwrapped.
    t->Args.data = json::Marshal(commandArgs{it.Command, it.Cwd}).value_or("");
  } else if (type == "fileChange") {
    t->Name = "apply_patch";
    t->Edits = edits(it);
    // Only a single created file counts as a write. Several changes, even if all are creates,
    // count as an edit.
    t->Kind = t->Edits.size() == 1 && t->Edits[0].Op == model::op::Create
                  ? std::string(model::tool::Write)
                  : std::string(model::tool::Edit);
    std::vector<std::string> paths;
    // The summary lists each change's path as given, shortened relative to the folder.
    for (const auto& c : it.Changes) paths.push_back(shortPath(c.Path, folder));
    t->Summary = base::Join(paths, ", ");
    t->Args.data = json::Marshal(it.Changes).value_or("");
  } else if (type == "mcpToolCall" || type == "dynamicToolCall") {
    if (type == "mcpToolCall") {
      t->Name = "mcp__" + it.Server + "__" + it.Tool;
      t->Kind = std::string(model::tool::MCP);
    } else {
      // A dynamic tool keeps its bare tool name and gets no kind.
      t->Name = it.Tool;
    }
    // Arguments are kept raw in Args, summarised by argSummary and shown re-indented in Input.
    t->Summary = argSummary(it.Arguments.text);
    t->Input = pretty(it.Arguments.text);
    t->Args.data = it.Arguments.text;
  } else if (type == "webSearch") {
    t->Name = "web_search";
    t->Kind = std::string(model::tool::Search);
    t->Summary = it.Query;
  } else if (type == "imageView") {
    t->Name = "view_image";
    t->Kind = std::string(model::tool::Read);
    t->Summary = shortPath(it.Path, folder);
  } else if (type == "imageGeneration") {
    // Image generation carries only a name here, and result adds its saved picture.
    t->Name = "image_generation";
  } else if (type == "collabAgentToolCall") {
    t->Name = it.Tool;
    t->Kind = std::string(model::tool::Subagent);
    t->Summary = firstLine(it.Prompt);
    // The subagent's description repeats the summary, which is the first line of the prompt.
    t->Agent = std::make_shared<model::Subagent>(
        model::Subagent{.Type = "agent", .Description = t->Summary, .Status = "running"});
  } else {
    // Unknown item types produce no tool call, and events then emits nothing for them.
    return nullptr;
  }
  return t;
}

model::Event result(const item& it) {
  // The result starts as done. Status failed turns it into failed and declined into denied, and
  // the type checks below can only add failure.
  model::Event ev{.Kind = std::string(k::Result), .ID = it.ID};
  ev.State = std::string(model::state::Done);
  auto fail = [&] {
    ev.State = std::string(model::state::Failed);
    ev.Failed = true;
  };
  if (it.Status == "failed") fail();
  if (it.Status == "declined") ev.State = std::string(model::state::Denied);
  const std::string& type = it.Type;
  if (type == "commandExecution") {
    ev.Text = it.AggregatedOutput;
    ev.ExitCode = it.ExitCode;
    // A non-zero exit code fails only a call that is still done, so a declined command stays
    // denied.
    if (it.ExitCode && *it.ExitCode != 0 && ev.State == model::state::Done) fail();
  } else if (type == "fileChange") {
    // Edits are attached only to a change that is still done, so a failed or declined patch shows
    // none.
    if (ev.State == model::state::Done) ev.Edits = edits(it);
  } else if (type == "mcpToolCall" || type == "dynamicToolCall") {
    ev.Text = resultText(it.Result.text);
    // A present error replaces the result text and fails the call, whatever the status.
    if (present(it.Error)) {
      ev.Text = resultText(it.Error.text);
      fail();
    }
    // An explicit success of false fails the call, while a missing success field does not.
    if (it.Success && !*it.Success) fail();
  } else if (type == "imageView") {
    if (!it.Path.empty()) ev.Images.push_back(picture(it.Path));
  } else if (type == "imageGeneration") {
    if (!it.SavedPath.empty()) ev.Images.push_back(picture(it.SavedPath));
  }
  return ev;
}

std::vector<model::Event> events(const item& it, std::string_view folder, const std::string& turn) {
  const std::string& type = it.Type;
  // Plans, reasoning, user and agent messages and compaction notes are handled first, and every
  // other type is tried as a tool.
  if (type == "plan") {
    auto t = std::make_shared<model::ToolCall>();
    t->ID = it.ID;
    t->Name = "plan";
    t->Kind = std::string(model::tool::Plan);
    t->State = std::string(model::state::Done);
    t->Done = true;
    // The plan's whole text becomes a single step.
    t->Plan.push_back({.Text = it.Text});
    auto e = newEntry(it.ID, model::entry::Tool, turn, it.at());
    e->Tool = std::move(t);
    return {block(std::move(e))};
  }
  if (type == "reasoning") {
    auto e = newEntry(it.ID, model::entry::Thinking, turn, it.at());
    e->Text = base::Join(it.Summary, "\n\n");
    // An empty summary marks the thinking as redacted.
    e->Redacted = e->Text.empty();
    // The duration is set only when both times are known and ordered. For example, 1000 and 3500
    // give 2500 ms.
    if (it.StartedAtMs > 0 && it.StartedAtMs < it.CompletedAtMs)
      e->Took = std::chrono::milliseconds(it.CompletedAtMs - it.StartedAtMs);
    return {block(std::move(e))};
  }
  if (type == "userMessage") return {userEvent(it, turn, it.at())};
  if (type == "agentMessage") {
    // An empty agent message produces no event.
    if (it.Text.empty()) return {};
    auto e = newEntry(it.ID, model::entry::Assistant, turn, it.at());
    e->Text = it.Text;
    return {block(std::move(e))};
  }
  if (type == "contextCompaction")
    return {noteEvent(it.ID, "Earlier messages were compacted", model::note::Compacted, turn)};
  auto t = tool(it, folder);
  if (!t) return {};
  auto e = newEntry(it.ID, model::entry::Tool, turn, it.at());
  e->Tool = std::move(t);
  std::vector<model::Event> out{block(std::move(e))};
  // A finished tool item gives two events, the running call and then its result. An in-progress or
  // status-less item gives only the call.
  if (!it.Status.empty() && it.Status != "inProgress") out.push_back(result(it));
  return out;
}

std::vector<model::Event> historyEvents(std::string_view turns, std::string_view folder) {
  std::vector<storedTurn> list;
  // Input that is not a list of turns yields no events at all, while an undecodable item below is
  // skipped and the rest of its turn kept.
  if (json::Unmarshal(turns, list)) return {};
  std::vector<model::Event> out;
  for (const auto& t : list) {
    for (const auto& raw : t.Items) {
      item it;
      if (json::Unmarshal(raw.text, it)) continue;
      for (auto& ev : events(it, folder, t.ID)) out.push_back(std::move(ev));
    }
    // A turn still in progress gets no end event, only its items.
    if (t.Status == "inProgress") continue;
    auto end = std::make_shared<model::TurnEnd>();
    end->ID = t.ID;
    end->Outcome = std::string(model::outcome::Done);
    end->Took = std::chrono::milliseconds(t.DurationMs);
    model::Event ev{.Kind = std::string(k::Turn), .Turn = t.ID};
    // failed gives an error outcome with the stored message as the event text, and interrupted
    // gives its own outcome. Any other status counts as done.
    if (t.Status == "failed") {
      end->Outcome = std::string(model::outcome::Error);
      ev.Failed = true;
      if (t.Error) ev.Text = t.Error->Message;
    } else if (t.Status == "interrupted") {
      end->Outcome = std::string(model::outcome::Interrupted);
    }
    ev.TurnEnd = std::move(end);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace velna::codex

/*
 * Turns an agent's tool calls and tool results into display models. makeTool parses the call's
 * input once into an object; summary and shownInput render that object, and decorate fills in the
 * kind, the state, the plan and the sub-agent record. parser::result reads a result's content as a
 * JSON text or as a block list, then adds kept images, file edits from the line's structured
 * result, and a state. parser::subagent feeds a stored sub-agent transcript through a child parser
 * that shares a byte budget. parser::turnEnd closes a turn and resets the parser's per-turn
 * fields.
 */
#include "claude/tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"
#include "claude/mentions.h"
#include "claude/text.h"
#include "claude/transcript.h"
#include "sys/files.h"

namespace velna::claude {

namespace {

// A value read from a tool's input: the key's value when it is a JSON text, else empty.
const std::string& str(const json::Value& input, std::string_view key) {
  // A static empty string lets a miss be returned by reference like a hit. Non-object input, an
  // absent key and a non-text value such as {"command":5} all give it.
  static const std::string none;
  if (!input.is_object()) return none;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return none;
  return it->get_ref<const std::string&>();
}

// Only presence counts, whatever the value's type, so {"old_string":5} still takes the Edit branch
// of shownInput.
bool has(const json::Value& input, std::string_view key) {
  return input.is_object() && input.contains(key);
}

// Points into input and is null unless the key holds an array. It is valid only while input lives.
const json::Value* list(const json::Value& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it != input.end() && it->is_array() ? &*it : nullptr;
}

// The change of one text to another, line by line: "- " for the old lines, "+ " for the new.
std::string change(std::string_view from, std::string_view to) {
  // Each side is split even when empty, so an empty side still yields one line: "" to "x" gives "-
  // \n+ x\n".
  std::string out;
  for (const auto& piece : base::Split(from, "\n")) out += "- " + piece + "\n";
  for (const auto& piece : base::Split(to, "\n")) out += "+ " + piece + "\n";
  return out;
}

// Go writes the numbers of a decoded value as 64-bit floats.
void indented(std::string& out, const json::Value& v, int depth) {
  // Two blanks per level. A nested container starts on its key's line and closes at its parent's
  // indent.
  auto pad = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  json::Writer w(out);
  switch (v.type()) {
    case json::Value::value_t::object: {
      // Empty containers stay on one line as {} or [] instead of opening a block.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // Keys come out in the object's iteration order, which the tests expect to be sorted:
      // {"b":1,"a":…} prints a before b.
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        pad(depth + 1);
        json::Writer(out).String(key);
        out += ": ";
        indented(out, e, depth + 1);
      }
      out += "\n";
      pad(depth);
      out += "}";
      return;
    }
    case json::Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        pad(depth + 1);
        indented(out, e, depth + 1);
      }
      out += "\n";
      pad(depth);
      out += "]";
      return;
    }
    case json::Value::value_t::number_integer:
      // Integers pass through double, so 12345678901234567890 prints as 12345678901234567000 and
      // 1.0 prints as 1.
      w.Float(static_cast<double>(v.get<int64_t>()));
      return;
    case json::Value::value_t::number_unsigned:
      w.Float(static_cast<double>(v.get<uint64_t>()));
      return;
    case json::Value::value_t::number_float: w.Float(v.get<double>()); return;
    // Texts, booleans and null use the ordinary writer.
    default: json::WriteValue(w, v);
  }
}

// The sub-agent byte allowance that each parser chain copies once into its shared counter. Tests
// change it with SetSubagentBytesForTest.
int64_t subagentBytes = kSubagentBytes;

// Any text after the marker still counts, e.g. "… for tool use]".
bool interruptedResult(std::string_view text) {
  return text.starts_with("[Request interrupted by user");
}

// Go's time.Duration(ms) * time.Millisecond, which wraps rather than overflows.
base::Duration millis(int64_t ms) {
  // Multiplying as unsigned keeps overflow defined, since it wraps modulo 2^64 before the cast
  // back. For example, 1500 ms gives 1,500,000,000 ns.
  return base::Duration(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1000000u));
}

}  // namespace

void SetSubagentBytesForTest(int64_t bytes) { subagentBytes = bytes; }

std::optional<base::Duration> between(base::Time from, base::Time to) {
  int64_t d;
  // The difference of two nanosecond counts can overflow int64. In that case there is no duration,
  // and turnEnd keeps duration_ms.
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &d))
    return std::nullopt;
  return base::Duration(d);
}

json::Value inputObject(std::string_view raw) {
  // A failed parse or a non-object value, such as a text or an array, also gives an empty object,
  // so later lookups simply miss.
  try {
    auto v = json::ParseValue(raw);
    if (v && v->is_object()) return std::move(*v);
  } catch (const std::exception&) {
    // A number the library cannot hold: the input counts as empty.
  }
  return json::Value::object();
}

model::ToolCall makeTool(std::string_view id, std::string_view name, std::string_view raw,
                         const json::Value& input, std::string_view folder) {
  model::ToolCall call;
  call.ID = std::string(id);
  call.Name = std::string(name);
  // Both renderings read the parsed object. The raw bytes are also kept, so Args matches what
  // arrived, spacing included.
  call.Summary = summary(name, input, folder);
  call.Input = shownInput(name, input, raw);
  call.Args.data = std::string(raw);
  // decorate runs last; State is still empty here, so it becomes running.
  decorate(call, input);
  return call;
}

model::ToolCall parser::tool(std::string_view id, std::string_view name,
                             std::string_view rawInput) const {
  // The parser's cwd is the folder that summary paths are shortened against.
  return makeTool(id, name, rawInput, inputObject(rawInput), cwd);
}

model::ToolKind toolKind(std::string_view name) {
  using namespace model::tool;
  // A linear scan over a fixed table. Matching is case-sensitive, so "read" gets no kind.
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"Read", Read},          {"NotebookRead", Read},   {"LSP", Read},
      {"Glob", Search},        {"Grep", Search},         {"WebSearch", Search},
      {"ToolSearch", Search},  {"Bash", Shell},          {"BashOutput", Shell},
      {"KillShell", Shell},    {"Monitor", Shell},       {"Edit", Edit},
      {"MultiEdit", Edit},     {"NotebookEdit", Edit},   {"Write", Write},
      {"WebFetch", Fetch},     {"TodoWrite", Plan},      {"ExitPlanMode", Plan},
      {"EnterPlanMode", Plan}, {"AskUserQuestion", Ask}, {"Task", Subagent},
      {"Agent", Subagent},     {"Workflow", Subagent},
  };
  for (const auto& [n, kind] : kinds)
    if (n == name) return std::string(kind);
  // Any name with the prefix is MCP, even "mcp__" on its own. Every other unmatched name gets an
  // empty kind.
  if (name.starts_with("mcp__")) return std::string(MCP);
  return {};
}

void decorate(model::ToolCall& call, const json::Value& input) {
  call.Kind = toolKind(call.Name);
  // A state set earlier, such as done, is kept; only an empty one is filled.
  if (call.State.empty()) call.State = std::string(model::state::Running);
  if (call.Name == "TodoWrite") {
    if (const json::Value* todos = list(input, "todos")) {
      for (const auto& todo : *todos) {
        const std::string& content = str(todo, "content");
        if (content.empty()) continue;
        call.Plan.push_back({.Text = content, .Status = str(todo, "status")});
      }
    }
  }
  // Only these two names get a record, so Workflow has the subagent kind but no record. A non-text
  // type or description stays empty.
  if (call.Name == "Task" || call.Name == "Agent") {
    call.Agent = std::make_shared<const model::Subagent>(model::Subagent{
        .Type = str(input, "subagent_type"),
        .Description = str(input, "description"),
        .Status = "running",
    });
  }
}

std::string summary(std::string_view name, const json::Value& input, std::string_view folder) {
  if (name == "Glob") return str(input, "pattern");
  if (name == "Grep") {
    const std::string& path = str(input, "path");
    if (path.empty()) return str(input, "pattern");
    // Pattern foo with path /w/src under folder /w gives "foo in src".
    return str(input, "pattern") + " in " + shortPath(path, folder);
  }
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" ||
      name == "NotebookEdit") {
    const std::string& file = str(input, "file_path");
    // notebook_path is used only when file_path is missing, empty or not text.
    return shortPath(!file.empty() ? file : str(input, "notebook_path"), folder);
  }
  if (name == "Bash") {
    const std::string& description = str(input, "description");
    if (!description.empty()) return description;
    // Without a description, the command's first line is used, cut past 160 characters; exactly
    // 160 stays whole.
    return firstLine(str(input, "command"), 160);
  }
  if (name == "Task" || name == "Agent") return str(input, "description");
  if (name == "Skill") return str(input, "skill");
  if (name == "WebFetch") return str(input, "url");
  if (name == "TodoWrite") {
    if (const json::Value* todos = list(input, "todos")) return itoa(todos->size()) + " to-dos";
  }
  if (name == "WebSearch" || name == "ToolSearch") return str(input, "query");
  // Object keys are kept in byte order, so the first fitting one is the first in sorted order.
  if (input.is_object()) {
    // Only non-empty text values qualify. With {"b":"second","a":"","c":1,"B":"upper"} the result
    // is "upper", because "B" sorts before the lowercase keys. No match gives an empty summary.
    for (const auto& [key, value] : input.items()) {
      if (value.is_string() && !value.get_ref<const std::string&>().empty())
        return firstLine(value.get_ref<const std::string&>(), 120);
    }
  }
  return {};
}

std::string shownInput(std::string_view name, const json::Value& input, std::string_view raw) {
  // An empty or non-text command falls back to the pretty input.
  if (name == "Bash" && !str(input, "command").empty()) return "$ " + str(input, "command");
  // has decides, not str, so an Edit whose old_string is not text still shows a change made of
  // empty lines.
  if (name == "Edit" && has(input, "old_string"))
    return change(str(input, "old_string"), str(input, "new_string"));
  if (name == "Write" && has(input, "content")) return str(input, "content");
  if (name == "MultiEdit") {
    // An empty edits list falls through to the pretty input. An entry that is not an object
    // becomes an empty change. Each change already ends in a newline, so the join leaves a blank
    // line between changes.
    if (const json::Value* all = list(input, "edits"); all && !all->empty()) {
      std::vector<std::string> changes;
      for (const auto& e : *all)
        changes.push_back(change(str(e, "old_string"), str(e, "new_string")));
      return base::Join(changes, "\n");
    }
  }
  return pretty(raw);
}

std::string pretty(std::string_view raw) {
  try {
    auto v = json::ParseValue(raw);
    // Unparsable input such as "{broken", or a value the parser rejects like 1e999, comes back
    // unchanged here or through the catch below.
    if (!v) return std::string(raw);
    // A top-level JSON text is returned without its quotes.
    if (v->is_string()) return v->get<std::string>();
    std::string out;
    indented(out, *v, 0);
    return out;
  } catch (const std::exception&) {
    return std::string(raw);
  }
}

namespace {

// The texts of a block list ("[image]" for images) joined with newlines.
std::string textOf(std::vector<block>& blocks) {
  // Blocks of other types add no separator. Their texts are moved out, so the list is spent
  // afterwards.
  std::string text;
  bool first = true;
  for (block& b : blocks) {
    if (b.Type != "text" && b.Type != "image") continue;
    if (!first) text += '\n';
    if (b.Type == "image")
      text += "[image]";
    else if (first)
      text = std::move(b.Text);  // most results are one text: taken, not copied
    else
      text += b.Text;
    first = false;
  }
  return text;
}

std::vector<model::Attachment> imagesOf(const std::vector<block>& blocks) {
  std::vector<model::Attachment> images;
  for (const block& b : blocks) {
    // Only base64 images are kept on disk. URL images still show as [image] in the text but get no
    // attachment. Numbering counts only kept images, so a failed keep leaves no gap.
    if (b.Type != "image" || b.Source.Type != "base64") continue;
    std::string path = keepImage(b.Source.MediaType, b.Source.Data);
    if (path.empty()) continue;
    images.push_back({.Path = std::move(path), .Name = "Image " + itoa(images.size() + 1)});
  }
  return images;
}

bool blocksOf(std::string_view content, std::vector<block>& blocks) {
  // Only content starting with '[' is tried as a block list, and decodeLax's result decides.
  return !content.empty() && content.front() == '[' && decodeLax(content, blocks);
}

}  // namespace

std::string resultText(std::string_view content) {
  std::string text;
  // A truthy Unmarshal result means it failed, as in edits below, and the text is then empty.
  // Content that is neither a text nor a list, such as {"a":1}, also gives empty text.
  if (!content.empty() && content.front() == '"') {
    if (json::Unmarshal(content, text)) return {};
    return text;
  }
  std::vector<block> blocks;
  return blocksOf(content, blocks) ? textOf(blocks) : std::string();
}

std::vector<model::Attachment> resultImages(std::string_view content) {
  std::vector<block> blocks;
  return blocksOf(content, blocks) ? imagesOf(blocks) : std::vector<model::Attachment>();
}

std::vector<model::FileEdit> edits(const toolResult& r) {
  // A result with no file path describes no file change.
  if (r.FilePath.empty()) return {};
  model::FileEdit edit;
  edit.Path = r.FilePath;
  edit.Op = std::string(r.Type == "create" ? model::op::Create : model::op::Edit);
  for (const patchHunk& p : r.StructuredPatch) {
    std::vector<std::string> oldLines, newLines;
    for (const std::string& l : p.Lines) {
      if (l.empty() || l[0] == '\\') continue;
      std::string rest = l.substr(1);
      if (l[0] == '+') {
        newLines.push_back(std::move(rest));
      } else if (l[0] == '-') {
        oldLines.push_back(std::move(rest));
      } else {
        oldLines.push_back(rest);
        newLines.push_back(std::move(rest));
      }
    }
    // The lines " a","-b","+c","+d" give old "a\nb" and new "a\nc\nd".
    edit.Hunks.push_back({.OldStart = p.OldStart,
                          .NewStart = p.NewStart,
                          .Old = base::Join(oldLines, "\n"),
                          .New = base::Join(newLines, "\n")});
  }
  if (edit.Op == model::op::Create && edit.Hunks.empty() && !r.Content.text.empty() &&
      r.Content.text.front() == '"') {
    std::string content;
    if (!json::Unmarshal(r.Content.text, content)) {
      if (content.ends_with('\n')) content.pop_back();
      edit.Hunks.push_back({.NewStart = 1, .New = std::move(content)});
    }
  }
  // A create is reported even without hunks; an edit without hunks is dropped.
  if (edit.Hunks.empty() && edit.Op == model::op::Edit) return {};
  return {std::move(edit)};
}

void parser::result(const line& l, const std::string& parent, bool lone, const block& b,
                    drafts& out) {
  draft d;
  model::Event& ev = d.ev;
  ev.Kind = std::string(model::kind::Result);
  ev.ID = b.ToolUseID;
  ev.Parent = parent;
  // The content is decoded once for its text and its images.
  if (std::vector<block> blocks; blocksOf(b.Content.text, blocks)) {
    ev.Images = imagesOf(blocks);
    ev.Text = textOf(blocks);
  } else {
    ev.Text = resultText(b.Content.text);
  }
  ev.Failed = b.IsError;
  // A reads entry for this tool id gives the images their From, and it is erased so it applies to
  // one result only.
  if (auto it = reads.find(b.ToolUseID); it != reads.end()) {
    for (auto& image : ev.Images) image.From = it->second;
    reads.erase(it);
  }
  std::optional<toolResult> structured;
  // The line's structured result belongs to its result only when that result is alone in the line.
  // When both field spellings are present, the snake-case one wins here.
  if (lone) {
    const rawView& raw = !l.ToolUseResult.empty() ? l.ToolUseResult : l.ToolUseResultCamel;
    toolResult r;
    if (raw.text.starts_with('{') && decodeLax(raw.text, r)) structured = std::move(r);
  }
  // An error result carries no edits, even if the structured result describes one.
  if (!b.IsError && structured) ev.Edits = edits(*structured);
  // The order is denied, then interrupted (by text or by the structured flag), then failed, then
  // done. A denied tool that is flagged as an error still reads as denied.
  if (denied.contains(b.ToolUseID)) {
    ev.State = std::string(model::state::Denied);
  } else if (interruptedResult(ev.Text) || (structured && structured->Interrupted)) {
    ev.State = std::string(model::state::Interrupted);
  } else if (b.IsError) {
    ev.State = std::string(model::state::Failed);
  } else {
    ev.State = std::string(model::state::Done);
  }
  out.push_back(std::move(d));
}

void parser::subagent(const line& l, const std::string& id, drafts& out) {
  // Sub-agent transcripts are for stored transcripts only, and nesting stops at depth 4.
  if (live || sessionDir.empty() || depth >= 4) return;
  // Unlike result, this checks the camel-case field first.
  const rawView& raw = !l.ToolUseResultCamel.empty() ? l.ToolUseResultCamel : l.ToolUseResult;
  toolResult r;
  if (!raw.text.starts_with('{') || !decodeLax(raw.text, r)) return;
  // The id names a file: nothing that could leave the folder.
  if (r.AgentID.empty() || r.AgentID.find_first_of("/\\.") != std::string::npos) return;
  // An agent already being read higher up the chain would only repeat itself.
  if (std::find(agents.begin(), agents.end(), r.AgentID) != agents.end()) return;
  // The budget is made lazily from subagentBytes and shared by pointer with every child parser.
  // Nested and successive sub-agents of one parser therefore draw on one allowance.
  if (!subagentLeft) subagentLeft = std::make_shared<int64_t>(subagentBytes);
  // Once the budget is spent, no later sub-agent is read, though the Task result itself still
  // appears.
  if (*subagentLeft <= 0) return;
  auto file = sys::OpenRead(sys::Join({sessionDir, "subagents", "agent-" + r.AgentID + ".jsonl"}));
  if (!file) return;
  auto size = sys::FileSize(file->get(), "");
  if (!size) return;
  // Past what is left to read, a cut last line fails to decode and is passed over.
  int64_t end = std::min(*size, *subagentLeft);
  *subagentLeft -= end;

  // The child gets the same folder, depth plus one, the chain of agent ids including this one, and
  // the shared budget. under is the tool id that, in the tests, the child's events name as their
  // parent.
  parser sub = newParser(cwd);
  sub.sessionDir = sessionDir;
  sub.under = id;
  sub.depth = depth + 1;
  sub.agents = agents;
  sub.agents.push_back(r.AgentID);
  sub.subagentLeft = subagentLeft;
  // 4 MiB; a line of that size or more is skipped without decoding.
  constexpr size_t maxLine = 4 << 20;
  bool collected = false;
  readLines(file->get(), 0, end, [&](std::string_view text) {
    if (text.size() >= maxLine) return;
    auto decoded = decodeLine(text);
    // Lines that fail to decode are skipped, including a last line cut by the budget.
    if (!decoded) return;
    for (auto& ev : sub.feed(*decoded)) {
      // The opening prompt is what the tool call already shows.
      if (!collected && ev.Kind == model::kind::User && ev.Entry) continue;
      // Only a user entry that comes before any other event is dropped; later prompts are kept.
      collected = true;
      out.push_back({.ev = std::move(ev), .entry = nullptr});
    }
  });
}

void parser::turnEnd(const line& l, drafts& out) {
  draft d;
  model::Event& ev = d.ev;
  ev.Kind = std::string(model::kind::Turn);
  ev.Turn = turn;
  ev.Cost = l.TotalCostUSD;
  auto end = std::make_shared<model::TurnEnd>();
  end->ID = turn;
  end->Outcome = std::string(model::outcome::Done);
  // duration_ms is the fallback. A forward gap from turnAt to this line's time replaces it:
  // 00:00:00 to 00:00:02 gives 2 s despite duration_ms 500. A backward gap keeps duration_ms.
  end->Took = millis(l.DurationMs);
  if (!base::IsZero(turnAt) && !base::IsZero(at) && at > turnAt) {
    if (auto took = between(turnAt, at)) end->Took = *took;
  }
  // The total cost is cumulative, so a turn costs the growth: a total of 0.5 after 0.2 gives 0.3.
  // A zero or lower total leaves the turn's cost unset and the running total unchanged.
  if (l.TotalCostUSD > 0 && l.TotalCostUSD >= cost) {
    end->Cost = l.TotalCostUSD - cost;
    cost = l.TotalCostUSD;
  }
  if (l.Usage) {
    auto u = std::make_shared<model::Usage>();
    u->In = l.Usage->InputTokens;
    u->Out = l.Usage->OutputTokens;
    u->CacheRead = l.Usage->CacheReadInputTokens;
    u->CacheWrite = l.Usage->CacheCreationInputTokens;
    u->Context = context;
    // Window is the largest context window among the models; a model that gives none counts as
    // zero.
    for (const auto& [name, m] : l.ModelUsage) u->Window = std::max(u->Window, m.ContextWindow);
    end->Usage = std::move(u);
  }
  // The turn failed if it is flagged as an error or has any subtype other than success. No subtype
  // and no flag count as done.
  bool failed = l.IsError || (!l.Subtype.empty() && l.Subtype != "success");
  if (failed) {
    // Claude Code ends a turn interrupted while it streamed with "aborted_streaming".
    bool stopped = interrupted ||
                   (l.Subtype == "error_during_execution" &&
                    (l.TerminalReason == "interrupted" || l.TerminalReason == "aborted_streaming"));
    // An interrupt recorded earlier wins over whatever reason the line gives, even api_error.
    if (stopped) {
      end->Outcome = std::string(model::outcome::Interrupted);
    } else {
      end->Outcome = std::string(model::outcome::Error);
      ev.Failed = true;
      ev.Text = l.Result;
      // The text falls back from result, to the joined errors, to a generic message naming the
      // subtype.
      if (ev.Text.empty()) ev.Text = base::Join(l.Errors, "\n");
      if (ev.Text.empty()) ev.Text = "The turn ended with an error (" + l.Subtype + ").";
      end->Retryable = l.TerminalReason == "api_error" || l.Subtype == "error_max_turns";
    }
  }
  ev.TurnEnd = std::move(end);
  out.push_back(std::move(d));
  // The per-turn fields reset after every turn end, whatever the outcome. cost stays, because it
  // is the running total.
  turn.clear();
  working = false;
  interrupted = false;
  turnAt = {};
}

}  // namespace velna::claude

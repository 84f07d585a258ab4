/*
 * Turns decoded transcript lines into model events and keeps per-session state across calls. feed
 * sets the line's time, and feedLine dispatches on the line's type to handlers that append drafts.
 * feed then stamps the user, block and note entries with the current turn and time, and remembers
 * the latest top-level user entry. Streaming state links the calls: message ids per parent,
 * per-message block counters, stream block keys mapped to tool ids, thinking start times and token
 * counts, and the sent and started commands that status and lifecycle lines resolve. decodeLax
 * decodes strictly first, then leniently, keeping members of the wrong type at their zero value.
 */
#include "claude/parser.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/mentions.h"
#include "claude/text.h"
#include "claude/tools.h"
#include "sys/files.h"

namespace velna::claude {

namespace {

namespace k = model::kind;

// Declared ahead because laxField and laxRead call each other.
template <class T>
bool laxRead(std::string_view raw, T& v);

// The member of a record that a key names: an exact match, else one without regard to case.
template <class T>
bool laxField(T& v, std::string_view key, std::string_view raw, bool fold) {
  // Applies one to each field of the record's field list; the || fold stops at the first field
  // that takes the key. Inlined fields are searched inside their own record.
  return std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) -> bool {
          auto& m = v.*(f.member);
          if (f.inlined) {
            if constexpr (json::detail::Record<std::decay_t<decltype(m)>>)
              return laxField(m, key, raw, fold);
            return false;
          }
          // With fold set, keys compare without regard to ASCII case, so the key "Message" matches
          // the field "message".
          if (fold ? !base::EqualFoldASCII(f.key, key) : f.key != key) return false;
          // The result is ignored: a matching key counts as taken even when its value has the
          // wrong type, and the member then keeps its prior value.
          laxRead(raw, m);
          return true;
        };
        return (one(f) || ...);
      },
      T::JsonFields());
}

// Reads one valid JSON value into v, leaving every value of the wrong type inside it as it was,
// however deep it sits. False when the value itself is of the wrong type.
template <class T>
bool laxRead(std::string_view raw, T& v) {
  namespace d = json::detail;
  json::Reader r(raw);
  if constexpr (d::IsOptional<T>::value) {
    if (r.TryNull()) return v.reset(), true;
    // Reads into a copy of the current value, or a default one, and assigns it only on success, so
    // a wrong type leaves the optional as it was.
    typename T::value_type one = v ? *v : typename T::value_type{};
    if (!laxRead(raw, one)) return false;
    v = std::move(one);
    return true;
  } else if constexpr (d::IsVector<T>::value || d::IsMap<T>::value ||
                       (d::Record<T> && !d::Custom<T>)) {
    // Null empties a vector but leaves a map or record as it was.
    if (r.TryNull()) {
      if constexpr (d::IsVector<T>::value) v.clear();
      return true;
    }
    if (r.Peek() != (d::IsVector<T>::value ? '[' : '{')) return false;
    base::Error err;
    if constexpr (d::IsVector<T>::value) {
      // Each element takes one slot even when it fails, so the length is kept: [1,"x",3] read into
      // a vector of int gives {1,0,3}.
      v.clear();
      err = r.Array([&]() -> base::Error {
        auto elem = r.Skip();
        if (!elem) return elem.error();
        laxRead(*elem, v.emplace_back());  // an element of the wrong type stays zero
        return {};
      });
    } else {
      err = r.Object([&](std::string key) -> base::Error {
        auto member = r.Skip();
        if (!member) return member.error();
        if constexpr (d::IsMap<T>::value) {
          laxRead(*member, v[std::move(key)]);
        } else if (!laxField(v, key, *member, false)) {
          laxField(v, key, *member, true);
        }
        return {};
      });
    }
    // The Array and Object readers fail only on malformed text, and decodeLax passes only valid
    // JSON.
    return !err;
  } else {
    if constexpr (!std::is_same_v<T, json::Raw> && !std::is_same_v<T, json::Value> &&
                  !d::Custom<T>) {
      // Raw, Value and custom types are handed null to decode themselves.
      if (r.TryNull()) return true;  // null leaves a plain value as it was
    }
    // Decoding into a fresh value keeps a failed Unmarshal from half-changing v.
    T one{};
    if (json::Unmarshal(raw, one)) return false;
    v = std::move(one);
    return true;
  }
}

// Gives the first character that is not whitespace, or 0 for empty or blank text; it tells a
// string from an array or object without decoding.
char firstChar(std::string_view raw) {
  for (char c : raw)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  return 0;
}

// Go's a + b on int64: wraps instead of overflowing.
int64_t wrapAdd(int64_t a, int64_t b) {
  // Unsigned addition wraps modulo 2^64, so INT64_MAX plus 1 gives INT64_MIN instead of undefined
  // overflow.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t contextOf(const usage& u) {
  return wrapAdd(
      wrapAdd(wrapAdd(u.InputTokens, u.CacheReadInputTokens), u.CacheCreationInputTokens),
      u.OutputTokens);
}

// "[Image #n]" markers, with one blank after them, taken out of a prompt that came with images.
std::string withoutImageMarkers(std::string_view text) {
  constexpr std::string_view open = "[Image #";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // "see [Image #2] here" becomes "see here". A marker without digits or without its closing
    // bracket stays in the text.
    if (text.substr(i).starts_with(open)) {
      size_t j = i + open.size(), digits = j;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > digits && j < text.size() && text[j] == ']') {
        ++j;
        if (j < text.size() && text[j] == ' ') ++j;
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The reason of an "api_retry" line's "error" object.
struct retryInner {
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("message", &retryInner::Message));
  }
};
struct retryError {
  retryInner Error;
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("error", &retryError::Error),
                        json::Field("message", &retryError::Message));
  }
};

// A string error is the reason itself. For an object, the nested error.message wins over the
// top-level message. Any other shape, or a failed decode, gives an empty reason.
std::string retryReason(const rawView& raw) {
  char c = firstChar(raw.text);
  if (c == '"') {
    std::string s;
    if (json::Unmarshal(raw.text, s)) return {};
    return s;
  }
  if (c == '{') {
    retryError e;
    if (!decodeLax(raw.text, e)) return {};
    return !e.Error.Message.empty() ? e.Error.Message : e.Message;
  }
  return {};
}

}  // namespace

template <class T>
bool decodeLax(std::string_view text, T& out) {
  // A strict decode is kept when it succeeds. Otherwise the output is reset, and a lenient read is
  // tried only on valid JSON. If both fail, the output is left zeroed and false is returned.
  if (!json::Unmarshal(text, out)) return true;
  out = T{};
  if (json::Valid(text) && laxRead(text, out)) return true;
  out = T{};
  return false;
}

// The template is defined only in this file, so each type used elsewhere is instantiated here.
template bool decodeLax(std::string_view, line&);
template bool decodeLax(std::string_view, message&);
template bool decodeLax(std::string_view, block&);
template bool decodeLax(std::string_view, streamEvent&);
template bool decodeLax(std::string_view, toolResult&);
template bool decodeLax(std::string_view, attachmentContent&);
template bool decodeLax(std::string_view, std::vector<block>&);

std::optional<line> decodeLine(std::string_view text) {
  line l;
  if (!decodeLax(text, l)) return std::nullopt;
  return l;
}

parser newParser(std::string folder) {
  parser p;
  p.cwd = std::move(folder);
  return p;
}

// Empty or absolute paths, or any path when no folder is known, are returned unchanged.
std::string parser::abs(std::string_view path) const {
  if (path.empty() || sys::IsAbs(path) || cwd.empty()) return std::string(path);
  return sys::Join({cwd, path});
}

// The entry waits in the draft, not in the event, so feed can stamp its turn and time before
// attaching it.
parser::draft parser::entryEvent(std::string_view kind, std::shared_ptr<model::Entry> entry,
                                 const std::string& parent) {
  draft d;
  d.ev.Kind = std::string(kind);
  d.ev.Parent = parent;
  d.entry = std::move(entry);
  return d;
}

// The note's entry and its event share the id and the text.
parser::draft parser::note(const std::string& id, std::string text, std::string_view noteKind,
                           const std::string& parent) {
  auto e = std::make_shared<model::Entry>();
  e->ID = id;
  e->Kind = std::string(model::entry::Note);
  e->Text = text;
  e->Note = std::string(noteKind);
  draft d = entryEvent(k::Note, std::move(e), parent);
  d.ev.ID = id;
  d.ev.Text = std::move(text);
  return d;
}

std::vector<model::Event> parser::feed(const line& l) {
  // A timestamp that fails to parse leaves the time zero; only a live parser falls back to the
  // clock, and only when no timestamp is given.
  at = {};
  if (!l.Timestamp.empty()) {
    if (auto t = base::ParseRFC3339(l.Timestamp)) at = *t;
  } else if (live) {
    at = base::Now();
  }

  drafts out;
  feedLine(l, out);

  std::vector<model::Event> events;
  events.reserve(out.size());
  for (auto& d : out) {
    // Only user, block and note events are stamped, and stamping only fills a blank turn or a zero
    // time.
    bool stamped = d.ev.Kind == k::User || d.ev.Kind == k::Block || d.ev.Kind == k::Note;
    if (d.entry) {
      if (stamped) {
        if (d.entry->Turn.empty()) d.entry->Turn = turn;
        if (base::IsZero(d.entry->At)) d.entry->At = at;
      }
      d.ev.Entry = std::move(d.entry);
    } else if (stamped && d.ev.Entry &&
               ((d.ev.Entry->Turn.empty() && !turn.empty()) ||
                (base::IsZero(d.ev.Entry->At) && !base::IsZero(at)))) {
      // Entries of a sub-agent's parser are already shared: stamp a copy.
      auto e = std::make_shared<model::Entry>(*d.ev.Entry);
      if (e->Turn.empty()) e->Turn = turn;
      if (base::IsZero(e->At)) e->At = at;
      d.ev.Entry = std::move(e);
    }
    // Remembers the latest top-level user entry, which attachment later copies to add pictures.
    if (d.ev.Kind == k::User && d.ev.Entry && d.ev.Parent.empty()) said = d.ev.Entry;
    events.push_back(std::move(d.ev));
  }
  return events;
}

void parser::feedLine(const line& l, drafts& out) {
  // A sub-agent's line reaches only a parser set under a sub-agent; a top-level parser drops it.
  if (l.IsSidechain && under.empty()) return;
  const std::string& parent = !under.empty() ? under : l.ParentToolUseID;
  // The folder is updated before dispatch, so relative paths on this same line resolve against it.
  if (!l.Cwd.empty()) cwd = l.Cwd;

  const std::string& type = l.Type;
  // A sub-agent's own title, start and end are not the conversation's: they would rename the
  // thread or end its turn.
  if (!under.empty() && (type == "result" || type == "ai-title" || type == "custom-title" ||
                         (type == "system" && l.Subtype == "init")))
    return;
  if (type == "user") {
    user(l, parent, out);
  } else if (type == "assistant") {
    assistant(l, parent, out);
  } else if (type == "stream_event") {
    stream(l, parent, out);
  } else if (type == "result") {
    turnEnd(l, out);
  } else if (type == "system") {
    if (l.Subtype == "init") {
      draft d;
      d.ev.Kind = std::string(k::Started);
      d.ev.Model = l.Model;
      d.ev.Mode = l.PermissionMode;
      out.push_back(std::move(d));
    } else if (l.Subtype == "compact_boundary") {
      out.push_back(
          note(l.UUID, "Earlier messages were compacted", model::note::Compacted, parent));
    } else {
      system(l, parent, out);
    }
  } else if (type == "ai-title") {
    // Once a custom title is set, AI titles are ignored.
    if (titled || l.AiTitle.empty()) return;
    draft d;
    d.ev.Kind = std::string(k::Title);
    d.ev.Text = l.AiTitle;
    out.push_back(std::move(d));
  } else if (type == "custom-title") {
    if (l.CustomTitle.empty()) return;
    titled = true;
    draft d;
    d.ev.Kind = std::string(k::Title);
    d.ev.Text = l.CustomTitle;
    out.push_back(std::move(d));
  } else if (type == "attachment") {
    // A queued command typed by a person reads as a prompt without images.
    if (l.Attachment && l.Attachment->Type == "queued_command" && l.Attachment->HumanTurn &&
        !l.Attachment->Prompt.empty()) {
      prompt(l.Attachment->Prompt, 0, l.UUID, parent, out);
    } else {
      attachment(l, parent, out);
    }
  } else if (type == "command_lifecycle") {
    commandLifecycle(l, out);
  }
}

void parser::user(const line& l, const std::string& parent, drafts& out) {
  message m;
  if (!decodeLax(l.Message.text, m)) return;
  // A compact summary becomes a note, and its content is never read.
  if (l.IsCompactSummary) {
    out.push_back(note(l.UUID, "Earlier messages were compacted", model::note::Compacted, parent));
    return;
  }
  bool synthetic = l.IsMeta || l.IsSynthetic;
  // String content is a plain prompt; meta or synthetic lines give nothing.
  if (firstChar(m.Content.text) == '"') {
    std::string text;
    if (json::Unmarshal(m.Content.text, text)) return;
    if (!synthetic) prompt(text, 0, l.UUID, parent, out);
    return;
  }
  std::vector<block> blocks;
  if (firstChar(m.Content.text) != '[' || !decodeLax(m.Content.text, blocks)) return;

  // Only when exactly one tool result is present is the sub-agent looked up, and the result told
  // it is alone.
  bool lone = std::count_if(blocks.begin(), blocks.end(),
                            [](const block& b) { return b.Type == "tool_result"; }) == 1;
  std::vector<std::string> texts;
  std::vector<model::Attachment> pictures;
  int images = 0;
  for (const block& b : blocks) {
    if (b.Type == "image") {
      ++images;
      // Images of other sources still count, so names follow position: if the first image is not
      // base64, the second is named "Image 2".
      if (b.Source.Type != "base64") continue;
      if (auto path = keepImage(b.Source.MediaType, b.Source.Data); !path.empty())
        pictures.push_back({.Path = path, .Name = "Image " + itoa(images)});
    } else if (b.Type == "tool_result") {
      if (lone) subagent(l, b.ToolUseID, out);
      result(l, parent, lone, b, out);
    } else if (b.Type == "text") {
      texts.push_back(b.Text);
    }
  }
  if (synthetic || (texts.empty() && images == 0)) return;
  size_t before = out.size();
  prompt(base::Join(texts, "\n\n"), images, l.UUID, parent, out);
  // Pictures are attached only when the prompt produced exactly one user event, not a note or
  // nothing.
  if (out.size() == before + 1 && out.back().ev.Kind == k::User && !pictures.empty())
    out.back().entry->Pictures = std::move(pictures);
}

void parser::prompt(std::string_view raw, int images, const std::string& id,
                    const std::string& parent, drafts& out) {
  std::string text(base::TrimSpace(raw));
  // Markers are removed only when images came with the prompt.
  if (images > 0) text = std::string(base::TrimSpace(withoutImageMarkers(text)));
  // This check must come before the general prefix below: an interruption for tool use gives
  // nothing at all, not a "Stopped" note.
  if (text.starts_with("[Request interrupted by user for tool use")) return;
  if (text.starts_with("[Request interrupted")) {
    out.push_back(note(id, "Stopped", model::note::Interrupted, parent));
    // Only a top-level interruption marks the conversation interrupted.
    if (parent.empty()) interrupted = true;
    return;
  }
  if (text.starts_with("<")) {
    if (auto name = tag("command-name", text); !name.empty()) {
      if (auto args = tag("command-args", text); !args.empty()) name += " " + args;
      out.push_back(note(id, std::move(name), model::note::Command, parent));
      return;
    }
    // Text starting with "<" that is no command is unwrapped; when unwrapping gives nothing, the
    // prompt is dropped.
    auto unwrapped = unwrapPasted(text);
    if (!unwrapped) return;
    text = std::move(*unwrapped);
  }
  if (text.empty() && images == 0) return;
  // When replaying, a top-level prompt starts a turn named by its id; live turns come from status
  // lines instead.
  if (!live && parent.empty()) turn = id;
  auto e = std::make_shared<model::Entry>();
  e->ID = id;
  e->Kind = std::string(model::entry::User);
  e->Text = std::move(text);
  e->Images = images;
  out.push_back(entryEvent(k::User, std::move(e), parent));
}

void parser::assistant(const line& l, const std::string& parent, drafts& out) {
  message m;
  if (!decodeLax(l.Message.text, m)) return;
  std::vector<block> content;
  if (!decodeLax(m.Content.text, content)) return;
  bool synthetic = m.Model == "<synthetic>";
  // Only top-level usage updates the context size.
  if (m.Usage && parent.empty()) context = contextOf(*m.Usage);
  const std::string& id = !m.ID.empty() ? m.ID : l.UUID;

  for (const block& b : content) {
    // The counter lasts across lines, so blocks of one message split over two lines get the keys
    // m:0 and m:1. Skipped empty texts still use up a number.
    int n = blocks[id]++;
    std::string key = id + ":" + itoa(n);
    if (b.Type == "text") {
      if (b.Text.empty() || (synthetic && b.Text == "No response requested.")) continue;
      auto e = std::make_shared<model::Entry>();
      e->ID = std::move(key);
      e->Kind = std::string(model::entry::Assistant);
      e->Text = b.Text;
      out.push_back(entryEvent(k::Block, std::move(e), parent));
    } else if (b.Type == "thinking") {
      auto e = std::make_shared<model::Entry>();
      e->Kind = std::string(model::entry::Thinking);
      e->Text = b.Thinking;
      // Thinking without text is shown as redacted.
      e->Redacted = b.Thinking.empty();
      // The token estimate is per parent and used once.
      if (auto it = thinkTokens.find(parent); it != thinkTokens.end()) {
        e->Tokens = it->second;
        thinkTokens.erase(it);
      }
      // The start time was recorded under the same key by content_block_start; a duration needs
      // both times.
      if (auto it = thinkAt.find(key); it != thinkAt.end() && !base::IsZero(at)) {
        // A live start comes from our clock and the end from the agent's: never below zero.
        if (auto took = between(it->second, at)) {
          e->Took = std::max(*took, base::Duration::zero());
          thinkAt.erase(it);
        }
      }
      e->ID = std::move(key);
      out.push_back(entryEvent(k::Block, std::move(e), parent));
    } else if (b.Type == "tool_use") {
      json::Value input = inputObject(b.Input.text);
      // A Read of an image file is remembered under the tool id, with its path made absolute.
      if (b.Name == "Read") {
        auto it = input.find("file_path");
        if (it != input.end() && it->is_string() && IsImage(it->get_ref<const std::string&>()))
          reads[b.ID] = abs(it->get_ref<const std::string&>());
      }
      auto e = std::make_shared<model::Entry>();
      e->ID = b.ID;
      e->Kind = std::string(model::entry::Tool);
      e->Tool =
          std::make_shared<const model::ToolCall>(makeTool(b.ID, b.Name, b.Input.text, input, cwd));
      out.push_back(entryEvent(k::Block, std::move(e), parent));
    }
  }
}

void parser::stream(const line& l, const std::string& parent, drafts& out) {
  streamEvent ev;
  if (!decodeLax(l.Event.text, ev)) return;
  if (ev.Type == "message_start") {
    // Later block keys are this message id, a colon and the block index.
    streaming[parent] = ev.Message.ID;
  } else if (ev.Type == "message_delta") {
    if (ev.Usage && parent.empty()) context = contextOf(*ev.Usage);
  } else if (ev.Type == "content_block_start") {
    auto it = streaming.find(parent);
    // A block of no known message gives nothing.
    if (it == streaming.end() || it->second.empty()) return;
    std::string key = it->second + ":" + itoa(ev.Index);
    const block& b = ev.ContentBlock;
    auto e = std::make_shared<model::Entry>();
    e->Streaming = true;
    if (b.Type == "text") {
      e->ID = std::move(key);
      e->Kind = std::string(model::entry::Assistant);
      e->Text = b.Text;
    } else if (b.Type == "thinking") {
      if (!base::IsZero(at)) thinkAt[key] = at;
      e->ID = std::move(key);
      e->Kind = std::string(model::entry::Thinking);
    } else if (b.Type == "tool_use") {
      // A delta carries only an index, so this maps the block key to the tool id its argument
      // deltas belong to.
      toolKeys[key] = b.ID;
      model::ToolCall call;
      call.ID = b.ID;
      call.Name = b.Name;
      // The input arrives later in pieces, so the call is decorated with an empty object.
      decorate(call, json::Value::object());
      e->ID = b.ID;
      e->Kind = std::string(model::entry::Tool);
      e->Tool = std::make_shared<const model::ToolCall>(std::move(call));
    } else {
      return;
    }
    out.push_back(entryEvent(k::Block, std::move(e), parent));
  } else if (ev.Type == "content_block_delta") {
    auto it = streaming.find(parent);
    // Without a message_start, the key has an empty id: index 2 gives ":2".
    std::string key = (it != streaming.end() ? it->second : std::string()) + ":" + itoa(ev.Index);
    const streamDelta& d = ev.Delta;
    draft out1;
    out1.ev.Kind = std::string(k::Delta);
    out1.ev.Parent = parent;
    if (d.Type == "text_delta") {
      out1.ev.ID = std::move(key);
      out1.ev.Text = d.Text;
    } else if (d.Type == "thinking_delta") {
      if (d.Thinking.empty()) return;
      out1.ev.ID = std::move(key);
      out1.ev.Text = d.Thinking;
    } else if (d.Type == "input_json_delta") {
      auto tk = toolKeys.find(key);
      if (tk == toolKeys.end() || tk->second.empty() || d.PartialJSON.empty()) return;
      out1.ev.ID = tk->second;
      out1.ev.Field = "args";
      out1.ev.Text = d.PartialJSON;
    } else {
      return;
    }
    out.push_back(std::move(out1));
  }
}

void parser::system(const line& l, const std::string& parent, drafts& out) {
  if (l.Subtype == "api_retry") {
    std::string text = "Retrying";
    // Attempt 2 of 5 with the reason "overloaded" gives "Retrying (attempt 2 of 5): overloaded".
    if (l.Attempt > 0) {
      text += " (attempt " + itoa(l.Attempt);
      if (l.MaxRetries > 0) text += " of " + itoa(l.MaxRetries);
      text += ")";
    }
    if (auto reason = retryReason(l.Error); !reason.empty()) text += ": " + reason;
    out.push_back(note("retry-" + l.UUID, std::move(text), model::note::Retry, parent));
  } else if (l.Subtype == "thinking_tokens") {
    thinkTokens[parent] = l.EstimatedTokens;
  } else if (l.Subtype == "status") {
    // Only a live, top-level parser that is not yet working starts a turn; a second status line
    // while working gives nothing.
    if (!live || working || !parent.empty()) return;
    working = true;
    interrupted = false;
    if (base::IsZero(turnAt)) turnAt = at;
    draft start;
    start.ev.Kind = std::string(k::Turn);
    start.ev.Working = true;
    if (!l.UserMessageUUIDs.empty()) {
      // The turn is named by the first user message. Sent entries that have another turn are sent
      // again with this turn and no longer waiting, and every listed entry leaves sent.
      turn = l.UserMessageUUIDs.front();
      start.ev.Turn = turn;
      out.push_back(std::move(start));
      for (const auto& id : l.UserMessageUUIDs) {
        auto it = sent.find(id);
        if (it == sent.end()) continue;
        if (it->second.Turn != turn) {
          auto e = std::make_shared<model::Entry>(it->second);
          e->Turn = turn;
          e->Waiting = false;
          out.push_back(entryEvent(k::User, std::move(e), ""));
        }
        sent.erase(it);
      }
    } else {
      // With no user message, the agent woke by itself: the turn is named after the line and comes
      // with a note.
      turn = "woke-" + l.UUID;
      start.ev.Turn = turn;
      out.push_back(std::move(start));
      out.push_back(
          note(turn, "Carried on by itself: a background task finished", model::note::Woke, ""));
    }
  }
}

void parser::attachment(const line& l, const std::string& parent, drafts& out) {
  if (!l.Attachment) return;
  const lineAttachment& a = *l.Attachment;
  // Only a top-level file attachment after a prompt is considered, and below only when it is an
  // image that the prompt mentions (paths compared once made absolute) and not already pictured.
  if (a.Type != "file" || a.Filename.empty() || !said || !parent.empty()) return;
  attachmentContent content;
  if (!decodeLax(a.Content.text, content) || content.Type != "image") return;
  std::string path = abs(a.Filename);
  auto mentioned = Message(said->Text).second;
  if (std::none_of(mentioned.begin(), mentioned.end(),
                   [&](const std::string& m) { return abs(m) == path; }))
    return;
  for (const auto& p : said->Pictures)
    if (p.From == path) return;
  std::string kept = keepImage(content.File.Type, content.File.Base64);
  if (kept.empty()) return;
  // Copying leaves the entry shared by earlier events unchanged; the event gets its own copy, so
  // later pictures added to said do not alter it.
  auto shown = std::make_shared<model::Entry>(*said);
  shown->Pictures.push_back({.Path = kept, .Name = sys::Base(path), .From = path});
  said = shown;
  out.push_back(entryEvent(k::User, std::make_shared<model::Entry>(*shown), ""));
}

void parser::commandLifecycle(const line& l, drafts& out) {
  if (l.State == "started") {
    started.insert(l.CommandUUID);
    auto it = sent.find(l.CommandUUID);
    // The entry is sent again without Waiting, but it stays in sent unless a turn is working, so a
    // later status line can give it its turn.
    if (it == sent.end() || !it->second.Waiting) return;
    it->second.Waiting = false;
    auto e = std::make_shared<model::Entry>(it->second);
    if (working) sent.erase(it);
    out.push_back(entryEvent(k::User, std::move(e), ""));
  } else if (l.State == "cancelled") {
    // A cancelled command gives a note only when it never started.
    if (l.CommandUUID.empty() || started.contains(l.CommandUUID)) return;
    out.push_back(
        note("cancel-" + l.CommandUUID, "Stopped before it started", model::note::Cancelled, ""));
  }
}

}  // namespace velna::claude

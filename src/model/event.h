// The event and transcript model: every agent session is translated into a stream of Event
// records. Records are plain values; the entry, ask, resolution and turn end of an event are
// shared by its copies and never changed once made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/json.h"

namespace velna::model {

// Kind types are texts with closed sets of values.
using EventKind = std::string;
using EntryKind = std::string;
using ToolKind = std::string;
using ToolState = std::string;
using EditOp = std::string;
using Mode = std::string;

namespace kind {
// Texts of Event::Kind, held as std::string_view constants so they compare straight against the
// std::string fields. Several texts recur across these sets (user, note, ask, plan, edit, done,
// denied, interrupted), so a value only means something against the field it came from.
inline constexpr std::string_view User = "user", Note = "note", Block = "block", Delta = "delta",
                                  Result = "result", Turn = "turn", Ask = "ask",
                                  AskGone = "ask_gone", Title = "title", Started = "started",
                                  Commands = "commands", Exited = "exited";
}  // namespace kind

namespace entry {
// Texts of Entry::Kind; entry::User and kind::User are both "user", one naming an entry and the
// other an event.
inline constexpr std::string_view User = "user", Assistant = "assistant", Thinking = "thinking",
                                  Tool = "tool", Note = "note";
}  // namespace entry

namespace tool {
// Texts of ToolCall::Kind; Name is free text such as "Bash" in the golden test, so the two need
// not match.
inline constexpr std::string_view Read = "read", Search = "search", Shell = "shell", Edit = "edit",
                                  Write = "write", Fetch = "fetch", Plan = "plan", Ask = "ask",
                                  MCP = "mcp", Subagent = "subagent";
}  // namespace tool

namespace state {
// Texts of ToolCall::State and Event::State.
inline constexpr std::string_view Running = "running", Done = "done", Failed = "failed",
                                  Denied = "denied", Interrupted = "interrupted";
}  // namespace state

namespace op {
inline constexpr std::string_view Create = "create", Edit = "edit", Delete = "delete",
                                  Rename = "rename";
}  // namespace op

namespace mode {
// Texts of Event::Mode; two are camel case, and string comparison is exact, so case must match.
inline constexpr std::string_view Default = "default", AcceptEdits = "acceptEdits", Plan = "plan",
                                  BypassPermissions = "bypassPermissions";
}  // namespace mode

// The note kinds of note entries.
namespace note {
// Texts of Entry::Note, whose JSON key is note_kind rather than note.
inline constexpr std::string_view Queued = "queued", Retry = "retry", Woke = "woke",
                                  Compacted = "compacted", Cancelled = "cancelled",
                                  Command = "command", Interrupted = "interrupted", Model = "model",
                                  Resumed = "resumed";
}  // namespace note

namespace how {
inline constexpr std::string_view Allowed = "allowed", Always = "always", Denied = "denied",
                                  Answered = "answered", Withdrawn = "withdrawn";
}  // namespace how

namespace outcome {
// Texts of TurnEnd::Outcome.
inline constexpr std::string_view Done = "done", Error = "error", Interrupted = "interrupted";
}  // namespace outcome

// Path is always written; Name and From appear only when non-empty, so an attachment with just a
// path marshals to a single key.
struct Attachment {
  std::string Path, Name, From;
  static constexpr auto JsonFields() {
    using T = Attachment;
    return json::Fields(json::Field("path", &T::Path),
                        json::Field("name", &T::Name, json::OmitEmpty),
                        json::Field("from", &T::From, json::OmitEmpty));
  }
};

// Every field is omitted when zero or empty, so a hunk starting at 0 writes no start key, and
// reading it back leaves the missing start at its default 0.
struct Hunk {
  // 64-bit, so the test reads back an old_start that needs more than 32 bits.
  int64_t OldStart = 0, NewStart = 0;
  std::string Old, New;
  static constexpr auto JsonFields() {
    using T = Hunk;
    return json::Fields(json::Field("old_start", &T::OldStart, json::OmitEmpty),
                        json::Field("new_start", &T::NewStart, json::OmitEmpty),
                        json::Field("old", &T::Old, json::OmitEmpty),
                        json::Field("new", &T::New, json::OmitEmpty));
  }
};

// Only Path is always written; OldPath, Op and an empty Hunks vector are left out.
struct FileEdit {
  std::string Path, OldPath;
  EditOp Op;
  std::vector<Hunk> Hunks;
  static constexpr auto JsonFields() {
    using T = FileEdit;
    return json::Fields(json::Field("path", &T::Path),
                        json::Field("old_path", &T::OldPath, json::OmitEmpty),
                        json::Field("op", &T::Op, json::OmitEmpty),
                        json::Field("hunks", &T::Hunks, json::OmitEmpty));
  }
};

// Text is always written, Status only when non-empty.
struct PlanItem {
  std::string Text, Status;
  static constexpr auto JsonFields() {
    using T = PlanItem;
    return json::Fields(json::Field("text", &T::Text),
                        json::Field("status", &T::Status, json::OmitEmpty));
  }
};

// All three fields are optional in JSON, so an empty Subagent writes no keys at all.
struct Subagent {
  std::string Type, Description, Status;
  static constexpr auto JsonFields() {
    using T = Subagent;
    return json::Fields(json::Field("type", &T::Type, json::OmitEmpty),
                        json::Field("description", &T::Description, json::OmitEmpty),
                        json::Field("status", &T::Status, json::OmitEmpty));
  }
};

// Name is written even when empty; the rest only when set.
struct Command {
  std::string Name, Description, Hint;
  static constexpr auto JsonFields() {
    using T = Command;
    return json::Fields(json::Field("name", &T::Name),
                        json::Field("description", &T::Description, json::OmitEmpty),
                        json::Field("hint", &T::Hint, json::OmitEmpty));
  }
};

// Question and Options are always written, Options as null while unset, as the golden test shows;
// Header appears only when non-empty and Multi only when true.
struct Question {
  std::string Header, Question;
  json::Nilable<std::vector<std::string>> Options;  // null when there is none
  bool Multi = false;
  static constexpr auto JsonFields() {
    using T = struct Question;
    return json::Fields(json::Field("header", &T::Header, json::OmitEmpty),
                        json::Field("question", &T::Question), json::Field("options", &T::Options),
                        json::Field("multi", &T::Multi, json::OmitEmpty));
  }
};

// ID, Tool and Title are always written; ToolID, Detail, Input, Suggestions, Questions and Plan
// only when non-empty. Line reads only Title and Detail.
struct Ask {
  std::string ID, ToolID, Tool, Title, Detail, Input, Suggestions;
  std::vector<Question> Questions;
  std::string Plan;

  // The one-line text of the ask: the title, and the trimmed detail when it adds to it.
  std::string Line() const;

  static constexpr auto JsonFields() {
    using T = Ask;
    return json::Fields(json::Field("id", &T::ID),
                        json::Field("tool_id", &T::ToolID, json::OmitEmpty),
                        json::Field("tool", &T::Tool), json::Field("title", &T::Title),
                        json::Field("detail", &T::Detail, json::OmitEmpty),
                        json::Field("input", &T::Input, json::OmitEmpty),
                        json::Field("suggestions", &T::Suggestions, json::OmitEmpty),
                        json::Field("questions", &T::Questions, json::OmitEmpty),
                        json::Field("plan", &T::Plan, json::OmitEmpty));
  }
};

// How is always written. Answers is a std::map, so it keeps one answer per key, sorted by key, and
// is left out when empty.
struct Resolution {
  std::string How, Note;
  std::map<std::string, std::string> Answers;
  std::string By;
  static constexpr auto JsonFields() {
    using T = Resolution;
    return json::Fields(json::Field("how", &T::How), json::Field("note", &T::Note, json::OmitEmpty),
                        json::Field("answers", &T::Answers, json::OmitEmpty),
                        json::Field("by", &T::By, json::OmitEmpty));
  }
};

// Token counts of a turn; written under the field names themselves, all always.
struct Usage {
  int64_t In = 0, Out = 0, CacheRead = 0, CacheWrite = 0, Context = 0, Window = 0;
  static constexpr auto JsonFields() {
    using T = Usage;
    return json::Fields(json::Field("In", &T::In), json::Field("Out", &T::Out),
                        json::Field("CacheRead", &T::CacheRead),
                        json::Field("CacheWrite", &T::CacheWrite),
                        json::Field("Context", &T::Context), json::Field("Window", &T::Window));
  }
};

// Every field is left out when empty, zero, false or null, so a default TurnEnd writes no keys.
struct TurnEnd {
  std::string ID, Outcome;
  base::Duration Took{};
  double Cost = 0;
  // The struct keyword names the type because the member Usage hides it within this struct.
  std::shared_ptr<const struct Usage> Usage;
  bool Retryable = false;
  static constexpr auto JsonFields() {
    using T = TurnEnd;
    return json::Fields(json::Field("id", &T::ID, json::OmitEmpty),
                        json::Field("outcome", &T::Outcome, json::OmitEmpty),
                        json::Field("took", &T::Took, json::OmitEmpty),
                        json::Field("cost", &T::Cost, json::OmitEmpty),
                        json::Field("usage", &T::Usage, json::OmitEmpty),
                        json::Field("retryable", &T::Retryable, json::OmitEmpty));
  }
};

// Declared ahead because ToolCall::Sub holds entries while Entry::Tool points back at a ToolCall.
struct Entry;

struct ToolCall {
  std::string ID, Name, Summary, Input, Result;
  bool Failed = false, Done = false;
  // Entries nested under this call; with Entry::Tool this makes a tree of shared, read-only nodes.
  std::vector<std::shared_ptr<const Entry>> Sub;
  // Raw argument bytes; the golden test shows them written as an encoded JSON string rather than
  // embedded JSON, and read back to the same bytes.
  json::Bytes Args;
  ToolKind Kind;
  ToolState State;
  std::vector<FileEdit> Edits;
  std::vector<Attachment> Images;
  std::vector<PlanItem> Plan;
  // An optional rather than a plain integer, so a set 0 is written as exit_code 0 and only an
  // unset code is left out.
  std::optional<int64_t> ExitCode;
  std::shared_ptr<const Subagent> Agent;
  // Only declared here; defined below once Entry is complete.
  static constexpr auto JsonFields();
};

// ID and Kind are always written; At is dropped only when it holds the zero time, and every other
// field when empty, false, 0 or null. A time with fractional seconds round-trips, as the test
// shows with a quarter second.
struct Entry {
  std::string ID;
  EntryKind Kind;
  std::string Text;
  std::shared_ptr<const ToolCall> Tool;
  bool Streaming = false;
  // A count written as an integer, whereas Pictures here and Images on ToolCall and Event are
  // attachment lists; the test reads back a count above 32 bits.
  int64_t Images = 0;
  std::vector<Attachment> Pictures;
  base::Time At{};
  bool Waiting = false;
  std::string Origin;
  bool Redacted = false;
  // Written as integer nanoseconds: the golden test's 1500 ms appears as 1500000000.
  base::Duration Took{};
  int64_t Tokens = 0;
  std::string Turn;
  std::string Note;
  // The struct keyword names the types, because the members Ask and Resolution hide them inside
  // this struct.
  std::shared_ptr<const struct Ask> Ask;
  std::shared_ptr<const struct Resolution> Resolution;
  static constexpr auto JsonFields() {
    using T = Entry;
    return json::Fields(json::Field("id", &T::ID), json::Field("kind", &T::Kind),
                        json::Field("text", &T::Text, json::OmitEmpty),
                        json::Field("tool", &T::Tool, json::OmitEmpty),
                        json::Field("streaming", &T::Streaming, json::OmitEmpty),
                        json::Field("images", &T::Images, json::OmitEmpty),
                        json::Field("pictures", &T::Pictures, json::OmitEmpty),
                        json::Field("at", &T::At, json::OmitZero),
                        json::Field("waiting", &T::Waiting, json::OmitEmpty),
                        json::Field("origin", &T::Origin, json::OmitEmpty),
                        json::Field("redacted", &T::Redacted, json::OmitEmpty),
                        json::Field("took", &T::Took, json::OmitEmpty),
                        json::Field("tokens", &T::Tokens, json::OmitEmpty),
                        json::Field("turn", &T::Turn, json::OmitEmpty),
                        json::Field("note_kind", &T::Note, json::OmitEmpty),
                        json::Field("ask", &T::Ask, json::OmitEmpty),
                        json::Field("resolution", &T::Resolution, json::OmitEmpty));
  }
};

// Out of line so the deduced field list is formed after Entry is complete, since Sub's entries and
// their Tool pointers lead back here; id and name are always written.
constexpr auto ToolCall::JsonFields() {
  using T = ToolCall;
  return json::Fields(json::Field("id", &T::ID), json::Field("name", &T::Name),
                      json::Field("summary", &T::Summary, json::OmitEmpty),
                      json::Field("input", &T::Input, json::OmitEmpty),
                      json::Field("result", &T::Result, json::OmitEmpty),
                      json::Field("failed", &T::Failed, json::OmitEmpty),
                      json::Field("done", &T::Done, json::OmitEmpty),
                      json::Field("sub", &T::Sub, json::OmitEmpty),
                      json::Field("args", &T::Args, json::OmitEmpty),
                      json::Field("kind", &T::Kind, json::OmitEmpty),
                      json::Field("state", &T::State, json::OmitEmpty),
                      json::Field("edits", &T::Edits, json::OmitEmpty),
                      json::Field("images", &T::Images, json::OmitEmpty),
                      json::Field("plan", &T::Plan, json::OmitEmpty),
                      json::Field("exit_code", &T::ExitCode, json::OmitEmpty),
                      json::Field("agent", &T::Agent, json::OmitEmpty));
}

// Only Kind is always written, so Event{.Kind = "user"} marshals to {"kind":"user"}; every other
// field goes out only when non-empty, true, non-zero or set.
struct Event {
  EventKind Kind;
  std::string ID, Text, Parent;
  std::shared_ptr<const struct Entry> Entry;
  std::shared_ptr<const struct Ask> Ask;
  bool Failed = false, Working = false;
  std::string Model;
  // Qualified because a member named Mode would otherwise change what the unqualified name Mode
  // means within the struct.
  model::Mode Mode;
  std::vector<Command> Commands;
  double Cost = 0;
  std::vector<Attachment> Images;
  std::vector<FileEdit> Edits;
  // Same rule as ToolCall::ExitCode: a set 0 is written. Decoding takes values above 32 bits, and
  // a non-integer such as 1.5 fails with a type error that leaves the previous value in place.
  std::optional<int64_t> ExitCode;
  std::string Field;
  ToolState State;
  std::shared_ptr<const struct Resolution> Resolution;
  std::string Session, Turn;
  std::shared_ptr<const struct TurnEnd> TurnEnd;
  static constexpr auto JsonFields() {
    using T = Event;
    return json::Fields(json::Field("kind", &T::Kind), json::Field("id", &T::ID, json::OmitEmpty),
                        json::Field("text", &T::Text, json::OmitEmpty),
                        json::Field("parent", &T::Parent, json::OmitEmpty),
                        json::Field("entry", &T::Entry, json::OmitEmpty),
                        json::Field("ask", &T::Ask, json::OmitEmpty),
                        json::Field("failed", &T::Failed, json::OmitEmpty),
                        json::Field("working", &T::Working, json::OmitEmpty),
                        json::Field("model", &T::Model, json::OmitEmpty),
                        json::Field("mode", &T::Mode, json::OmitEmpty),
                        json::Field("commands", &T::Commands, json::OmitEmpty),
                        json::Field("cost", &T::Cost, json::OmitEmpty),
                        json::Field("images", &T::Images, json::OmitEmpty),
                        json::Field("edits", &T::Edits, json::OmitEmpty),
                        json::Field("exit_code", &T::ExitCode, json::OmitEmpty),
                        json::Field("field", &T::Field, json::OmitEmpty),
                        json::Field("state", &T::State, json::OmitEmpty),
                        json::Field("resolution", &T::Resolution, json::OmitEmpty),
                        json::Field("session", &T::Session, json::OmitEmpty),
                        json::Field("turn", &T::Turn, json::OmitEmpty),
                        json::Field("turn_end", &T::TurnEnd, json::OmitEmpty));
  }
};

}  // namespace velna::model

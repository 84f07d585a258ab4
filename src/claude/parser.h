// Claude Code writes the same JSON lines on its standard output (stream-JSON mode) and in its
// transcript files; the parser turns both into events. A live parser belongs to a session's
// codec; a transcript parser is made for each page or tail of a transcript and for each
// sub-agent transcript. The two differ only by `live`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/json.h"
#include "model/event.h"

namespace velna::claude {

// JSON text of any shape as it stands in the line being decoded: a view, valid while that text
// is. A line is decoded and handled while its bytes are at hand, so nothing of it is copied.
struct rawView {
  std::string_view text;
  bool empty() const { return text.empty(); }
  bool JsonEmpty() const { return text.empty(); }
  base::Error JsonRead(json::Reader& r) {
    auto value = r.Skip();
    if (!value) return value.error();
    text = *value;
    return {};
  }
  void JsonWrite(json::Writer& w) const {
    if (text.empty())
      w.Null();
    else
      w.RawText(text);
  }
};

// Token counts as Claude Code reports them.
struct usage {
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadInputTokens = 0, CacheCreationInputTokens = 0;
  static constexpr auto JsonFields() {
    using T = usage;
    return json::Fields(json::Field("input_tokens", &T::InputTokens),
                        json::Field("output_tokens", &T::OutputTokens),
                        json::Field("cache_read_input_tokens", &T::CacheReadInputTokens),
                        json::Field("cache_creation_input_tokens", &T::CacheCreationInputTokens));
  }
};

struct modelUsage {
  int64_t ContextWindow = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("contextWindow", &modelUsage::ContextWindow));
  }
};

struct attachmentFile {
  std::string Base64, Type;
  static constexpr auto JsonFields() {
    using T = attachmentFile;
    return json::Fields(json::Field("base64", &T::Base64), json::Field("type", &T::Type));
  }
};

struct attachmentContent {
  std::string Type;
  attachmentFile File;
  static constexpr auto JsonFields() {
    using T = attachmentContent;
    return json::Fields(json::Field("type", &T::Type), json::Field("file", &T::File));
  }
};

// The "attachment" of an "attachment" line. Attachments of other types carry other contents,
// so the content is decoded only where it is used.
struct lineAttachment {
  std::string Type, Prompt;
  bool HumanTurn = false;
  std::string Filename;
  rawView Content;  // an attachmentContent for a file
  static constexpr auto JsonFields() {
    using T = lineAttachment;
    return json::Fields(json::Field("type", &T::Type), json::Field("prompt", &T::Prompt),
                        json::Field("humanTurn", &T::HumanTurn),
                        json::Field("filename", &T::Filename), json::Field("content", &T::Content));
  }
};

// One line as read; every key may be missing.
struct line {
  std::string Type, Subtype, UUID, ParentToolUseID;
  bool IsSidechain = false, IsMeta = false, IsSynthetic = false, IsCompactSummary = false;
  std::string Cwd;
  rawView Message, Event;
  std::string AiTitle, CustomTitle;
  std::optional<lineAttachment> Attachment;
  std::string Model, PermissionMode;
  bool IsError = false;
  std::string Result;
  double TotalCostUSD = 0;
  std::vector<std::string> Errors;
  int64_t DurationMs = 0;
  std::string TerminalReason;
  std::optional<usage> Usage;
  std::map<std::string, modelUsage> ModelUsage;
  std::string Timestamp;
  rawView ToolUseResult;       // "tool_use_result"
  rawView ToolUseResultCamel;  // "toolUseResult"
  std::vector<std::string> UserMessageUUIDs;
  int64_t EstimatedTokens = 0;
  int64_t Attempt = 0, MaxRetries = 0;
  rawView Error;
  std::string CommandUUID, State;

  static constexpr auto JsonFields() {
    using T = line;
    return json::Fields(
        json::Field("type", &T::Type), json::Field("subtype", &T::Subtype),
        json::Field("uuid", &T::UUID), json::Field("parent_tool_use_id", &T::ParentToolUseID),
        json::Field("isSidechain", &T::IsSidechain), json::Field("isMeta", &T::IsMeta),
        json::Field("isSynthetic", &T::IsSynthetic),
        json::Field("isCompactSummary", &T::IsCompactSummary), json::Field("cwd", &T::Cwd),
        json::Field("message", &T::Message), json::Field("event", &T::Event),
        json::Field("aiTitle", &T::AiTitle), json::Field("customTitle", &T::CustomTitle),
        json::Field("attachment", &T::Attachment), json::Field("model", &T::Model),
        json::Field("permissionMode", &T::PermissionMode), json::Field("is_error", &T::IsError),
        json::Field("result", &T::Result), json::Field("total_cost_usd", &T::TotalCostUSD),
        json::Field("errors", &T::Errors), json::Field("duration_ms", &T::DurationMs),
        json::Field("terminal_reason", &T::TerminalReason), json::Field("usage", &T::Usage),
        json::Field("modelUsage", &T::ModelUsage), json::Field("timestamp", &T::Timestamp),
        json::Field("tool_use_result", &T::ToolUseResult),
        json::Field("toolUseResult", &T::ToolUseResultCamel),
        json::Field("user_message_uuids", &T::UserMessageUUIDs),
        json::Field("estimated_tokens", &T::EstimatedTokens), json::Field("attempt", &T::Attempt),
        json::Field("max_retries", &T::MaxRetries), json::Field("error", &T::Error),
        json::Field("command_uuid", &T::CommandUUID), json::Field("state", &T::State));
  }
};

// The "message" of a user or assistant line.
struct message {
  std::string ID, Model;
  rawView Content;  // a text, or a list of blocks
  std::optional<usage> Usage;
  static constexpr auto JsonFields() {
    using T = message;
    return json::Fields(json::Field("id", &T::ID), json::Field("model", &T::Model),
                        json::Field("content", &T::Content), json::Field("usage", &T::Usage));
  }
};

struct imageSource {
  std::string Type, MediaType, Data;
  static constexpr auto JsonFields() {
    using T = imageSource;
    return json::Fields(json::Field("type", &T::Type), json::Field("media_type", &T::MediaType),
                        json::Field("data", &T::Data));
  }
};

// One content block of a message.
struct block {
  std::string Type, Text, Thinking, ID, Name;
  rawView Input;
  std::string ToolUseID;
  rawView Content;  // a tool's result: a text or a list of blocks
  bool IsError = false;
  imageSource Source;
  static constexpr auto JsonFields() {
    using T = block;
    return json::Fields(json::Field("type", &T::Type), json::Field("text", &T::Text),
                        json::Field("thinking", &T::Thinking), json::Field("id", &T::ID),
                        json::Field("name", &T::Name), json::Field("input", &T::Input),
                        json::Field("tool_use_id", &T::ToolUseID),
                        json::Field("content", &T::Content), json::Field("is_error", &T::IsError),
                        json::Field("source", &T::Source));
  }
};

struct streamDelta {
  std::string Type, Text, Thinking, PartialJSON;
  static constexpr auto JsonFields() {
    using T = streamDelta;
    return json::Fields(json::Field("type", &T::Type), json::Field("text", &T::Text),
                        json::Field("thinking", &T::Thinking),
                        json::Field("partial_json", &T::PartialJSON));
  }
};

// The "event" of a "stream_event" line.
struct streamEvent {
  std::string Type;
  int64_t Index = 0;
  message Message;
  block ContentBlock;
  streamDelta Delta;
  std::optional<usage> Usage;
  static constexpr auto JsonFields() {
    using T = streamEvent;
    return json::Fields(json::Field("type", &T::Type), json::Field("index", &T::Index),
                        json::Field("message", &T::Message),
                        json::Field("content_block", &T::ContentBlock),
                        json::Field("delta", &T::Delta), json::Field("usage", &T::Usage));
  }
};

struct patchHunk {
  int64_t OldStart = 0, NewStart = 0;
  std::vector<std::string> Lines;
  static constexpr auto JsonFields() {
    using T = patchHunk;
    return json::Fields(json::Field("oldStart", &T::OldStart),
                        json::Field("newStart", &T::NewStart), json::Field("lines", &T::Lines));
  }
};

// The structured result Claude Code adds to a user line that carries a tool result.
struct toolResult {
  std::string FilePath, Type;
  rawView Content;  // any value; a text for a created file
  std::vector<patchHunk> StructuredPatch;
  bool Interrupted = false;
  std::string AgentID;
  static constexpr auto JsonFields() {
    using T = toolResult;
    return json::Fields(
        json::Field("filePath", &T::FilePath), json::Field("type", &T::Type),
        json::Field("content", &T::Content), json::Field("structuredPatch", &T::StructuredPatch),
        json::Field("interrupted", &T::Interrupted), json::Field("agentId", &T::AgentID));
  }
};

// Decodes one line. A value of the wrong JSON type counts as missing; only a text that is not a
// JSON object gives none. The line's raw values are views into the text.
std::optional<line> decodeLine(std::string_view text);

// Decodes a record (line, message, block, streamEvent, toolResult, attachmentContent) or a list
// of blocks the same way: a value of the wrong JSON type counts as missing at any depth (a list
// element of the wrong type stays zero). False when the text is no JSON object (or list) at all.
template <class T>
bool decodeLax(std::string_view text, T& out);

// What one page (or one read of a tail) may read of sub-agent transcripts, all levels together,
// so that transcripts naming each other can't multiply the work.
inline constexpr int64_t kSubagentBytes = 64 << 20;

// The parser keeps just enough state to give events their ids and turns. Its fields are shared
// with the session's codec, which opens turns and queues messages; it has no lock of its own and
// is used by one caller at a time.
struct parser {
  std::string cwd;  // for making paths absolute and shortening them
  bool live = false;
  std::map<std::string, int> blocks;             // message id: content blocks seen
  std::map<std::string, std::string> streaming;  // parent: message last started in a stream
  std::map<std::string, std::string> toolKeys;   // streamed block key: tool-use id
  std::map<std::string, base::Time> thinkAt;     // streamed block key: when reasoning began
  std::map<std::string, int64_t> thinkTokens;    // parent: tokens announced for next reasoning
  bool titled = false;
  std::string turn;
  bool working = false;
  base::Time turnAt{};
  bool interrupted = false;
  double cost = 0;      // the last total cost the agent reported
  int64_t context = 0;  // tokens in the context after the latest top-level message
  std::set<std::string> denied;
  base::Time at{};  // the time of the line being handled
  std::set<std::string> started;
  std::map<std::string, model::Entry> sent;  // messages sent during a turn, not yet taken up
  std::string sessionDir;  // transcript parsers: the transcript's path without ".jsonl"
  std::string under;       // sub-agent parsers: the tool-use id the sub-agent runs under
  int depth = 0;
  std::vector<std::string> agents;        // sub-agent parsers: the agent ids read down to this one
  std::shared_ptr<int64_t> subagentLeft;  // bytes sub-agent transcripts may still read; shared
  std::map<std::string, std::string> reads;  // tool-use id: image file read with "Read"
  std::shared_ptr<const model::Entry> said;  // the last top-level user entry shown

  // The events of one decoded line, in order; never fails.
  std::vector<model::Event> feed(const line& l);
  // The events feed gives for a line that is a streamed delta of the usual shape, appended to
  // out, read from the line's text in one pass. False, with nothing changed, for any other line,
  // and for a delta line with a key given twice or in another case, or a value of another kind
  // than the usual: those are for decodeLine and feed.
  bool feedDelta(std::string_view line, std::vector<model::Event>& out);

  // The path made absolute against cwd (unchanged when empty, absolute, or cwd is empty).
  std::string abs(std::string_view path) const;
  // A tool call with its summary, readable input, argument bytes and decoration.
  model::ToolCall tool(std::string_view id, std::string_view name, std::string_view rawInput) const;

 private:
  // An event being made; its entry stays open for the turn and time stamps until feed ends.
  struct draft {
    model::Event ev;
    std::shared_ptr<model::Entry> entry;
  };
  using drafts = std::vector<draft>;
  static draft entryEvent(std::string_view kind, std::shared_ptr<model::Entry> entry,
                          const std::string& parent);
  static draft note(const std::string& id, std::string text, std::string_view noteKind,
                    const std::string& parent);

  void feedLine(const line& l, drafts& out);
  void user(const line& l, const std::string& parent, drafts& out);
  void prompt(std::string_view text, int images, const std::string& id, const std::string& parent,
              drafts& out);
  void assistant(const line& l, const std::string& parent, drafts& out);
  void stream(const line& l, const std::string& parent, drafts& out);
  void system(const line& l, const std::string& parent, drafts& out);
  void attachment(const line& l, const std::string& parent, drafts& out);
  void commandLifecycle(const line& l, drafts& out);
  void result(const line& l, const std::string& parent, bool lone, const block& b, drafts& out);
  void subagent(const line& l, const std::string& id, drafts& out);
  void turnEnd(const line& l, drafts& out);
};

// A parser with that working folder, every map empty and every other field zero; the codec's
// parser then sets `live`.
parser newParser(std::string folder);

}  // namespace velna::claude

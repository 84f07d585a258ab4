// Tool calls dressed for display (family, one-line summary, readable input, plan, sub-agent
// record) and tool results turned into file edits, texts and kept images.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "claude/parser.h"
#include "json/json.h"
#include "model/event.h"

namespace velna::claude {

// The time from one instant to another, or none when it does not fit a duration.
std::optional<base::Duration> between(base::Time from, base::Time to);

// The tool's input decoded as a JSON object; an empty object when it is not one.
json::Value inputObject(std::string_view raw);

// A tool call: summary against the folder, readable input, a copy of the raw input, decorated.
model::ToolCall makeTool(std::string_view id, std::string_view name, std::string_view raw,
                         const json::Value& input, std::string_view folder);

model::ToolKind toolKind(std::string_view name);
// Sets the call's kind, its state when empty ("running"), its plan and its sub-agent record.
void decorate(model::ToolCall& call, const json::Value& input);
std::string summary(std::string_view name, const json::Value& input, std::string_view folder);
std::string shownInput(std::string_view name, const json::Value& input, std::string_view raw);
// JSON for reading: a text as itself, anything else indented by two blanks with sorted keys;
// text that is no JSON comes back unchanged.
std::string pretty(std::string_view raw);

// A tool result's text: a JSON text itself, or the texts of a block list ("[image]" for images)
// joined with newlines.
std::string resultText(std::string_view content);
// The base64 images of a result's block list, kept on disk and named "Image N".
std::vector<model::Attachment> resultImages(std::string_view content);
// Sets what a parser may read of sub-agent transcripts (kSubagentBytes); only for tests.
void SetSubagentBytesForTest(int64_t bytes);

// The file change a structured result describes, if any.
std::vector<model::FileEdit> edits(const toolResult& r);

}  // namespace velna::claude

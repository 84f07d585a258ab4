// `velna agent fake`: a scripted agent that speaks Claude Code's stream-JSON protocol on its
// input and output, so that a whole thread runs without Claude Code. Prompts: "ask" asks to run
// a command, "tools" lists the MCP tools, "call <tool> [json]" calls one, "sleep <n>" waits
// (an interrupt ends it), anything else is echoed. Its MCP configuration (--mcp-config) is JSON
// text or the path of a file that holds it, as Claude Code takes either.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "json/json.h"

namespace velna::node {

// Told when the session to resume was said not to exist: the process ends with 1, unlogged.
inline constexpr base::ErrorKind errNoSession{"no saved session"};

// Runs until the input ends; gives the reader's failure, or none at the end of the input.
base::Error FakeAgent(int in, int out, std::span<const std::string> words);

// The reply of "tools" and of "call", from the MCP configuration text.
std::string listTools(const std::string& config);
std::string callTool(const std::string& config, const std::string& name, const std::string& args);
// The text of one MCP content item, and whether it is malformed.
std::pair<std::string, bool> contentBlock(const json::Value& item);

}  // namespace velna::node

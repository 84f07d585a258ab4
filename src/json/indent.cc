/*
 * Reindents a JSON text in one pass, tracking only the nesting depth, whether it is inside a
 * string, and whether a bracket was just opened.
 */
#include "json/indent.h"

namespace velna::json {

std::string Indent(std::string_view text, std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false;
  bool opened = false;  // an object or array began and its first element is still to come
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  for (char c : text) {
    if (inString) {
      out += c;
      // The character after a backslash is copied without being examined, so an escaped quote does
      // not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // An opening bracket's line break waits for the next non-space character: a closing bracket
    // keeps the pair as {} or [], and anything else raises the depth and starts on a new line.
    if (opened && c != '}' && c != ']') {
      opened = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        opened = true;
        break;
      case '}':
      case ']':
        if (opened)
          opened = false;  // empty: {} or []
        else
          newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velna::json

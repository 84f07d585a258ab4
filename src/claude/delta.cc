// The quick way for the line a streaming session is mostly made of: a "stream_event" whose event
// is a "content_block_delta". It is read in one pass over its text, taking only the members a
// delta needs, without the line record, the stream event record or a clock reading (no delta
// carries a time). Whatever it does not know for sure goes the general way.
#include <array>
#include <bitset>
#include <charconv>

#include "claude/parser.h"

namespace velna::claude {

namespace {

// Stops a scan: the line goes the general way.
const base::Error& unusual() {
  static const base::Error e("an unusual delta line");
  return e;
}

// Reads the members of the object that comes next, giving each one named by keys to one(i),
// which reads its value, and passing over (validated) every other. Fails on a key given twice or
// matching one of the keys only without regard to case: Go's rules for those are the general
// way's business.
template <size_t N, class F>
base::Error members(json::Reader& r, const std::array<std::string_view, N>& keys, F&& one) {
  if (r.Peek() != '{') return unusual();
  std::bitset<N> seen;
  return r.Object([&](std::string_view key) -> base::Error {
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) return unusual();
      seen[i] = true;
      return one(i);
    }
    for (const auto& k : keys)
      if (json::EqualFold(k, key)) return unusual();
    return base::ErrOf(r.Skip());
  });
}

// A member's value as its JSON text; empty when missing.
base::Error raw(json::Reader& r, std::string_view& v) {
  auto text = r.Skip();
  if (!text) return text.error();
  v = *text;
  return {};
}

// Whether a member the general way reads as a text is one here: missing, null or a string. The
// value is valid JSON already, so a string decodes.
bool isText(std::string_view v) { return v.empty() || v == "null" || v.front() == '"'; }

// A text member as the general way reads it: missing or null leave it empty.
void text(std::string_view v, std::string& out) {
  if (v.empty() || v.front() != '"') return;
  json::Reader r(v);
  (void)r.ReadString(out);
}

// Whether the member is a string that reads as want (plain ASCII). Without an escape it reads
// as its bytes, or with U+FFFD for bad ones, which is no ASCII either.
bool is(std::string_view v, std::string_view want) {
  if (v.size() == want.size() + 2 && v.front() == '"' && v.substr(1, want.size()) == want)
    return true;
  if (v.empty() || v.front() != '"' || v.find('\\') == std::string_view::npos) return false;
  json::Reader r(v);
  std::string s;
  return !r.ReadString(s) && s == want;
}

}  // namespace

bool parser::feedDelta(std::string_view line, std::vector<model::Event>& out) {
  enum { lType, lEvent, lParent, lSidechain, lCwd };
  static constexpr std::array<std::string_view, 5> lineKeys = {
      "type", "event", "parent_tool_use_id", "isSidechain", "cwd"};
  enum { eType, eIndex, eDelta };
  static constexpr std::array<std::string_view, 3> eventKeys = {"type", "index", "delta"};
  enum { dType, dText, dThinking, dPartial };
  static constexpr std::array<std::string_view, 4> deltaKeys = {"type", "text", "thinking",
                                                                "partial_json"};
  std::array<std::string_view, 5> l{};
  std::array<std::string_view, 3> e{};
  std::array<std::string_view, 4> d{};
  bool delta = false;
  json::Reader r(line);
  auto err = members(r, lineKeys, [&](size_t i) -> base::Error {
    if (i != lEvent) {
      if (auto err = raw(r, l[i])) return err;
      // Most lines are of another type, which comes first: they go the general way at once.
      return i == lType && !is(l[i], "stream_event") ? unusual() : base::Error();
    }
    return members(r, eventKeys, [&](size_t j) -> base::Error {
      if (j != eDelta) {
        if (auto err = raw(r, e[j])) return err;
        return j == eType && !is(e[j], "content_block_delta") ? unusual() : base::Error();
      }
      delta = true;
      return members(r, deltaKeys, [&](size_t k) { return raw(r, d[k]); });
    });
  });
  // A delta line has its type, its event's type and a delta.
  if (err || !r.AtEnd() || l[lType].empty() || e[eType].empty() || !delta) return false;
  if (!isText(l[lParent]) || !isText(l[lCwd]) || !isText(d[dType]) || !isText(d[dText]) ||
      !isText(d[dThinking]) || !isText(d[dPartial]))
    return false;
  std::string_view sidechain = l[lSidechain];
  if (!sidechain.empty() && sidechain != "null" && sidechain != "false") {
    // A sub-agent's line outside a sub-agent's parser gives nothing: not worth a quick way.
    if (sidechain != "true" || under.empty()) return false;
  }
  int64_t index = 0;
  if (std::string_view n = e[eIndex]; !n.empty() && n != "null") {
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), index);
    if (ec != std::errc() || end != n.data() + n.size()) return false;  // not an integer
  }

  // From here on the line is read as the general way reads it.
  std::string parentID, folder;
  text(l[lParent], parentID);
  text(l[lCwd], folder);
  if (!folder.empty()) cwd = std::move(folder);
  const std::string& parent = !under.empty() ? under : parentID;
  const bool words = is(d[dType], "text_delta"), thinking = is(d[dType], "thinking_delta");
  if (!words && !thinking && !is(d[dType], "input_json_delta")) return true;
  // A text that reads as empty: missing, null or "".
  auto empty = [](std::string_view v) { return v.empty() || v == "null" || v == R"("")"; };
  if (thinking && empty(d[dThinking])) return true;

  model::Event& ev = out.emplace_back();
  ev.Kind = std::string(model::kind::Delta);
  ev.Parent = parent;
  if (auto it = streaming.find(parent); it != streaming.end()) ev.ID = it->second;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  ev.ID += ':';
  ev.ID.append(digits, end);
  if (words) {
    text(d[dText], ev.Text);
  } else if (thinking) {
    text(d[dThinking], ev.Text);
  } else {
    auto tk = toolKeys.find(ev.ID);
    if (tk == toolKeys.end() || tk->second.empty() || empty(d[dPartial])) {
      out.pop_back();
      return true;
    }
    ev.ID = tk->second;
    ev.Field = "args";
    text(d[dPartial], ev.Text);
  }
  return true;
}

}  // namespace velna::claude

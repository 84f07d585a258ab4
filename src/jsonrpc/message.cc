#include "jsonrpc/message.h"

#include <fmt/format.h>

#include <utility>

namespace velna::jsonrpc {

std::string Error::Text() const { return fmt::format("{} ({})", Message, Code); }

base::Error Error::Err() const { return base::Error::WithDetail(Text(), *this); }

namespace {
// A request in the shape clients send, read without the whole decode: an object of "jsonrpc"
// and "method" as plain texts, an integer "id", and "params" absent, {} or []. Anything else,
// a key in another case or given twice among them, is left to the whole decode, which reads
// it as the one option set says.
class quickRequest {
 public:
  explicit quickRequest(std::string_view line) : s_(line) {}

  std::optional<Message> read() {
    Message m;
    bool id = false, method = false, version = false, params = false;
    if (!take('{')) return std::nullopt;
    for (;;) {
      auto key = text();
      if (!key || !take(':')) return std::nullopt;
      if (*key == "id" && !id) {
        auto n = integer();
        if (!n) return std::nullopt;
        m.ID = *n;
        id = true;
      } else if (*key == "method" && !method) {
        auto v = text();
        if (!v || v->empty()) return std::nullopt;
        m.Method = *v;
        method = true;
      } else if (*key == "jsonrpc" && !version) {
        auto v = text();
        if (!v) return std::nullopt;
        m.JSONRPC = *v;
        version = true;
      } else if (*key == "params" && !params) {
        space();
        if (s_.starts_with("{}") || s_.starts_with("[]")) {
          m.Params.text = s_.substr(0, 2);
          s_.remove_prefix(2);
        } else {
          return std::nullopt;
        }
        params = true;
      } else {
        return std::nullopt;
      }
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
    }
    space();
    if (!s_.empty() || !id || !method) return std::nullopt;
    return m;
  }

 private:
  void space() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t' || s_[0] == '\n' || s_[0] == '\r'))
      s_.remove_prefix(1);
  }
  bool take(char c) {
    space();
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // A text of printable ASCII without escapes.
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    for (size_t i = 0; i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        auto v = s_.substr(0, i);
        s_.remove_prefix(i + 1);
        return v;
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
    }
    return std::nullopt;
  }
  // An integer written plainly, short enough to fit whatever its digits.
  std::optional<int64_t> integer() {
    space();
    size_t i = s_.starts_with('-') ? 1 : 0;
    size_t digits = 0;
    while (i + digits < s_.size() && s_[i + digits] >= '0' && s_[i + digits] <= '9') ++digits;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[i] == '0')) return std::nullopt;
    size_t end = i + digits;
    if (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E'))
      return std::nullopt;
    int64_t v = 0;
    for (size_t k = i; k < end; ++k) v = v * 10 + (s_[k] - '0');
    s_.remove_prefix(end);
    return i ? -v : v;
  }

  std::string_view s_;
};
}  // namespace

bool Decode(std::string_view line, Message& m) {
  if (auto quick = quickRequest(line).read()) {
    m = std::move(*quick);
    return true;
  }
  return !json::Unmarshal(line, m);
}

}  // namespace velna::jsonrpc

#include "claude/mentions.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/base64.h"
#include "base/ids.h"
#include "base/strings.h"
#include "sys/files.h"

namespace velna::claude {
namespace {

std::string& attachDir() {
  static std::string dir = [] {
    auto cache = sys::CacheDir();
    return cache ? sys::Join({*cache, "velna", "attachments"}) : std::string();
  }();
  return dir;
}

constexpr std::array<std::string_view, 9> imageExts = {".png",  ".jpg", ".jpeg", ".gif", ".webp",
                                                       ".heic", ".tif", ".tiff", ".bmp"};

// One match of the mention pattern: "@" then a quoted path (tried first) or a bare path.
struct match {
  size_t at;   // the "@"
  size_t end;  // just past the match
  bool quoted;
  std::string_view path;  // between the quotes, or the bare path
};

bool patternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A quoted path after the "@" at `at`: one or more items, each a character other than a quote or
// a backslash, or a backslash and any character, then the closing quote.
std::optional<match> quotedAt(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  size_t start = ++i;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      if (i == start) return std::nullopt;
      return match{at, i + 1, true, text.substr(start, i - start)};
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      // The escaped character may be the lead byte of a longer one; the rest follow as items.
      i += 2;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

std::optional<match> bareAt(std::string_view text, size_t at) {
  size_t start = at + 1, i = start;
  while (i < text.size() && !patternSpace(text[i]) && text[i] != '"') ++i;
  if (i == start) return std::nullopt;
  return match{at, i, false, text.substr(start, i - start)};
}

// The next match at or after `from`; matches never overlap because the caller resumes at `end`.
std::optional<match> nextMatch(std::string_view text, size_t from) {
  for (size_t at = text.find('@', from); at != std::string_view::npos;
       at = text.find('@', at + 1)) {
    if (auto m = quotedAt(text, at)) return m;
    if (auto m = bareAt(text, at)) return m;
  }
  return std::nullopt;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string_view trimBlanksLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

const std::string& AttachDir() { return attachDir(); }

void SetAttachDirForTest(std::string dir) { attachDir() = std::move(dir); }

bool IsImage(std::string_view path) {
  size_t i = path.find_last_of("./\\");
  if (i == std::string_view::npos || path[i] != '.') return false;
  std::string ext = base::ToLowerASCII(path.substr(i));
  return std::find(imageExts.begin(), imageExts.end(), ext) != imageExts.end();
}

std::pair<std::vector<MessagePart>, std::vector<std::string>> Message(std::string_view text) {
  std::vector<MessagePart> parts;
  std::vector<std::string> images;
  size_t prevEnd = 0;
  bool prevImage = false;

  auto addText = [&](std::string_view piece) {
    if (prevImage) piece = trimBlanksLeft(piece);
    if (piece.empty()) return;
    if (!parts.empty() && parts.back().File.empty()) {
      parts.back().Text.append(piece);
    } else {
      parts.push_back(MessagePart{.Text = std::string(piece)});
    }
  };

  for (auto m = nextMatch(text, 0); m; m = nextMatch(text, m->end)) {
    if (m->at > 0) {
      char before = text[m->at - 1];
      if (before != ' ' && before != '\t' && before != '\n' && before != '(') continue;
    }
    std::string path;
    size_t end = m->end;
    if (m->quoted) {
      path = replaceAll(m->path, "\\\"", "\"");
    } else {
      // Punctuation that ends a sentence stays in the text.
      size_t keep = m->path.find_last_not_of(".,;:!?)");
      std::string_view trimmed =
          keep == std::string_view::npos ? std::string_view() : m->path.substr(0, keep + 1);
      path = std::string(trimmed);
      end = m->at + 1 + trimmed.size();
    }
    if (path.find_first_of("/.") == std::string::npos) continue;

    addText(text.substr(prevEnd, m->at - prevEnd));
    if (IsImage(path)) {
      if (std::find(images.begin(), images.end(), path) == images.end()) images.push_back(path);
      prevImage = true;
    } else {
      parts.push_back(MessagePart{.File = std::move(path)});
      prevImage = false;
    }
    prevEnd = end;
  }
  addText(text.substr(prevEnd));
  return {std::move(parts), std::move(images)};
}

std::pair<std::string, std::vector<std::string>> SplitImages(std::string_view text) {
  auto [parts, images] = Message(text);
  if (images.empty()) return {std::string(text), {}};
  std::string out;
  for (const auto& part : parts) out += part.File.empty() ? part.Text : Mention(part.File);
  return {std::string(base::TrimSpace(out)), std::move(images)};
}

std::string Mention(std::string_view path) {
  if (path.find_first_of(" \t\"") == std::string_view::npos)
    return std::string(1, '@').append(path);
  return "@\"" + replaceAll(path, "\"", "\\\"") + "\"";
}

std::string keepImageIn(std::string_view sub, std::string_view mediaType, std::string_view data) {
  const std::string& dir = AttachDir();
  if (dir.empty() || data.empty()) return "";

  std::string_view ext = ".png";
  if (mediaType == "image/gif") {
    ext = ".gif";
  } else if (mediaType == "image/jpeg") {
    ext = ".jpg";
  } else if (mediaType == "image/webp") {
    ext = ".webp";
  }

  // Named by the base64 text itself, so a known image is found without decoding it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  std::string name =
      base::Hex(std::string_view(reinterpret_cast<const char*>(digest), 12)) + std::string(ext);
  std::string folder = sys::Join({dir, std::string(sub)});
  std::string path = sys::Join({folder, name});
  if (sys::Exists(path)) return path;

  auto bytes = base::Base64Decode(data);
  if (!bytes) return "";
  // Private like every other file of the node, as are the folders made on the way.
  if (sys::MkdirAll(folder, 0700)) return "";
  // Calls keeping the same image at once each write a temporary file of their own.
  if (sys::PublishFile(path, *bytes, 0600)) return "";
  return path;
}

std::string keepImage(std::string_view mediaType, std::string_view data) {
  return keepImageIn("transcripts", mediaType, data);
}

}  // namespace velna::claude

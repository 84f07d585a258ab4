#include "tandril/images.h"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "base/base64.h"
#include "base/ids.h"
#include "claude/mentions.h"
#include "sys/files.h"

namespace velna::tandril {

namespace {

// Pictures by extension, as the platform's own table knows them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> mimeTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".webp", "image/webp"},
}};

}  // namespace

std::string_view mimeType(std::string_view ext) {
  for (const auto& [e, type] : mimeTypes)
    if (e == ext) return type;
  return {};
}

std::string keepImage(std::string_view mediaType, std::string_view data) {
  const std::string& dir = claude::AttachDir();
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
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string folder = sys::Join({dir, "tandril"});
  std::string path =
      sys::Join({folder, base::Hex(std::string_view(reinterpret_cast<const char*>(digest), 12)) +
                             std::string(ext)});
  if (sys::Exists(path)) return path;
  auto bytes = base::Base64Decode(data);
  if (!bytes) return "";
  if (sys::MkdirAll(folder, 0755)) return "";
  if (sys::PublishFile(path, *bytes, 0644)) return "";
  return path;
}

}  // namespace velna::tandril

/*
 * Maps a dotted file extension to an image MIME type by a linear scan of a fixed 13-entry table,
 * and hands base64 image data to `claude::keepImageIn` under the "tandril" name.
 */
#include "tandril/images.h"

#include <array>
#include <utility>

#include "claude/mentions.h"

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
  // The comparison is exact against lowercase keys, so ".PNG" matches nothing and gets the empty
  // view.
  for (const auto& [e, type] : mimeTypes)
    if (e == ext) return type;
  return {};
}

std::string keepImage(std::string_view mediaType, std::string_view data) {
  // The first argument names the folder the image is kept in.
  return claude::keepImageIn("tandril", mediaType, data);
}

}  // namespace velna::tandril

// Pictures in and out of Tandril: the MIME type of a picture sent with a prompt, and images of
// tool results kept on disk under a name taken from their content.
#pragma once

#include <string>
#include <string_view>

namespace velna::tandril {

// The MIME type of a file extension (with its dot, compared in lower case) from a built-in
// table; empty for an extension it does not know.
std::string_view mimeType(std::string_view ext);

// Stores a base64 image once in the "tandril" folder of the attachments folder, named by the
// base64 text, and gives its path; empty when it cannot be kept.
std::string keepImage(std::string_view mediaType, std::string_view data);

}  // namespace velna::tandril

// Pictures in and out of Tandril: the MIME type of a picture sent with a prompt, and images of
// tool results kept on disk under a name taken from their content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velna::tandril {

// The MIME type of a file extension (with its dot, compared in lower case) from a built-in
// table; empty for an extension it does not know.
std::string_view mimeType(std::string_view ext);

// Stores a base64 image once in the "tandril" folder of the attachments folder, named by the
// base64 text, and gives its path; empty when it cannot be kept.
std::string keepImage(std::string_view mediaType, std::string_view data);

// Publishes a file whose name fixes its content: the data goes to a temporary name of its own
// beside the path and is renamed into place. A rename that fails while a file stands at the
// path counts as success, so writers racing on one path all end with the whole file there.
base::Error publishFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace velna::tandril

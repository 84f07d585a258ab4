// Where the desktop app keeps its workspace file. The node never reads the file; it needs the
// path to report it and to tell the app's own node from a copy's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velna::model {

// The app's "workspace.json" under the user's configuration folder, or empty when there is no
// such folder. A file left only in the former app's settings folder is copied into place first.
std::string Path();

// Writes the file beside itself with ".tmp" and renames it into place, so no reader finds it half
// written.
base::Error Save(const std::string& path, std::string_view data);

}  // namespace velna::model

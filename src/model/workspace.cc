#include "model/workspace.h"

#include <errno.h>
#include <sys/stat.h>

#include "sys/files.h"

namespace velna::model {
namespace {

// The desktop app's settings folders, named after its reverse-domain identifiers: now and before.
constexpr std::string_view appFolder = "app.velna.desktop";
constexpr std::string_view formerAppFolder = "app.velna.Velna";

constexpr std::string_view fileName = "workspace.json";

}  // namespace

std::string Path() {
  auto config = sys::ConfigDir();
  if (!config) return "";
  std::string path = sys::Join({*config, appFolder, fileName});
  // Only a missing file is copied in; a path that cannot be examined is left as it is.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto old = sys::ReadFile(sys::Join({*config, formerAppFolder, fileName}))) {
      // A failed copy leaves the app to start afresh; the path is the same either way.
      (void)Save(path, *old);
    }
  }
  return path;
}

base::Error Save(const std::string& path, std::string_view data) {
  TRY(sys::MkdirAll(sys::DirName(path), 0755));
  return sys::WriteFileAtomic(path, data, 0644);
}

}  // namespace velna::model

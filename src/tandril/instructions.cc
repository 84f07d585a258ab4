// The thread's instructions file, in a folder Tandril is pointed at. The folder tree is private
// to this user and checked at every level, so no other local user can plant or swap the file
// that steers the agent.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ids.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "tandril/adapter.h"

namespace velna::tandril {

namespace {

// A real folder (not a link) of this user's, with no access for anyone else.
bool privateFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Writes through a fresh temporary name that follows no link, then renames it over the file.
bool writePrivate(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-" + base::Hex(base::RandomBytes(8));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  sys::Fd owner(fd);
  bool ok = !sys::WriteAll(fd, data) && close(owner.release()) == 0 && !sys::Rename(tmp, path);
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::string instructionsDir(const agent::Spec& spec) {
  if (spec.Instructions.empty()) return "";
  std::string keyed = spec.ID;
  keyed += '\0';
  keyed += spec.Instructions;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string digits = base::Hex(std::string_view(reinterpret_cast<const char*>(digest), 8));

  // The user's runtime folder is private already; the shared temporary folder gets a folder
  // named for this user, which a stranger may have made first: then the checks fail.
  std::string dir = sys::Getenv("XDG_RUNTIME_DIR");
  std::string top = "velna-tandril";
  if (dir.empty() || !sys::IsAbs(dir)) {
    dir = sys::TempDir();
    top = fmt::format("velna-tandril-{}", geteuid());
  }
  std::string result;
  for (const std::string& name :
       {top, digits, std::string(".morvat"), std::string("instructions")}) {
    dir = sys::Join({dir, name});
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    if (!privateFolder(dir)) return "";
    if (name == digits) result = dir;
  }
  std::string content = "---\napplyTo: \"**\"\n---\n\n" + spec.Instructions + "\n";
  if (!writePrivate(sys::Join({dir, "velna.instructions.md"}), content)) return "";
  return result;
}

}  // namespace velna::tandril

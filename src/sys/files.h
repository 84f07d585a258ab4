// Files and folders; paths joined and cleaned as Go's path/filepath does.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/fd.h"

namespace velna::sys {

// Go's filepath.Join: the non-empty parts joined by "/", then cleaned; an absolute later part
// never replaces what comes before it.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Clean(std::string_view path);    // Go's filepath.Clean
std::string Base(std::string_view path);     // Go's filepath.Base
std::string DirName(std::string_view path);  // Go's filepath.Dir
bool IsAbs(std::string_view path);
// Whether path is base itself or lies inside it (both cleaned; no links resolved).
bool Within(std::string_view base, std::string_view path);

Result<std::string> ReadFile(const std::string& path);

// What another local user could change (or, for a secret, read) is not this user's own: such
// an error names the path and what is wrong with it.
inline constexpr base::ErrorKind ErrNotOwn{"not this user's own"};
// Whether the path is a folder of this user's own: not a link, owned by the effective user and
// writable by no one else.
Error CheckOwnDir(const std::string& path);
// The whole of a regular file of this user's own: not a link, owned by the effective user and
// writable by no one else; a secret one readable by no one else either.
Result<std::string> ReadOwnFile(const std::string& path, bool secret);
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes beside the path with ".tmp" and renames into place, so no reader sees half a file.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Publishes a file whose name fixes its content (a digest, say): the data goes to a temporary
// name of its own beside the path and is renamed into place, never replacing a file already
// there. Writers racing on one path each end with the whole file there: a rename that fails
// while a regular file stands at the path counts as success.
Error PublishFile(const std::string& path, std::string_view data, mode_t mode);
Error MkdirAll(const std::string& path, mode_t mode);
Result<Fd> OpenAppend(const std::string& path, mode_t mode);  // created when missing
Result<Fd> OpenRead(const std::string& path);
// The size of an open file; the path only names it in the error.
Result<int64_t> FileSize(int fd, const std::string& path);
// What tells one file from another whatever its path: device and inode.
struct FileID {
  uint64_t Dev = 0, Ino = 0;
  bool operator==(const FileID&) const = default;
};
struct FileStat {
  int64_t Size = 0;
  FileID ID;
};
// The size and identity of an open file; the path only names it in the error.
Result<FileStat> StatFile(int fd, const std::string& path);
Result<FileStat> StatPath(const std::string& path);  // links followed
bool Exists(const std::string& path);
Error Remove(const std::string& path);  // a missing file is no error
Error Rename(const std::string& from, const std::string& to);

// User folders as Linux defines them; an error when none can be found.
Result<std::string> HomeDir();    // HOME, else the password database
Result<std::string> ConfigDir();  // XDG_CONFIG_HOME, else ~/.config
Result<std::string> CacheDir();   // XDG_CACHE_HOME, else ~/.cache
std::string TempDir();            // TMPDIR, else /tmp

// The folder's entries' names, sorted.
Result<std::vector<std::string>> ReadDir(const std::string& path);

}  // namespace velna::sys

/*
 * Implements path arithmetic on plain strings in the manner of Go's path/filepath, and file
 * operations on system calls, each failure worded as operation, path and errno text. Ownership
 * checks look at the entry itself, never through a link, before judging its mode bits. Writes come
 * in three strengths: in place, through a fixed .tmp name and a rename, and through a unique
 * temporary name renamed without replacing anything. User folders come from the environment first
 * and the password database last.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "sys/env.h"
#include "sys/files.h"

namespace velna::sys {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  // A rooted path can't climb above /, so a leading .. there is dropped, while a relative path
  // keeps it.
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Empty parts from repeated slashes vanish, and so do . parts: "a//./b" becomes "a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Cancels the last real part, so "a/b/../c" gives "a/c"; "../../x" keeps both, since the
      // last part is already ..; "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Everything cancelled gives ".", as for "a/..".
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    // Empty parts add no slash: {"a", "", "/b"} joins to "a//b" and cleans to "a/b".
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? Clean(joined) : "";
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The trailing slashes dropped above make "a/b/" give "b", and a path of only slashes is left as
  // "/".
  if (path == "/") return "/";
  size_t k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::string DirName(std::string_view path) {
  size_t k = path.rfind('/');
  // Keeps everything up to and including the last slash before cleaning, so "a/b" gives "a", "/a"
  // gives "/" and "a" gives ".".
  return Clean(k == std::string_view::npos ? "" : path.substr(0, k + 1));
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool Within(std::string_view base, std::string_view path) {
  std::string b = Clean(base), p = Clean(path);
  if (p == b) return true;
  // The root holds every absolute path, and "." holds every relative path that does not climb out.
  if (b == "/") return IsAbs(p);
  if (b == ".") return !IsAbs(p) && p != ".." && !p.starts_with("../");
  // The slash check keeps "/a/bc" from counting as inside "/a/b".
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

Result<Fd> OpenRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  return Fd(fd);
}

Result<int64_t> FileSize(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  return static_cast<int64_t>(st.st_size);
}

namespace {

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(fd, buf, sizeof buf);
    if (!n) return std::unexpected(base::Wrapf(n.error(), "read {}: {}", path, n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Error notOwn(std::string text) { return Error(std::move(text), ErrNotOwn); }

// Whether what the path holds, as examined, is safe from other users.
Error ownedSafely(const std::string& path, const struct stat& st, bool secret) {
  // Only the permission and special bits are kept; 022 is write by group or others, and 077 is any
  // access by them.
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != geteuid())
    return notOwn(fmt::format("{} is owned by another user (uid {})", path, st.st_uid));
  if (mode & 022)
    return notOwn(fmt::format("{} can be written by other users (mode {:04o})", path, mode));
  if (secret && (mode & 077))
    return notOwn(fmt::format("{} can be read by other users (mode {:04o})", path, mode));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd = TRY(OpenRead(path));
  return readAll(fd.get(), path);
}

Error CheckOwnDir(const std::string& path) {
  struct stat st;
  // lstat judges a link as itself, not as the folder it names.
  if (lstat(path.c_str(), &st) != 0) return ErrnoError("lstat " + path, errno);
  if (S_ISLNK(st.st_mode)) return notOwn(path + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return notOwn(path + " is not a folder");
  return ownedSafely(path, st, false);
}

Result<std::string> ReadOwnFile(const std::string& path, bool secret) {
  // Opened without blocking, so a FIFO in the file's place can't hold the caller.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, which is reported as not this user's
  // own.
  if (fd < 0 && errno == ELOOP) return std::unexpected(notOwn(path + " is a symbolic link"));
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  Fd owner(fd);
  struct stat st;
  // The checks run on the open descriptor, so the file read is the one examined even if the path
  // changes afterwards.
  if (fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notOwn(path + " is not a regular file"));
  TRY(ownedSafely(path, st, secret));
  return readAll(fd, path);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open " + path, errno);
  // owner closes the descriptor on an early return; on success close is called directly so that
  // its error is reported.
  Fd owner(fd);
  if (auto e = WriteAll(fd, data)) return e;
  if (close(owner.release()) != 0) return ErrnoError("close " + path, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  // A failure at either step removes the .tmp file, so none is left beside the path.
  if (auto e = WriteFile(tmp, data, mode)) {
    unlink(tmp.c_str());
    return e;
  }
  if (auto e = Rename(tmp, path)) {
    unlink(tmp.c_str());
    return e;
  }
  return {};
}

Error PublishFile(const std::string& path, std::string_view data, mode_t mode) {
  // A process-wide atomic counter, so threads publishing at once draw different names.
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  // The name is unique in this process; O_EXCL passes over one left by a process of the same id.
  for (int tries = 0; fd < 0; ++tries) {
    tmp = path + "." + std::to_string(getpid()) + "-" + std::to_string(seq++) + ".tmp";
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Gives up on any error but EEXIST, or after 101 names are found taken.
    if (fd < 0 && (errno != EEXIST || tries == 100)) return ErrnoError("open " + tmp, errno);
  }
  Fd owner(fd);
  Error err = WriteAll(fd, data);
  if (!err && close(owner.release()) != 0) err = ErrnoError("close " + tmp, errno);
  if (!err) {
    // RENAME_NOREPLACE makes the rename fail rather than replace a file already at the path.
    int rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: a plain rename puts the same content in place.
    if (rc != 0 && errno == EINVAL) rc = rename(tmp.c_str(), path.c_str());
    if (rc == 0) return {};
    err = ErrnoError("rename " + tmp + " " + path, errno);
    struct stat st;
    // A regular file at the path means another writer got there first, which counts as success
    // because the name fixes the content.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) err = {};
  }
  // The temporary is removed on every way out except a successful rename, including a rename lost
  // to another writer.
  unlink(tmp.c_str());
  return err;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Parents are made first, by recursion: "a/b/c" makes "a", then "a/b", then "a/b/c", stopping at
  // "." or "/".
  if (parent != path && parent != "." && parent != "/") {
    if (auto e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted, so a folder made by someone else between the stat and the mkdir is no
  // error.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir " + path, errno);
  return {};
}

Result<Fd> OpenAppend(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  return Fd(fd);
}

namespace {
FileStat statOf(const struct stat& st) {
  return {.Size = static_cast<int64_t>(st.st_size),
          .ID = {.Dev = static_cast<uint64_t>(st.st_dev), .Ino = static_cast<uint64_t>(st.st_ino)}};
}
}  // namespace

Result<FileStat> StatFile(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  return statOf(st);
}

Result<FileStat> StatPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  return statOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Error Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from + " " + to, errno);
  return {};
}

Result<std::string> HomeDir() {
  if (auto h = LookupEnv("HOME"); h && !h->empty()) return *h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // Looks up the real user id, not the effective one.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return std::unexpected(Error("$HOME is not defined"));
}

namespace {
Result<std::string> XdgDir(const char* var, const char* fallback) {
  if (auto v = LookupEnv(var); v && !v->empty()) {
    // A relative value is an error, not a reason to fall back to the home default.
    if (!IsAbs(*v)) return std::unexpected(base::Errorf("path in ${} is relative", var));
    return *v;
  }
  auto home = HomeDir();
  if (!home) return std::unexpected(base::Errorf("neither ${} nor $HOME are defined", var));
  // With home "/home/u" this gives "/home/u/.config".
  return Join({*home, fallback});
}
}  // namespace

Result<std::string> ConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> CacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

std::string TempDir() {
  if (auto t = LookupEnv("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

Result<std::vector<std::string>> ReadDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return std::unexpected(ErrnoError("open " + path, errno));
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  closedir(d);
  // readdir gives no set order, so the names are sorted once . and .. are dropped.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velna::sys

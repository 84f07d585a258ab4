// The app's access to the node's files: a piece of a file, a folder's entries, and the chunks of
// an uploaded attachment stored in the attachments folder.
#include "sys/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "claude/mentions.h"
#include "node/node.h"

namespace velna::node {

namespace {

constexpr int64_t kReadLimit = 8 << 20;  // bytes per files.read

// In the local offset, as the time of day the user knows.
base::Time modTime(const struct stat& st) {
  std::tm local;
  time_t sec = st.st_mtim.tv_sec;
  int32_t offset = localtime_r(&sec, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, offset);
}

// An id or name reduced to its last element, or empty when what is left can't name a file of
// its own in its folder.
std::string attachElement(std::string_view s) {
  std::string last = sys::Base(s);
  if (s.empty() || last == "." || last == "/" || last.starts_with("..") ||
      last.find('\0') != std::string::npos)
    return "";
  return last;
}

}  // namespace

base::Result<FileChunk> Node::ReadFile(const std::string& path, int64_t offset, int64_t max) {
  std::string p = expandHome(path);
  // Opened without blocking, so a FIFO or a device can't hold the request; only regular files
  // are read.
  int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys::ErrnoError("open " + p, errno));
  sys::Fd owner(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return std::unexpected(sys::ErrnoError("stat " + p, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(base::Errorf("{} is a folder", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("{} isn't a regular file", path));
  if (offset < 0) return std::unexpected(sys::ErrnoError("seek " + p, EINVAL));

  FileChunk out{.Size = static_cast<int64_t>(st.st_size)};
  int64_t want = max > 0 && max <= kReadLimit ? max : kReadLimit;
  want = std::min(want, std::max<int64_t>(out.Size - offset, 0));
  out.Data.made = true;  // what was read, though nothing: "" and never null
  std::string& data = out.Data.data;
  data.resize(want);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = pread(fd, data.data() + got, data.size() - got, offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::ErrnoError("read " + p, errno));
    if (n == 0) break;  // the file was cut since it was examined
    got += n;
  }
  data.resize(got);
  return out;
}

base::Result<std::vector<FileEntry>> Node::ListDir(const std::string& folder) {
  std::string dir = expandHome(folder);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys::ErrnoError("open " + dir, errno));
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    close(fd);
    return std::unexpected(sys::ErrnoError("open " + dir, err));
  }
  std::vector<FileEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileEntry f{.Name = std::string(name), .Dir = e->d_type == DT_DIR};
    // A link is described as itself, as the folder holds it; what can't be examined is listed
    // without size and time.
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      f.Dir = S_ISDIR(st.st_mode);
      f.Size = st.st_size;
      f.ModTime = modTime(st);
    }
    out.push_back(std::move(f));
  }
  int err = errno;
  closedir(d);
  if (err) return std::unexpected(sys::ErrnoError("readdirent " + dir, err));
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return a.Name < b.Name;
  });
  return out;
}

base::Result<std::string> Node::Attach(const std::string& id, const std::string& name,
                                       int64_t offset, const std::string& data) {
  std::string idPart = attachElement(id), namePart = attachElement(name);
  if (idPart.empty() || namePart.empty())
    return std::unexpected(base::Error("attach: a name and an id are needed"));
  const std::string& root = claude::AttachDir();
  if (root.empty()) return std::unexpected(base::Error("attach: no folder to keep attachments in"));

  std::string folder = sys::Join({root, idPart});
  std::string path = sys::Join({folder, namePart});
  if (offset < 0) return std::unexpected(base::Error("writeat " + path + ": negative offset"));
  // Private like every other file of the node, as are the folders made on the way.
  TRY(sys::MkdirAll(folder, 0700));
  // Neither the id's folder nor the file may be a link: one planted in the attachments folder
  // would lead the write out of it. Opened without blocking, so a FIFO in the file's place can't
  // hold the request; only a regular file is written.
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(sys::ErrnoError("open " + folder, errno));
  sys::Fd dir(dfd);
  int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
  int fd = openat(dfd, namePart.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(sys::ErrnoError("open " + path, errno));
  sys::Fd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return std::unexpected(sys::ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("{} isn't a regular file", path));
  // One an earlier version left open to others is closed now, with its folder.
  if (fchmod(dfd, 0700) != 0 || fchmod(fd, 0600) != 0)
    return std::unexpected(sys::ErrnoError("chmod " + path, errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::ErrnoError("write " + path, errno));
    done += n;
  }
  if (close(file.release()) != 0) return std::unexpected(sys::ErrnoError("close " + path, errno));
  return path;
}

}  // namespace velna::node

#include "selfupdate/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

namespace velna::selfupdate {

namespace {

size_t fileLimit = kMaxFile;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text ? text : "archive: unreadable");
}

std::string_view lastElement(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

void SetFileLimitForTest(size_t limit) { fileLimit = limit; }

base::Result<std::string> unpackFile(std::string_view archiveURL, std::string_view bytes,
                                     std::initializer_list<std::string_view> names) {
  bool zip = archiveURL.ends_with(".zip");
  if (!zip && !bytes.starts_with("\x1f\x8b"))
    return std::unexpected(base::Error("gzip: invalid header"));
  std::unique_ptr<archive, ArchiveFree> owner(archive_read_new());
  archive* a = owner.get();
  if (zip) {
    archive_read_support_format_zip_seekable(a);  // the central directory's order
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archiveError(a));
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(archiveError(a));
    const char* path = archive_entry_pathname(entry);
    if (!path) continue;
    std::string_view base = lastElement(path);
    if (std::find(names.begin(), names.end(), base) == names.end()) continue;
    // In a tar only a regular file counts; a hard link reads as one but carries no data.
    if (!zip && (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)))
      continue;
    std::string out;
    char buf[64 * 1024];
    while (out.size() < fileLimit) {
      la_ssize_t n = archive_read_data(a, buf, std::min(sizeof buf, fileLimit - out.size()));
      if (n < 0) return std::unexpected(archiveError(a));
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  return std::unexpected(base::Error(errNotInArchive));
}

base::Result<std::string> unpack(std::string_view archiveURL, std::string_view bytes) {
  auto r = unpackFile(archiveURL, bytes, {"velna", "velna.exe"});
  if (!r && r.error().Kind() == &errNotInArchive)
    return std::unexpected(base::Error("the archive has no velna binary"));
  return r;
}

}  // namespace velna::selfupdate

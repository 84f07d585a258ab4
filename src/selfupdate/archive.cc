/*
 * Takes one named file's bytes out of an update archive held in memory, using libarchive loaded at
 * run time on first use. libarchive() binds every function in the X-macro list once and caches the
 * outcome, success or error, for all later calls. unpackFile opens the bytes as a zip or a gzip
 * tar, walks the headers until an entry's last path element matches, and reads at most fileLimit
 * bytes of it. unpack turns the not-found case into a message about the velna binary, and
 * fileLimit is shared state that only SetFileLimitForTest changes.
 */
#include "selfupdate/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "sys/dynlib.h"

namespace velna::selfupdate {

namespace {

// Cap on the bytes read from the matching entry; it starts at kMaxFile.
size_t fileLimit = kMaxFile;

// libarchive, loaded when an update is first unpacked.
// clang-format off
#define VELNA_ARCHIVE_FUNCTIONS(X)                                                   \
  X(read_new) X(read_free) X(error_string) X(read_support_format_zip_seekable)       \
  X(read_support_filter_gzip) X(read_support_format_tar) X(read_open_memory)         \
  X(read_next_header) X(read_data) X(entry_pathname) X(entry_filetype)               \
  X(entry_hardlink)
// clang-format on

struct ArchiveLib {
#define VELNA_ARCHIVE_SLOT(f) decltype(&::archive_##f) f = nullptr;
  VELNA_ARCHIVE_FUNCTIONS(VELNA_ARCHIVE_SLOT)
#undef VELNA_ARCHIVE_SLOT
};

base::Result<const ArchiveLib*> libarchive() {
  // The static initializer runs once, so a failed load is cached as well and later calls return
  // the same error without retrying.
  static const base::Result<const ArchiveLib*> lib = []() -> base::Result<const ArchiveLib*> {
    // Static so the returned pointer stays valid after the lambda returns.
    static ArchiveLib l;
    sys::DynLib so = TRY(sys::DynLib::Open("libarchive.so.13"));
#define VELNA_ARCHIVE_BIND(f) TRY(sys::Bind(so, "archive_" #f, l.f));
    VELNA_ARCHIVE_FUNCTIONS(VELNA_ARCHIVE_BIND)
#undef VELNA_ARCHIVE_BIND
    return &l;
  }();
  return lib;
}

base::Error archiveError(const ArchiveLib& lib, archive* a) {
  const char* text = lib.error_string(a);
  return base::Error(text ? text : "archive: unreadable");
}

// Both kinds of slash count: "x/y\\velna.exe" gives "velna.exe".
std::string_view lastElement(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

void SetFileLimitForTest(size_t limit) { fileLimit = limit; }

base::Result<std::string> unpackFile(std::string_view archiveURL, std::string_view bytes,
                                     std::initializer_list<std::string_view> names) {
  // A zip is recognised only by the URL's suffix; anything else must start with the gzip magic
  // bytes, checked before libarchive is even loaded.
  bool zip = archiveURL.ends_with(".zip");
  if (!zip && !bytes.starts_with("\x1f\x8b"))
    return std::unexpected(base::Error("gzip: invalid header"));
  const ArchiveLib& lib = *TRY(libarchive());
  std::unique_ptr<archive, decltype(lib.read_free)> owner(lib.read_new(), lib.read_free);
  archive* a = owner.get();
  if (zip) {
    lib.read_support_format_zip_seekable(a);  // the central directory's order
  } else {
    lib.read_support_filter_gzip(a);
    lib.read_support_format_tar(a);
  }
  if (lib.read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archiveError(lib, a));
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = lib.read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings and retries still give a usable header; only codes below ARCHIVE_WARN (failed,
    // fatal) end the search with libarchive's message.
    if (rc < ARCHIVE_WARN) return std::unexpected(archiveError(lib, a));
    const char* path = lib.entry_pathname(entry);
    // An entry without a name can never match, so it is skipped.
    if (!path) continue;
    std::string_view base = lastElement(path);
    if (std::find(names.begin(), names.end(), base) == names.end()) continue;
    // In a tar only a regular file counts; a hard link reads as one but carries no data.
    if (!zip && (lib.entry_filetype(entry) != AE_IFREG || lib.entry_hardlink(entry))) continue;
    std::string out;
    char buf[64 * 1024];
    // With a limit of 10 and a 100-byte entry, the request shrinks to min(65536, 10), the first 10
    // bytes come back and the rest is dropped without an error.
    while (out.size() < fileLimit) {
      la_ssize_t n = lib.read_data(a, buf, std::min(sizeof buf, fileLimit - out.size()));
      if (n < 0) return std::unexpected(archiveError(lib, a));
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // Only the first match is returned; later entries with the same name are never read.
    return out;
  }
  // Carrying errNotInArchive as its kind lets unpack tell this case apart from a broken archive.
  return std::unexpected(base::Error(errNotInArchive));
}

base::Result<std::string> unpack(std::string_view archiveURL, std::string_view bytes) {
  auto r = unpackFile(archiveURL, bytes, {"velna", "velna.exe"});
  if (!r && r.error().Kind() == &errNotInArchive)
    return std::unexpected(base::Error("the archive has no velna binary"));
  return r;
}

}  // namespace velna::selfupdate

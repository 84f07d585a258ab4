// Taking one file out of an update archive (zip, or gzip-compressed tar) by its base name. Only
// the bytes are read: nothing is ever extracted by an entry's name.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velna::selfupdate {

inline constexpr base::ErrorKind errNotInArchive{"not in the archive"};
inline constexpr size_t kMaxFile = size_t{512} << 20;  // what lies beyond is cut off

// The first entry whose last path element is one of names; a zip when the archive's URL ends in
// ".zip", else a gzip-compressed tar, whose regular files alone count.
base::Result<std::string> unpackFile(std::string_view archiveURL, std::string_view bytes,
                                     std::initializer_list<std::string_view> names);
// The program out of the archive.
base::Result<std::string> unpack(std::string_view archiveURL, std::string_view bytes);

void SetFileLimitForTest(size_t limit);

}  // namespace velna::selfupdate

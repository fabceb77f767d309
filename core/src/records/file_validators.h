#pragma once
// What a server says of a file beside its bytes: the validators (ETag, Last-Modified) and
// the size; and which file on disk holds them. A job keeps those of the file whose bytes it holds, so that a later
// answer can be compared with them. Plain values; any thread may use them.
#include <cstdint>
#include <optional>
#include <string>

namespace wendrill_core {

struct FileValidators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool empty() const { return !etag && !last_modified; }
  bool operator==(const FileValidators&) const = default;
};

struct ServedFile {
  FileValidators validators;
  std::optional<std::uint64_t> total;
  bool operator==(const ServedFile&) const = default;
};

// Which file on disk a job made: its device and inode. A path that names another one
// (a hard link, a file put in its place, a file behind a swapped folder) is not the job's.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace wendrill_core

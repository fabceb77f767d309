#pragma once
// The resume mark of a file download: a small file beside the output ("<path>.wendrill")
// that holds the link and the validators (ETag, Last-Modified) the server gave for the
// file being written. A later run of the same link compares them with the new answer
// and starts the file again when the server now has another file of the same size;
// bytes of two different files would otherwise be joined into one.
//
// Plain functions over the file system: they block, so callers run them on the blocking
// pool. Removing a job with its files deletes the mark too; a completed download drops it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/core_error.h"

namespace wendrill_core {

struct FileValidators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool empty() const { return !etag && !last_modified; }
  bool operator==(const FileValidators&) const = default;
};

struct ResumeMark {
  std::string url;
  FileValidators validators;
};

std::filesystem::path resume_mark_path(const std::filesystem::path& save_path);

// Writes the mark for `save_path` (replacing one that is there); a link without
// validators leaves no mark, since there is nothing to compare later.
CoreResult<void> write_resume_mark(const std::filesystem::path& save_path, const ResumeMark& mark);
// The mark beside `save_path`; none when there is none or it cannot be read.
std::optional<ResumeMark> read_resume_mark(const std::filesystem::path& save_path);
// Deletes the mark; a missing one is no failure.
void remove_resume_mark(const std::filesystem::path& save_path);

// Whether the server's answer `now` for `url` is still the file the mark was made for.
// A mark of another link (a fresh address the job was given) and validators the two
// answers do not both carry say nothing: the file counts as the same.
bool same_file_on_server(const ResumeMark& mark, const std::string& url, const FileValidators& now);

}  // namespace wendrill_core

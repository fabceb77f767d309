#pragma once
// The resume mark of a file download: a small file beside the output ("<path>.wendrill")
// that holds the link and the validators (ETag, Last-Modified) the server gave for the
// file being written. The job's record keeps the same validators; the mark speaks for
// the bytes of a job stored before records kept them, whose later run of the same link
// compares them with the new answer and starts the file again when the server now has
// another file of the same size: bytes of two files would otherwise be joined into one.
//
// A mark names the job that made it, and only that job replaces or deletes it: the path
// may hold a file the job did not make (a finished download named "x.bin.wendrill", or
// the user's own, whatever lines it holds), which is never written over or deleted.
// Naming keeps new jobs off such paths; the mark is created exclusively, and a link at
// its path is never read through.
//
// Plain functions over the file system: they block, so callers run them on the blocking
// pool. Removing a job with its files deletes its mark too; a completed download drops it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/core_error.h"
#include "records/file_validators.h"
#include "records/uuid.h"

namespace wendrill_core {

struct ResumeMark {
  std::string url;
  FileValidators validators;
  std::optional<Uuid> job;  // the job that made it; none in a file that names no job
};

std::filesystem::path resume_mark_path(const std::filesystem::path& save_path);

// Whether `mark` is the one job `job` made: only a mark naming that job is. A file without
// a job line may be anyone's, even with the job's link in it.
bool is_own_resume_mark(const ResumeMark& mark, const Uuid& job);

// Writes the mark of `mark.job` for `save_path`: created exclusively when nothing is
// there, replaced when the job's own mark is there; anything else at the path is left
// alone and reported. A link without validators leaves no mark (the job's own old mark
// is dropped), since there is nothing to compare later.
CoreResult<void> write_resume_mark(const std::filesystem::path& save_path, const ResumeMark& mark);
// The mark beside `save_path`; none when there is none, it cannot be read or a link is there.
std::optional<ResumeMark> read_resume_mark(const std::filesystem::path& save_path);
// Deletes the mark beside `save_path` when it is the job's own (see is_own_resume_mark);
// a missing one, or a file the job did not make, is left as it is.
void remove_resume_mark(const std::filesystem::path& save_path, const Uuid& job);

}  // namespace wendrill_core

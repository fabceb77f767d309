#pragma once
// The output file of a file job: opening it for a run under the rule of output_file.h,
// telling whether the ranges stored for it still describe it, and checking before
// completion that the file at the job's path is the one the run wrote.
//
// Thread contract: blocking file calls; callers run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core_error.h"
#include "engine/output_file.h"

namespace wendrill_core {

struct OpenedOutput {
  std::shared_ptr<OutputFile> file;
  FileIdentity identity;
  // Created by this open: the job's record must keep the new identity.
  bool made = false;
  // The stored ranges do not describe this file: every range starts again at 0.
  bool reset_ranges = false;
};

// Creates the folder, opens the job's file (never truncating one that is there) and sizes
// it to `total`. `known`: the identity the job recorded for the file it made; a job that
// recorded none but holds bytes (`stored_written` > 0, a row from before identities were
// kept) takes a regular file with one link as its own. `job`: the job's id, which the file
// it makes carries (output_file.h). None when something the job did
// not make is at the path: it is left as it is, and the caller takes another name. The
// stored ranges are reset when `force_reset` is set, when the file is new, or when it has
// not the length they imply. A reset file of unknown size is emptied, so nothing of the
// earlier bytes stays behind the new ones.
CoreResult<std::optional<OpenedOutput>> open_job_output(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> total,
                                                        std::uint64_t stored_written, std::optional<FileIdentity> known,
                                                        const std::string& job, bool force_reset);

// True when the file at `path` is still `written`, has no other name and has `size` bytes
// (at least `size` when `at_least`).
bool output_intact(const std::filesystem::path& path, const FileIdentity& written, std::uint64_t size,
                   bool at_least = false);

}  // namespace wendrill_core

#pragma once
// The output file of a file job: opening it for a run, telling whether the ranges stored
// for it still describe it, and checking before completion that the file at the job's
// path is the one the run wrote.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/core_error.h"
#include "engine/output_file.h"

namespace wendrill_core {

struct OpenedOutput {
  std::shared_ptr<OutputFile> file;
  FileIdentity identity;
  // The stored ranges do not describe this file: every range starts again at 0.
  bool reset_ranges = false;
};

// Creates the folder, opens the file (never truncating it) and sizes it to `total`. The
// stored ranges are reset when `force_reset` is set, or when bytes were written before
// (`stored_written` > 0) and the file is missing, is not the file `known` (the one this
// job opened last) or has not the length they imply. A reset file of unknown size is
// emptied, so nothing of the earlier file stays behind the new bytes.
CoreResult<OpenedOutput> open_job_output(const std::filesystem::path& path, std::optional<std::uint64_t> total,
                                         std::uint64_t stored_written, std::optional<FileIdentity> known,
                                         bool force_reset);

// True when the file at `path` is still `written` and has `size` bytes.
bool output_intact(const std::filesystem::path& path, const FileIdentity& written, std::uint64_t size);

}  // namespace wendrill_core

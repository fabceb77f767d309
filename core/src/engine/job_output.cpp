/*
 * Opens a job's output file, weighs its length against the stored progress, resizes it where
 * needed and reads its identity last. That identity is what output_intact later compares with the
 * file at the path, to notice one put there in its place.
 */
#include "engine/job_output.h"

namespace wendrill_core {

CoreResult<std::optional<OpenedOutput>> open_job_output(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> total,
                                                        std::uint64_t stored_written, std::optional<FileIdentity> known,
                                                        const std::string& job, bool force_reset) {
  using Result = CoreResult<std::optional<OpenedOutput>>;
  const bool sized = total && *total > 0;
  auto opened = OutputFile::open(path, KnownFile{known, job, stored_written > 0 && !known});
  if (!opened) return fail(std::move(opened).error());
  if (opened->found == OutputFile::Found::NotOurs) return Result(std::nullopt);
  OpenedOutput out;
  out.file = std::move(opened->file);
  out.made = opened->found == OutputFile::Found::Made;
  // A new file holds none of the stored bytes, so progress above 0 cannot stand.
  out.reset_ranges = force_reset || (out.made && stored_written > 0);
  if (!out.reset_ranges && stored_written > 0) {
    auto length = out.file->length();
    if (!length) return fail(std::move(length).error());
    bool fits = *length == (sized ? *total : stored_written);
    // With total 100, 40 bytes stored and a length of 60, the file is grown to 100 here, and the
    // ranges are kept only if grown() is then false.
    if (!fits && sized && *length < *total && *length >= stored_written) {
      // A folder that cannot grow a file ahead leaves it as long as its writes went.
      auto grown = out.file->set_length(*total);
      if (!grown) return fail(std::move(grown).error());
      fits = !out.file->grown();
    }
    out.reset_ranges = !fits;
  }
  // A file of unknown size whose ranges are kept must skip this: set_length(0) would drop its
  // bytes.
  if (sized || out.reset_ranges) {
    auto resized = out.file->set_length(sized ? *total : 0);
    if (!resized) return fail(std::move(resized).error());
  }
  auto identity = out.file->identity();
  if (!identity) return fail(std::move(identity).error());
  out.identity = *identity;
  return Result(std::move(out));
}

bool output_intact(const std::filesystem::path& path, const FileIdentity& written, std::uint64_t size, bool at_least) {
  const auto facts = file_facts(path);
  // The link test comes first, so the facts are read only once it has passed.
  if (!single_link(facts) || facts->identity != written) return false;
  return at_least ? facts->size >= size : facts->size == size;
}

}  // namespace wendrill_core

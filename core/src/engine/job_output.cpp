#include "engine/job_output.h"

namespace wendrill_core {

CoreResult<OpenedOutput> open_job_output(const std::filesystem::path& path, std::optional<std::uint64_t> total,
                                         std::uint64_t stored_written, std::optional<FileIdentity> known,
                                         bool force_reset) {
  if (path.has_parent_path()) {
    auto made = create_folders(path.parent_path());
    if (!made) return fail(std::move(made).error());
  }
  const bool sized = total && *total > 0;
  OpenedOutput out;
  out.reset_ranges = force_reset;
  if (!out.reset_ranges && stored_written > 0) {
    const auto facts = file_facts(path);
    const std::uint64_t expected = sized ? *total : stored_written;
    out.reset_ranges = !facts || facts->size != expected || (known && facts->identity != *known);
  }
  auto f = OutputFile::open(path);
  if (!f) return fail(std::move(f).error());
  out.file = std::move(*f);
  if (sized || out.reset_ranges) {
    auto resized = out.file->set_length(sized ? *total : 0);
    if (!resized) return fail(std::move(resized).error());
  }
  auto identity = out.file->identity();
  if (!identity) return fail(std::move(identity).error());
  out.identity = *identity;
  return out;
}

bool output_intact(const std::filesystem::path& path, const FileIdentity& written, std::uint64_t size) {
  const auto facts = file_facts(path);
  return facts && facts->identity == written && facts->size == size;
}

}  // namespace wendrill_core

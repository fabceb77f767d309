#pragma once
// The small files a download keeps beside its data (a resume mark, a stream's placing
// plan, segment addresses and sources): read without ever following a link at their
// path, and replaced whole, so a reader never sees half of one.
//
// Thread contract: plain blocking file calls, safe on any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core_error.h"

namespace wendrill_core {

// The text of the regular file at `path`, read without following a link there; none when
// it is missing, a link or anything but a regular file, longer than `limit` bytes, or
// unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::optional<std::size_t> limit = std::nullopt);

// Writes `text` under a fresh name beside `path` and renames it over `path`. An Io error
// "cannot write <path>: <reason>" when a step fails; the fresh file is then gone.
CoreResult<void> replace_small_file(const std::filesystem::path& path, std::string_view text);

// The same for the file `name` in the folder `dir_fd` (at `dir` for messages): every step
// goes through the folder's descriptor, wherever its path now leads.
std::optional<std::string> read_small_file_at(int dir_fd, const std::string& name,
                                              std::optional<std::size_t> limit = std::nullopt);
CoreResult<void> replace_small_file_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                       std::string_view text);

}  // namespace wendrill_core

#pragma once
// Auto-sort: the folder a finished file belongs in by its extension, and
// the move into it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/sort_rule.h"

namespace wendrill_core {

// The `folder` of the first rule listing the file name's last extension
// (ASCII case ignored, leading dots of a rule extension ignored), or none.
std::optional<std::string> find_sort_folder(const std::vector<SortRule>& rules, std::string_view file_name);

// Files the download at `current` by type: into `default_dir` joined with the
// rule's folder (an absolute rule folder as it is), created when missing,
// under `file_name` or the next free "stem (n).ext" up to 999. Never replaces
// a file. The new path, or none when nothing matched or the file stayed.
std::optional<std::filesystem::path> file_by_type(const std::vector<SortRule>& rules,
                                                  const std::optional<std::filesystem::path>& default_dir,
                                                  const std::filesystem::path& current, std::string_view file_name);

}  // namespace wendrill_core

#pragma once
#include <optional>
#include <string>

#include "app_records/app_settings.h"

namespace wendrill {

// Whether a new download into `folder` is sorted by file type: never while sorting is
// off; always when no folder or a blank one is given; otherwise only when the folder,
// trimmed and without trailing "\" and "/", equals `download_dir` without them.
bool auto_sort_applies(const AppSettings& settings, const std::optional<std::string>& folder);

}  // namespace wendrill

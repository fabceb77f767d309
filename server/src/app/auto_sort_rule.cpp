/*
 * Decides whether a download's folder counts as the default one, comparing text only.
 */
#include "app/auto_sort_rule.h"

#include "base/white_space.h"

namespace wendrill {

namespace {
std::string_view strip_separators(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool auto_sort_applies(const AppSettings& settings, const std::optional<std::string>& folder) {
  if (!settings.sort_enabled) return false;
  if (!folder) return true;
  std::string_view trimmed = wendrill_core::trim_white_space(*folder);
  if (trimmed.empty()) return true;
  return strip_separators(trimmed) == strip_separators(settings.download_dir);
}

}  // namespace wendrill

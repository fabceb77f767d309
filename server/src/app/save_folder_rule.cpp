#include "app/save_folder_rule.h"

#include "base/white_space.h"
#include "engine/folder_rules.h"

namespace wendrill {

std::optional<std::string> save_folder_refusal(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  const std::string_view text = wendrill_core::trim_white_space(*folder);
  if (text.empty()) return std::nullopt;
  auto ok = wendrill_core::check_folder_text(text, "save_dir");
  if (!ok) return wendrill_core::error_message(ok.error());
  return std::nullopt;
}

}  // namespace wendrill

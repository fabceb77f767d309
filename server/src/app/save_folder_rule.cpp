#include "app/save_folder_rule.h"

#include "base/white_space.h"
#include "engine/folder_rules.h"

namespace wendrill {

std::string form_save_folder(std::string_view text, const std::optional<std::filesystem::path>& home) {
  const std::string_view t = wendrill_core::trim_white_space(text);
  if (!home || t.empty() || t[0] != '~' || (t.size() > 1 && t[1] != '/')) return std::string(t);
  std::string out = home->string();
  const std::string_view rest = t.substr(1);  // "" or "/..."
  if (!rest.empty() && !out.empty() && out.back() == '/') out.pop_back();
  return out + std::string(rest);
}

std::string form_save_folder(std::string_view text) {
  return form_save_folder(text, wendrill_core::user_home_folder());
}

std::optional<std::string> form_save_folder_or_none(std::string_view text) {
  std::string folder = form_save_folder(text);
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::optional<std::string> save_folder_refusal(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  const std::string text = form_save_folder(*folder);
  if (text.empty()) return std::nullopt;
  auto ok = wendrill_core::check_folder_text(text, "save_dir");
  if (!ok) return wendrill_core::error_message(ok.error());
  return std::nullopt;
}

}  // namespace wendrill

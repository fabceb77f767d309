/*
 * Turns a stored settings record into the texts, lists and flags that the forms edit.
 * settings_edit_copies uses the three text helpers above it, while new_download_defaults takes
 * just the folder and the chunk count. Nothing here keeps state; each call returns fresh values.
 */
#include "ui/settings_text.h"

namespace wendrill::ui {

// 1,536 bytes per second gives "1". A limit under 1,024 gives "0", which is not the empty text of
// no limit.
std::string speed_limit_text(std::optional<std::uint64_t> bps) { return bps ? std::to_string(*bps / 1024) : ""; }

std::string auto_delete_text(std::optional<std::uint64_t> seconds) {
  return seconds ? std::to_string(*seconds / 3600) : "";
}

std::string extensions_text(const std::vector<std::string>& extensions) {
  std::string out;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) out += ", ";
    out += extensions[i];
  }
  return out;
}

}  // namespace wendrill::ui

namespace wendrill::ui {

SettingsEdit settings_edit_copies(const AppSettings& s) {
  SettingsEdit e;
  e.download_dir = s.download_dir;
  e.chunks = std::to_string(s.default_chunks);
  e.max_concurrent = std::to_string(s.max_concurrent);
  e.speed_limit = speed_limit_text(s.global_speed_limit_bps);
  e.auto_delete = auto_delete_text(s.default_auto_delete_secs);
  e.metered_cap = std::to_string(s.metered_cap_mb);
  e.schedule_rules = s.schedule;
  e.sort_rules = s.sort_rules;
  // Runs in the order of sort_rules, so index i in both vectors means the same rule; code that
  // adds, removes or moves a rule must change both.
  for (const auto& rule : s.sort_rules) e.sort_rule_extensions.push_back(extensions_text(rule.extensions));
  e.bonding_selected.insert(s.bonding_links.begin(), s.bonding_links.end());
  e.bonding_metered_selected.insert(s.bonding_metered.begin(), s.bonding_metered.end());
  e.autostart = s.autostart;
  e.prompt_save_location = s.prompt_save_location;
  e.show_download_dialog = s.show_download_dialog;
  e.bonding_enabled = s.bonding_enabled;
  e.keep_awake = s.keep_awake;
  e.pause_on_metered = s.pause_on_metered;
  e.sort_enabled = s.sort_enabled;
  e.scan_defender = s.scan_defender;
  e.always_checksum = s.always_checksum;
  e.auto_find_checksum = s.auto_find_checksum;
  e.metered_policy = s.metered_policy;
  return e;
}

NewDownloadDefaults new_download_defaults(const AppSettings& s) {
  return {s.download_dir, std::to_string(s.default_chunks)};
}

}  // namespace wendrill::ui

#pragma once
// How stored settings become the values the Settings page and the New
// download form edit.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_records/app_settings.h"

namespace wendrill::ui {

// Whole KB/s, rounded down; "" for no limit.
std::string speed_limit_text(std::optional<std::uint64_t> bytes_per_second);
// Whole hours, rounded down; "" for keep forever.
std::string auto_delete_text(std::optional<std::uint64_t> seconds);
// Extensions joined with ", ".
std::string extensions_text(const std::vector<std::string>& extensions);

// The edit copies of every setting, made once when the window is created;
// the Settings page builds a whole new record from them when it saves.
struct SettingsEdit {
  std::string download_dir;
  std::string chunks;
  std::string max_concurrent;
  std::string speed_limit;
  std::string auto_delete;
  std::string metered_cap;
  std::vector<ScheduleRule> schedule_rules;
  std::vector<wendrill_core::SortRule> sort_rules;
  std::vector<std::string> sort_rule_extensions;  // one text per sort rule
  std::set<std::string> bonding_selected;
  std::set<std::string> bonding_metered_selected;
  bool autostart = false;
  bool prompt_save_location = false;
  bool show_download_dialog = false;
  bool bonding_enabled = false;
  bool keep_awake = false;
  bool pause_on_metered = false;
  bool sort_enabled = false;
  bool scan_defender = false;
  bool always_checksum = false;
  bool auto_find_checksum = false;
  MeteredPolicy metered_policy = MeteredPolicy::Cap;

  friend bool operator==(const SettingsEdit&, const SettingsEdit&) = default;
};
SettingsEdit settings_edit_copies(const AppSettings& settings);

// The New download form's starting texts: the save folder and the chunk count.
struct NewDownloadDefaults {
  std::string save_dir;
  std::string chunks;
};
NewDownloadDefaults new_download_defaults(const AppSettings& settings);

}  // namespace wendrill::ui

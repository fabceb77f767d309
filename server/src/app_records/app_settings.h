#pragma once
// The user's whole configuration, stored as row 1 of the settings table and served by
// "/api/settings".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_records/schedule_rule.h"
#include "base/result.h"
#include "json/json_error.h"
#include "records/metered_policy.h"
#include "records/sort_rule.h"

namespace wendrill {

using wendrill_core::MeteredPolicy;

// The member defaults are those of default_settings(); an absent key in a read keeps them.
struct AppSettings {
  std::string download_dir;
  std::uint32_t default_chunks = 8;
  std::uint32_t max_concurrent = 6;
  std::optional<std::uint64_t> global_speed_limit_bps;
  bool autostart = true;
  std::optional<std::uint64_t> default_auto_delete_secs;
  bool prompt_save_location = true;
  bool show_download_dialog = true;
  bool bonding_enabled = false;
  std::vector<std::string> bonding_links;    // IP address texts
  std::vector<std::string> bonding_metered;  // IP address texts
  MeteredPolicy metered_policy = MeteredPolicy::Cap;
  std::uint64_t metered_cap_mb = 50;
  std::vector<ScheduleRule> schedule;
  bool pause_on_metered = false;
  bool keep_awake = true;
  bool sort_enabled = false;
  std::vector<wendrill_core::SortRule> sort_rules = wendrill_core::default_sort_rules();
  bool scan_defender = false;
  bool always_checksum = false;
  bool auto_find_checksum = false;
  std::optional<std::string> ignored_update_version;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The record used when no settings row exists.
AppSettings default_settings();

std::string settings_to_json(const AppSettings& settings);
// Strict readers (object or array form); the byte reader is for request and answer bodies.
// A refusal carries the path of the failing value, e.g. "schedule[0].start".
wendrill_core::Result<AppSettings, wendrill_core::json::ReadError> settings_from_json(std::string_view text);
wendrill_core::Result<AppSettings, wendrill_core::json::ReadError> settings_from_json_bytes(
    std::span<const std::uint8_t> bytes);

bool read_json(wendrill_core::json::Reader& r, AppSettings& settings);
void write_json(wendrill_core::json::Writer& w, const AppSettings& settings);

}  // namespace wendrill

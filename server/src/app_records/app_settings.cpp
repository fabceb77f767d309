/*
 * Converts the user's settings to JSON and back, with one field table serving both directions so
 * that key names and order stay in step. The text and byte readers pass their input to the
 * document reader for AppSettings, which works through the same table by way of read_json.
 */
#include "app_records/app_settings.h"

#include "json/record_fields.h"

namespace wendrill {

namespace json = wendrill_core::json;

AppSettings default_settings() { return AppSettings{}; }

namespace {

using json::D;
using json::R;

// The record parameter is generic, so one table binds to a const record for writing and to a
// mutable one for reading. The order is part of the format: the array form carries no keys, so a
// field inserted in the middle would shift the meaning of the values after it.
constexpr auto kAppSettingsFields = [](auto& s, auto&& each) {
  each("download_dir", s.download_dir, R);
  each("default_chunks", s.default_chunks, R);
  each("max_concurrent", s.max_concurrent, R);
  each("global_speed_limit_bps", s.global_speed_limit_bps, D);
  each("autostart", s.autostart, R);
  each("default_auto_delete_secs", s.default_auto_delete_secs, D);
  each("prompt_save_location", s.prompt_save_location, D);
  each("show_download_dialog", s.show_download_dialog, D);
  each("bonding_enabled", s.bonding_enabled, D);
  each("bonding_links", s.bonding_links, D);
  each("bonding_metered", s.bonding_metered, D);
  each("metered_policy", s.metered_policy, D);
  each("metered_cap_mb", s.metered_cap_mb, D);
  each("schedule", s.schedule, D);
  each("pause_on_metered", s.pause_on_metered, D);
  each("keep_awake", s.keep_awake, D);
  each("sort_enabled", s.sort_enabled, D);
  each("sort_rules", s.sort_rules, D);
  each("scan_defender", s.scan_defender, D);
  each("always_checksum", s.always_checksum, D);
  each("auto_find_checksum", s.auto_find_checksum, D);
  each("ignored_update_version", s.ignored_update_version, D);
};

}  // namespace

bool read_json(json::Reader& r, AppSettings& s) {
  return json::read_fields(r, "AppSettings", s, kAppSettingsFields, 6);
}

void write_json(json::Writer& w, const AppSettings& s) { json::write_fields(w, s, kAppSettingsFields); }

std::string settings_to_json(const AppSettings& settings) { return json::to_json(settings); }

wendrill_core::Result<AppSettings, json::ReadError> settings_from_json(std::string_view text) {
  return json::read_document<AppSettings>(text);
}

wendrill_core::Result<AppSettings, json::ReadError> settings_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::read_document_bytes<AppSettings>(bytes);
}

}  // namespace wendrill

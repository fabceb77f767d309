#include "app_records/app_settings.h"

#include <array>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill {

namespace json = wendrill_core::json;

namespace {
constexpr std::array<std::string_view, 3> kPolicyWords = {"skip", "cap", "allow"};
}

std::string_view metered_policy_word(MeteredPolicy policy) { return kPolicyWords[static_cast<std::size_t>(policy)]; }

AppSettings default_settings() { return AppSettings{}; }

bool read_json(json::Reader& r, MeteredPolicy& policy) {
  std::size_t i = 0;
  if (!r.read_enum(kPolicyWords, i)) return false;
  policy = static_cast<MeteredPolicy>(i);
  return true;
}

void write_json(json::Writer& w, MeteredPolicy policy) { w.string(metered_policy_word(policy)); }

bool read_json(json::Reader& r, AppSettings& s) {
  using json::defaulted;
  using json::Field;
  using json::Presence;
  using json::required;
  return r.read_record("AppSettings",
                       {
                           required("download_dir", s.download_dir),
                           required("default_chunks", s.default_chunks),
                           required("max_concurrent", s.max_concurrent),
                           defaulted("global_speed_limit_bps", s.global_speed_limit_bps),
                           required("autostart", s.autostart),
                           defaulted("default_auto_delete_secs", s.default_auto_delete_secs),
                           defaulted("prompt_save_location", s.prompt_save_location),
                           defaulted("show_download_dialog", s.show_download_dialog),
                           defaulted("bonding_enabled", s.bonding_enabled),
                           defaulted("bonding_links", s.bonding_links),
                           defaulted("bonding_metered", s.bonding_metered),
                           defaulted("metered_policy", s.metered_policy),
                           defaulted("metered_cap_mb", s.metered_cap_mb),
                           Field{"schedule", Presence::Defaulted,
                                 [&s](json::Reader& rr) { return read_schedule_rules(rr, s.schedule); }},
                           defaulted("pause_on_metered", s.pause_on_metered),
                           defaulted("keep_awake", s.keep_awake),
                           defaulted("sort_enabled", s.sort_enabled),
                           Field{"sort_rules", Presence::Defaulted,
                                 [&s](json::Reader& rr) { return wendrill_core::read_sort_rules(rr, s.sort_rules); }},
                           defaulted("scan_defender", s.scan_defender),
                           defaulted("always_checksum", s.always_checksum),
                           defaulted("auto_find_checksum", s.auto_find_checksum),
                           defaulted("ignored_update_version", s.ignored_update_version),
                       },
                       6);
}

void write_json(json::Writer& w, const AppSettings& s) {
  w.begin_object()
      .field("download_dir", s.download_dir)
      .field("default_chunks", s.default_chunks)
      .field("max_concurrent", s.max_concurrent)
      .field("global_speed_limit_bps", s.global_speed_limit_bps)
      .field("autostart", s.autostart)
      .field("default_auto_delete_secs", s.default_auto_delete_secs)
      .field("prompt_save_location", s.prompt_save_location)
      .field("show_download_dialog", s.show_download_dialog)
      .field("bonding_enabled", s.bonding_enabled)
      .field("bonding_links", s.bonding_links)
      .field("bonding_metered", s.bonding_metered)
      .field("metered_policy", s.metered_policy)
      .field("metered_cap_mb", s.metered_cap_mb);
  write_schedule_rules(w, s.schedule);
  w.field("pause_on_metered", s.pause_on_metered)
      .field("keep_awake", s.keep_awake)
      .field("sort_enabled", s.sort_enabled);
  wendrill_core::write_sort_rules(w, s.sort_rules);
  w.field("scan_defender", s.scan_defender)
      .field("always_checksum", s.always_checksum)
      .field("auto_find_checksum", s.auto_find_checksum)
      .field("ignored_update_version", s.ignored_update_version)
      .end_object();
}

std::string settings_to_json(const AppSettings& settings) { return json::to_json(settings); }

wendrill_core::Result<AppSettings, json::ReadError> settings_from_json(std::string_view text) {
  return json::read_document<AppSettings>(text);
}

wendrill_core::Result<AppSettings, json::ReadError> settings_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::read_document_bytes<AppSettings>(bytes);
}

}  // namespace wendrill

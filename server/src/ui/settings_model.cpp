/*
 * Turns the texts and flags of the settings form into a settings record, and prepares the adapter
 * rows and status line the form draws. settings_from_edit reads one set of edit copies into a full
 * record; merge_settings_edit runs it on the edits and on their starting point, then lays the
 * differences over the record in force. The rule and day helpers serve the edit copies, so their
 * changes reach a stored record only through that merge.
 */
#include "ui/settings_model.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/white_space.h"
#include "net/ip_address.h"
#include "ui/typed_number.h"

namespace wendrill::ui {

std::vector<std::string> parse_extension_list(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  const auto flush = [&] {
    // Only dots at the front go: ".ZIP" becomes "zip" and "tar.gz" keeps its inner dot. A piece of
    // dots alone, or the empty one between a comma and a space, adds nothing.
    std::size_t dots = 0;
    while (dots < piece.size() && piece[dots] == '.') ++dots;
    if (dots < piece.size()) {
      out.push_back(wendrill_core::to_lower_ascii(std::string_view(piece).substr(dots)));
    }
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      flush();
      ++i;
    } else if (const std::size_t ws = wendrill_core::white_space_length_at(text, i); ws > 0) {
      flush();
      // A Unicode space can take several bytes; a step of one would leave its other bytes in the
      // next piece.
      i += ws;
    } else {
      piece.push_back(text[i]);
      ++i;
    }
  }
  flush();
  return out;
}

std::uint32_t count_from_text(std::string_view text, std::uint32_t fallback) {
  // The clamp covers the fallback too; "0" gives 1 and "100" gives 32.
  return std::clamp<std::uint32_t>(parse_typed_u32(text).value_or(fallback), 1, 32);
}

std::uint64_t metered_cap_from_text(std::string_view text) {
  return std::max<std::uint64_t>(parse_trimmed_u64(text).value_or(50), 1);
}

AppSettings settings_from_edit(const SettingsEdit& e, const std::optional<std::string>& ignored_update_version) {
  AppSettings s;
  s.download_dir = std::string(wendrill_core::trim_white_space(e.download_dir));
  s.default_chunks = count_from_text(e.chunks, 8);
  s.max_concurrent = count_from_text(e.max_concurrent, 6);
  s.global_speed_limit_bps = speed_limit_from_text(e.speed_limit);
  s.autostart = e.autostart;
  s.default_auto_delete_secs = hours_from_text(e.auto_delete);
  s.prompt_save_location = e.prompt_save_location;
  s.show_download_dialog = e.show_download_dialog;
  s.bonding_enabled = e.bonding_enabled;
  // A std::set is already in ascending byte order.
  s.bonding_links.assign(e.bonding_selected.begin(), e.bonding_selected.end());
  s.bonding_metered.assign(e.bonding_metered_selected.begin(), e.bonding_metered_selected.end());
  s.metered_policy = e.metered_policy;
  s.metered_cap_mb = metered_cap_from_text(e.metered_cap);
  s.schedule = e.schedule_rules;
  s.pause_on_metered = e.pause_on_metered;
  s.keep_awake = e.keep_awake;
  s.sort_enabled = e.sort_enabled;
  s.sort_rules.clear();
  // Rules and extension texts are two lists paired by index; the shorter length keeps both reads
  // in range and drops an entry without a partner.
  const std::size_t rules = std::min(e.sort_rules.size(), e.sort_rule_extensions.size());
  for (std::size_t i = 0; i < rules; ++i) {
    s.sort_rules.push_back({e.sort_rules[i].name, parse_extension_list(e.sort_rule_extensions[i]),
                            std::string(wendrill_core::trim_white_space(e.sort_rules[i].folder))});
  }
  s.scan_defender = e.scan_defender;
  s.always_checksum = e.always_checksum;
  s.auto_find_checksum = e.auto_find_checksum;
  s.ignored_update_version = ignored_update_version;
  return s;
}

AppSettings merge_settings_edit(const AppSettings& current, const SettingsEdit& edit, const SettingsEdit& base) {
  // Records are compared, not texts: with "32" at the start and "40" now, both read as 32, so the
  // record in force keeps its chunk count.
  const AppSettings mine = settings_from_edit(edit, current.ignored_update_version);
  const AppSettings from = settings_from_edit(base, current.ignored_update_version);
  AppSettings out = current;
  // Each setting edited on the page needs its own call below, or its edits are dropped at saving.
  // A list counts as one value: one changed rule brings the edit's whole list.
  const auto take = [&](auto member) {
    if (!(mine.*member == from.*member)) out.*member = mine.*member;
  };
  take(&AppSettings::download_dir);
  take(&AppSettings::default_chunks);
  take(&AppSettings::max_concurrent);
  take(&AppSettings::global_speed_limit_bps);
  take(&AppSettings::autostart);
  take(&AppSettings::default_auto_delete_secs);
  take(&AppSettings::prompt_save_location);
  take(&AppSettings::show_download_dialog);
  take(&AppSettings::bonding_enabled);
  take(&AppSettings::bonding_links);
  take(&AppSettings::bonding_metered);
  take(&AppSettings::metered_policy);
  take(&AppSettings::metered_cap_mb);
  take(&AppSettings::schedule);
  take(&AppSettings::pause_on_metered);
  take(&AppSettings::keep_awake);
  take(&AppSettings::sort_enabled);
  take(&AppSettings::sort_rules);
  take(&AppSettings::scan_defender);
  take(&AppSettings::always_checksum);
  take(&AppSettings::auto_find_checksum);
  // ignored_update_version is not edited on the page: the record in force keeps it.
  return out;
}

std::vector<AdapterRow> adapter_rows(const std::vector<wendrill_core::NetAdapter>& adapters,
                                     const std::set<std::string>& selected) {
  std::vector<AdapterRow> rows;
  std::set<std::string> listed;
  for (const auto& a : adapters) {
    rows.push_back({a.name, a.ip.to_string(), a.metered});
    listed.insert(rows.back().address);
  }
  // A selected address without an adapter still gets a row, which gives the user a box to untick.
  for (const std::string& text : selected) {
    if (listed.count(text) != 0) continue;
    const auto ip = wendrill_core::IpAddress::parse(text);
    if (!ip) continue;
    rows.push_back({text + " (not connected)", ip->to_string(), false});
  }
  return rows;
}

BondingStatus bonding_status(std::size_t n) {
  if (n < 2) return {"Select at least two adapters to turn bonding on", false};
  return {std::to_string(n) + " connections will be combined", true};
}

void set_member(std::set<std::string>& set, const std::string& text, bool member) {
  if (member) {
    set.insert(text);
  } else {
    set.erase(text);
  }
}

void toggle_day(std::vector<std::uint8_t>& days, std::uint8_t day) {
  if (std::find(days.begin(), days.end(), day) != days.end()) {
    std::erase(days, day);
  } else {
    days.push_back(day);
    // Sorting lets a day switched off and on again restore a sorted list: 0, 1, 2 becomes 0, 2 and
    // then 0, 1, 2.
    std::sort(days.begin(), days.end());
  }
}

std::string rule_limit_text(const std::optional<std::uint64_t>& limit_kbps) {
  // No limit gives an empty field, while a limit of 0 gives "0".
  return limit_kbps ? std::to_string(*limit_kbps) : "";
}

std::optional<std::uint64_t> rule_limit_from_text(std::string_view text) { return parse_trimmed_u64(text); }

ScheduleRule new_time_rule() {
  ScheduleRule r;
  r.name = "Work hours";
  // The rule card shows day 0 as Monday, so these are Monday to Friday.
  r.days = {0, 1, 2, 3, 4};
  r.start = "09:00";
  r.end = "17:00";
  r.limit_kbps = 1024;
  r.pause = false;
  return r;
}

void reset_sort_rules(SettingsEdit& edit) {
  edit.sort_rules = wendrill_core::default_sort_rules();
  // Without the clear, the old texts would stay in front and be paired by index with the new
  // rules.
  edit.sort_rule_extensions.clear();
  for (const auto& rule : edit.sort_rules) edit.sort_rule_extensions.push_back(extensions_text(rule.extensions));
}

}  // namespace wendrill::ui

#pragma once
// What the Settings page makes of its edit copies, without drawing: the saved
// record, the extension lists, the adapter rows and the rule edits.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_records/app_settings.h"
#include "net/net_adapter.h"
#include "ui/settings_text.h"

namespace wendrill::ui {

// Pieces between white space (Unicode) and commas, leading dots removed, ASCII
// letters lowered; empty pieces skipped, duplicates kept, in text order.
std::vector<std::string> parse_extension_list(std::string_view text);

// A count field (untrimmed): `fallback` when it does not read, then within 1..32.
std::uint32_t count_from_text(std::string_view text, std::uint32_t fallback);
// The metered data limit field (trimmed): 50 when it does not read, 0 becomes 1.
std::uint64_t metered_cap_from_text(std::string_view text);

// The whole record the edit copies make.
AppSettings settings_from_edit(const SettingsEdit& edit, const std::optional<std::string>& ignored_update_version);

// The record "Save settings" stores: every setting the user edited (its record
// value from `edit` differs from that from `base`, where editing started) takes
// the edit's value; every other one keeps the record in force, so a change made
// elsewhere meanwhile is not undone.
AppSettings merge_settings_edit(const AppSettings& current, const SettingsEdit& edit, const SettingsEdit& base);

// One adapter row of the bonding section.
struct AdapterRow {
  std::string name;
  std::string address;           // the standard text form; the key in the selection sets
  bool windows_metered = false;  // as the system reports it; false for an absent adapter
};
// The listed adapters in order, then a "{} (not connected)" row for every
// selected text that no listed adapter has and that reads as an address.
std::vector<AdapterRow> adapter_rows(const std::vector<wendrill_core::NetAdapter>& adapters,
                                     const std::set<std::string>& selected);
// The line beside "Refresh adapters"; `combined` says it is the green count.
struct BondingStatus {
  std::string text;
  bool combined = false;
};
BondingStatus bonding_status(std::size_t selected_count);

void set_member(std::set<std::string>& set, const std::string& text, bool member);

// A click on a day toggle: a selected day leaves every place it has, another
// day is added and the list sorted.
void toggle_day(std::vector<std::uint8_t>& days, std::uint8_t day);
// The limit field of a rule card, rebuilt every frame.
std::string rule_limit_text(const std::optional<std::uint64_t>& limit_kbps);
// What a changed limit field stores: the trimmed number, or none.
std::optional<std::uint64_t> rule_limit_from_text(std::string_view text);
// The rule "Add a time rule" appends.
ScheduleRule new_time_rule();

// "Reset rules": the built-in rules and their extension texts.
void reset_sort_rules(SettingsEdit& edit);

}  // namespace wendrill::ui

// What the Settings page saves from its edit copies, its extension lists,
// adapter rows and rule edits.
#include "ui/settings_model.h"

#include <gtest/gtest.h>

#include <limits>

#include "ui/typed_number.h"

namespace {

using namespace wendrill;
using namespace wendrill::ui;
using wendrill_core::IpAddress;
using wendrill_core::NetAdapter;
// The result expected when converting a typed number to bytes or seconds would overflow 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SettingsModel, ExtensionListsSplitAtWhiteSpaceAndCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Pieces left empty by neighbouring separators vanish, and all leading dots are dropped while
  // inner ones stay: "..Avi" becomes "avi", "tar.gz" is unchanged and ".." gives nothing. Order
  // and duplicates are kept.
  const std::vector<Case> cases = {
      {"MP4, .mkv  ..Avi,,tar.gz", {"mp4", "mkv", "avi", "tar.gz"}},
      {"", {}},
      {" , . .. ,", {}},
      {"a\tb\nc\u00a0d\u3000e\u2009f", {"a", "b", "c", "d", "e", "f"}},  // no-break, ideographic, thin space
      {"mp4,mp4", {"mp4", "mp4"}},
      {"\u00c9XE .Jpg", {"\u00c9xe", "jpg"}},  // only ASCII letters are lowered
      {"a.b..c", {"a.b..c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_extension_list(c.text), c.want) << c.text;
}

TEST(SettingsModel, TypedNumbersOfTheSavedRecord) {
  struct Case {
    std::string text;
    std::uint32_t chunks;
    std::uint32_t jobs;
  };
  // Readable counts are held within 1 to 32, so "0" gives 1 and "33" gives 32. Text that does not
  // parse gives the fallback passed in, 8 or 6 here. That includes spaces, a second plus sign and
  // 99999999999, which does not fit 32 bits and so is not cut to 32.
  const std::vector<Case> counts = {{"0", 1, 1},   {"33", 32, 32}, {"+4", 4, 4},          {"", 8, 6},
                                    {"abc", 8, 6}, {" 4", 8, 6},   {"99999999999", 8, 6}, {"++4", 8, 6},
                                    {"-3", 8, 6},  {"4 ", 8, 6},   {"32", 32, 32}};
  for (const auto& c : counts) {
    EXPECT_EQ(count_from_text(c.text, 8), c.chunks) << c.text;
    EXPECT_EQ(count_from_text(c.text, 6), c.jobs) << c.text;
  }
  struct Limit {
    std::string text;
    std::optional<std::uint64_t> bps;
  };
  // Limits are trimmed, unlike counts, and multiplied by 1024. A typed "0" stays 0, distinct from
  // the empty text that means no value. 2^54 * 1024 is 2^64, one more than fits, so it saturates;
  // 2^64 itself cannot be read as a number and gives no value.
  const std::vector<Limit> limits = {{"", std::nullopt},
                                     {"   ", std::nullopt},
                                     {"0", 0},
                                     {"100", 100 * 1024},
                                     {" +100 ", 100 * 1024},
                                     {"100k", std::nullopt},
                                     {"5 KB", std::nullopt},
                                     {"5.5", std::nullopt},
                                     {"-5", std::nullopt},
                                     {"++5", std::nullopt},
                                     {"+", std::nullopt},
                                     {"18014398509481984", kMax},  // 2^54 saturates
                                     {"18446744073709551615", kMax},
                                     {"18446744073709551616", std::nullopt}};  // too large for 64 bits
  for (const auto& l : limits) EXPECT_EQ(speed_limit_from_text(l.text), l.bps) << l.text;
  EXPECT_EQ(hours_from_text("2"), 7200u);
  EXPECT_EQ(hours_from_text("two"), std::nullopt);
  EXPECT_EQ(hours_from_text(""), std::nullopt);
  // The smallest number of hours that overflows: 5124095576030431 * 3600 is 18446744073709551600
  // and still fits, one hour more does not.
  EXPECT_EQ(hours_from_text("5124095576030432"), kMax);
  // The form's chunk count is read untrimmed, within 32 bits.
  EXPECT_EQ(parse_typed_u32(" 8"), std::nullopt);
  EXPECT_EQ(parse_typed_u32("8"), 8u);
  EXPECT_EQ(parse_typed_u32("4294967296"), std::nullopt);
  // Unreadable text falls back to 50 and zero is raised to 1. The upper bound of 32 for counts
  // does not apply here, as 200 passes through.
  EXPECT_EQ(metered_cap_from_text(""), 50u);
  EXPECT_EQ(metered_cap_from_text("0"), 1u);
  EXPECT_EQ(metered_cap_from_text("-5"), 50u);
  EXPECT_EQ(metered_cap_from_text(" 200 "), 200u);
}

TEST(SettingsModel, TheSavedRecordComesFromTheEditCopiesAlone) {
  AppSettings stored = default_settings();
  stored.download_dir = "/old";
  stored.bonding_links = {"10.0.0.9"};
  stored.schedule = {new_time_rule()};
  SettingsEdit e = settings_edit_copies(stored);
  // A copy that is saved unchanged gives the record back.
  EXPECT_EQ(settings_from_edit(e, stored.ignored_update_version), stored);

  e.download_dir = "  /home/user/Down loads \t";
  e.chunks = "40";
  // An emptied count falls back to its default, 6, while the emptied auto-delete below is stored
  // as no value.
  e.max_concurrent = "";
  e.speed_limit = "1";
  e.auto_delete = "";
  e.metered_cap = "0";
  e.bonding_enabled = true;
  // The record holds the selection in string order, whatever the order of choosing, and text that
  // is not an address is kept too.
  e.bonding_selected = {"192.168.1.5", "10.0.0.2", "not an address"};
  e.bonding_metered_selected = {"b", "a"};
  e.metered_policy = MeteredPolicy::Allow;
  e.sort_enabled = true;
  // Extensions are edited as text in a list that runs beside sort_rules by index; the saved
  // extensions are parsed from this text and not taken from the rule.
  e.sort_rule_extensions[0] = ".MP4,  mkv";
  e.sort_rules[0].folder = "  Films ";
  e.sort_rule_extensions.pop_back();  // the shorter list decides how many rules are kept
  e.autostart = false;
  e.scan_defender = true;
  // The skipped version is not one of the edit copies, so the caller passes it in to have it kept
  // in the record.
  const AppSettings s = settings_from_edit(e, std::string("1.2.0"));
  EXPECT_EQ(s.download_dir, "/home/user/Down loads");
  EXPECT_EQ(s.default_chunks, 32u);
  EXPECT_EQ(s.max_concurrent, 6u);
  EXPECT_EQ(s.global_speed_limit_bps, 1024u);
  EXPECT_EQ(s.default_auto_delete_secs, std::nullopt);
  EXPECT_EQ(s.metered_cap_mb, 1u);
  EXPECT_TRUE(s.bonding_enabled);
  EXPECT_EQ(s.bonding_links, (std::vector<std::string>{"10.0.0.2", "192.168.1.5", "not an address"}));
  EXPECT_EQ(s.bonding_metered, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.metered_policy, MeteredPolicy::Allow);
  // One extension text was removed, so the last of the six default rules has no partner and is not
  // saved.
  ASSERT_EQ(s.sort_rules.size(), 5u);
  EXPECT_EQ(s.sort_rules[0].name, "Video");
  EXPECT_EQ(s.sort_rules[0].extensions, (std::vector<std::string>{"mp4", "mkv"}));
  EXPECT_EQ(s.sort_rules[0].folder, "Films");
  // The schedule was not touched in the copy and must come through unchanged.
  EXPECT_EQ(s.schedule, stored.schedule);
  EXPECT_FALSE(s.autostart);
  EXPECT_TRUE(s.scan_defender);
  EXPECT_EQ(s.ignored_update_version, "1.2.0");
  // The edit copy still shows what was typed.
  EXPECT_EQ(e.chunks, "40");
}

TEST(SettingsModel, AdapterRowsListTheAdaptersThenSelectedAddressesNotConnected) {
  const std::vector<NetAdapter> adapters = {{"eth0", *IpAddress::parse("10.0.0.2"), false},
                                            {"wlan0", *IpAddress::parse("192.168.1.5"), true}};
  const std::set<std::string> selected = {"10.0.0.2", "172.16.0.1", "fe80::1", "garbage", " 10.0.0.3"};
  const auto rows = adapter_rows(adapters, selected);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "eth0");
  EXPECT_EQ(rows[1].name, "wlan0");
  EXPECT_TRUE(rows[1].windows_metered);
  EXPECT_EQ(rows[2].name, "172.16.0.1 (not connected)");
  EXPECT_EQ(rows[2].address, "172.16.0.1");
  // An address without a connected adapter has no metered flag to take over, so it shows as not
  // metered.
  EXPECT_FALSE(rows[2].windows_metered);
  EXPECT_EQ(rows[3].name, "fe80::1 (not connected)");
  EXPECT_TRUE(adapter_rows({}, {}).empty());

  EXPECT_EQ(bonding_status(1).text, "Select at least two adapters to turn bonding on");
  // Combining begins at two adapters: 0 and 1 are too few, 2 is enough.
  EXPECT_FALSE(bonding_status(0).combined);
  EXPECT_EQ(bonding_status(3).text, "3 connections will be combined");
  EXPECT_TRUE(bonding_status(2).combined);
}

TEST(SettingsModel, RuleEdits) {
  ScheduleRule r = new_time_rule();
  EXPECT_EQ(r.name, "Work hours");
  EXPECT_EQ(r.days, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.start, "09:00");
  EXPECT_EQ(r.end, "17:00");
  EXPECT_EQ(r.limit_kbps, 1024u);
  EXPECT_FALSE(r.pause);
  // Day 6 is not selected, so it is added; day 2 is, so the next call removes it.
  toggle_day(r.days, 6);
  toggle_day(r.days, 2);
  EXPECT_EQ(r.days, (std::vector<std::uint8_t>{0, 1, 3, 4, 6}));
  std::vector<std::uint8_t> twice = {3, 1, 3};  // every place of a selected day goes
  toggle_day(twice, 3);
  EXPECT_EQ(twice, (std::vector<std::uint8_t>{1}));
  toggle_day(twice, 1);
  EXPECT_TRUE(twice.empty());

  EXPECT_EQ(rule_limit_from_text("12x"), std::nullopt);
  EXPECT_EQ(rule_limit_from_text("+"), std::nullopt);
  // Zero is a real limit and differs from no value; rule_limit_text keeps them apart the other
  // way, as "0" and "".
  EXPECT_EQ(rule_limit_from_text(" 0 "), 0u);
  EXPECT_EQ(rule_limit_text(0), "0");
  EXPECT_EQ(rule_limit_text(std::nullopt), "");

  SettingsEdit e;
  // Both lists start with one entry that is not a default, so the checks show that the reset
  // replaces them together. They must match by index, since saving keeps only as many rules as the
  // shorter list has.
  e.sort_rules = {{"Mine", {"x"}, "X"}};
  e.sort_rule_extensions = {"x"};
  reset_sort_rules(e);
  // Fatal on purpose: the checks below index into the list.
  ASSERT_EQ(e.sort_rules.size(), 6u);
  EXPECT_EQ(e.sort_rules[0].folder, "Videos");
  // Joined with a comma and a space, a form parse_extension_list splits again when the page is
  // saved.
  EXPECT_EQ(e.sort_rule_extensions[0], "mp4, mkv, avi, mov, wmv, webm, flv, ts, m4v");
  EXPECT_EQ(e.sort_rule_extensions[5], "exe, msi, msix, apk, dmg, deb, appx");
}

}  // namespace

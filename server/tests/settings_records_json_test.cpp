// The settings record with its time and sort rules, the power status and power action:
// golden texts, refusals, round trips.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "app_records/power_action.h"
#include "app_records/power_status.h"
#include "json/json_reader.h"

namespace wendrill {
namespace {

using wendrill_core::SortRule;
using wendrill_core::json::ErrorCategory;

// Views the string's own bytes without copying, so the string must outlive the span. Passing a
// temporary, as in bytes(settings_with(...)), works because the temporary lives until the whole
// expression, including the parse, has finished.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The exact text settings_to_json must give for default_settings(): no whitespace, a fixed key
// order, and unset optional values written as null rather than left out. Changing a default,
// adding a field or reordering the writer means changing this text too.
constexpr const char* kDefaultSettings =
    R"({"download_dir":"","default_chunks":8,"max_concurrent":6,"global_speed_limit_bps":null,)"
    R"("autostart":true,"default_auto_delete_secs":null,"prompt_save_location":true,)"
    R"("show_download_dialog":true,"bonding_enabled":false,"bonding_links":[],"bonding_metered":[],)"
    R"("metered_policy":"cap","metered_cap_mb":50,"schedule":[],"pause_on_metered":false,)"
    R"("keep_awake":true,"sort_enabled":false,"sort_rules":[)"
    R"({"name":"Video","extensions":["mp4","mkv","avi","mov","wmv","webm","flv","ts","m4v"],"folder":"Videos"},)"
    R"({"name":"Audio","extensions":["mp3","flac","wav","aac","m4a","ogg","opus","wma"],"folder":"Music"},)"
    R"({"name":"Images","extensions":["jpg","jpeg","png","gif","webp","bmp","svg","heic","tiff"],"folder":"Pictures"},)"
    R"({"name":"Documents","extensions":["pdf","doc","docx","xls","xlsx","ppt","pptx","txt","epub","csv","rtf"],"folder":"Documents"},)"
    R"({"name":"Archives","extensions":["zip","rar","7z","tar","gz","bz2","xz","iso"],"folder":"Archives"},)"
    R"({"name":"Programs","extensions":["exe","msi","msix","apk","dmg","deb","appx"],"folder":"Programs"}],)"
    R"("scan_defender":false,"always_checksum":false,"auto_find_checksum":false,"ignored_update_version":null})";

// The keys the reader insists on, without braces so that a test can add members or close the
// object itself. Each value differs from the default ("D" for "", 4 for 8, 2 for 6, false for
// true), so a reader that ignored one and took the default would be caught.
constexpr const char* kRequired = R"("download_dir":"D","default_chunks":4,"max_concurrent":2,"autostart":false)";

// Joins extra on after a comma, so extra must hold at least one member: an empty one would leave a
// trailing comma, which the reader refuses. Repeating a required key in extra gives a duplicate,
// which is how Refusals provokes that error.
std::string settings_with(const std::string& extra) { return std::string("{") + kRequired + "," + extra + "}"; }

// Checks writer and reader each against the fixed text, because a key name that both had wrong in
// the same way would still survive a plain round trip.
TEST(SettingsJson, DefaultsGoldenAndBack) {
  EXPECT_EQ(settings_to_json(default_settings()), kDefaultSettings);
  auto back = settings_from_json(kDefaultSettings);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, default_settings());
}

// Every field away from its default, written and read back byte for byte.
TEST(SettingsJson, EveryFieldSetGoldenAndBack) {
  // If the reader dropped a key, its field would fall back to the default and the comparison with
  // s would fail; that works only while each value here differs from its default. A new field
  // needs a line here and a place in the golden text.
  AppSettings s;
  s.download_dir = "/d";
  s.default_chunks = 3;
  s.max_concurrent = 2;
  s.global_speed_limit_bps = 1024;
  s.autostart = false;
  s.default_auto_delete_secs = 60;
  s.prompt_save_location = false;
  s.show_download_dialog = false;
  s.bonding_enabled = true;
  s.bonding_links = {"10.0.0.2"};
  s.bonding_metered = {"10.0.0.3"};
  s.metered_policy = MeteredPolicy::Allow;
  s.metered_cap_mb = 7;
  // The positions are name, days, start, end, limit_kbps and pause, the order in which the golden
  // text lists the keys.
  s.schedule = {ScheduleRule{"n", {1, 5}, "09:00", "17:00", 8, true}};
  s.pause_on_metered = true;
  s.keep_awake = false;
  s.sort_enabled = true;
  // make_sort_rule takes the folder before the extensions, while the SortRule aggregate and the
  // JSON put the extensions first.
  s.sort_rules = {wendrill_core::make_sort_rule("R", "F", {"x"})};
  s.scan_defender = true;
  s.always_checksum = true;
  s.auto_find_checksum = true;
  s.ignored_update_version = "9.9.9";
  const std::string golden =
      R"({"download_dir":"/d","default_chunks":3,"max_concurrent":2,"global_speed_limit_bps":1024,)"
      R"("autostart":false,"default_auto_delete_secs":60,"prompt_save_location":false,)"
      R"("show_download_dialog":false,"bonding_enabled":true,"bonding_links":["10.0.0.2"],)"
      R"("bonding_metered":["10.0.0.3"],"metered_policy":"allow","metered_cap_mb":7,)"
      R"("schedule":[{"name":"n","days":[1,5],"start":"09:00","end":"17:00","limit_kbps":8,"pause":true}],)"
      R"("pause_on_metered":true,"keep_awake":false,"sort_enabled":true,)"
      R"("sort_rules":[{"name":"R","extensions":["x"],"folder":"F"}],"scan_defender":true,)"
      R"("always_checksum":true,"auto_find_checksum":true,"ignored_update_version":"9.9.9"})";
  EXPECT_EQ(settings_to_json(s), golden);
  auto back = settings_from_json(golden);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Absent keys must take the values of default_settings(), including the six default sort rules, so
// the expected record starts from there and changes only the required fields.
TEST(SettingsJson, OnlyRequiredKeysAndShortArrayTakeAbsentKeyDefaults) {
  AppSettings expected = default_settings();
  expected.download_dir = "D";
  expected.default_chunks = 4;
  expected.max_concurrent = 2;
  expected.autostart = false;
  // The second text has whitespace around the object and an unknown key given twice: unknown keys
  // are skipped, and repeating one is no duplicate error. The third fills fields by position, the
  // nulls standing for the speed limit and the auto-delete time. It stops after six elements and
  // the rest take defaults; five are refused in Refusals.
  for (const std::string& text :
       {std::string("{") + kRequired + "}", std::string(" \n{") + kRequired + ",\"x\":[{}],\"x\":1}\r\n\t",
        std::string(R"(["D",4,2,null,false,null])")}) {
    auto r = settings_from_json(text);
    ASSERT_TRUE(r.ok()) << text << " -> " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
  }
  // A policy may also be written as an object whose single key is the variant name and whose value
  // is null.
  auto allow = settings_from_json(settings_with(R"("metered_policy":{"allow":null})"));
  ASSERT_TRUE(allow.ok()) << allow.error().message();
  EXPECT_EQ(allow->metered_policy, MeteredPolicy::Allow);
  // A value that is present wins over the default even when it is zero or empty: metered_cap_mb 0
  // is accepted, and an empty sort_rules list does not bring the default rules back.
  auto zeros = settings_from_json(
      R"({"download_dir":"","default_chunks":0,"max_concurrent":0,"autostart":true,"metered_cap_mb":0,"sort_rules":[]})");
  ASSERT_TRUE(zeros.ok()) << zeros.error().message();
  EXPECT_EQ(zeros->default_chunks, 0u);
  EXPECT_TRUE(zeros->sort_rules.empty());
}

// The reader checks types, not meaning. Day 7, a repeated day, the time "25:00" and the time "x"
// all pass and are kept as written, so code that uses a rule cannot count on valid times from
// parsing alone.
TEST(ScheduleRuleJson, MinimalRuleUnusualDaysAndArrayForm) {
  auto r = settings_from_json(
      settings_with(R"("schedule":[{"start":"09:00","end":"17:00","other":[1]},)"
                    R"({"name":" n ","days":[7,0,0],"start":"25:00","end":"x","limit_kbps":0,"pause":true},)"
                    R"(["four",[1],"01:00","02:00"]])"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->schedule.size(), 3u);
  // An absent limit stays nullopt, while the 0 in the next rule stays 0; the two must not be
  // merged.
  EXPECT_EQ(r->schedule[0], (ScheduleRule{"", {}, "09:00", "17:00", std::nullopt, false}));
  EXPECT_EQ(r->schedule[1], (ScheduleRule{" n ", {7, 0, 0}, "25:00", "x", 0, true}));
  EXPECT_EQ(r->schedule[2], (ScheduleRule{"four", {1}, "01:00", "02:00", std::nullopt, false}));
  const std::string text = settings_to_json(*r);
  // Whatever form a rule was read in, it is written as an object with all six keys, so the
  // four-element array comes back with explicit null and false. The closing bracket in the
  // expected text also proves that no further rule follows.
  EXPECT_NE(
      text.find(R"("schedule":[{"name":"","days":[],"start":"09:00","end":"17:00","limit_kbps":null,"pause":false},)"
                R"({"name":" n ","days":[7,0,0],"start":"25:00","end":"x","limit_kbps":0,"pause":true},)"
                R"({"name":"four","days":[1],"start":"01:00","end":"02:00","limit_kbps":null,"pause":false}],)"),
      std::string::npos)
      << text;
}

// Value errors are raised as they are met, before the check for missing keys: the inputs with a
// bad default_chunks also lack autostart, yet the number is what gets reported. When several keys
// are missing, the first in field order is named. 4294967296 is one above the largest u32, and the
// 23-element array is one longer than the record.
TEST(SettingsJson, Refusals) {
  const auto S = ErrorCategory::Syntax;
  const auto D = ErrorCategory::Shape;
  // The reason is only the start of the expected message, so a case may shorten it. The path is
  // compared for Shape cases alone; the "." in Syntax cases is a filler.
  struct Case {
    std::string input, reason;
    ErrorCategory category;
    std::string path;
  } cases[] = {
      {"{}", "missing field `download_dir`", D, "."},
      {R"({"download_dir":"","default_chunks":8,"max_concurrent":6})", "missing field `autostart`", D, "."},
      {R"({"autostart":true,"max_concurrent":6})", "missing field `download_dir`", D, "."},
      {settings_with(R"("autostart":true)"), "duplicate field `autostart`", D, "."},
      {settings_with(R"("metered_policy":"Cap")"), "unknown variant `Cap`, expected one of `skip`, `cap`, `allow`", D,
       "metered_policy"},
      {settings_with(R"("metered_policy":"CAP")"), "unknown variant `CAP`", D, "metered_policy"},
      {settings_with(R"("metered_policy":null)"), "expected value", S, "."},
      {settings_with(R"("metered_policy":true)"), "expected value", S, "."},
      {R"({"download_dir":"","default_chunks":8.0})", "invalid type: floating point `8.0`, expected u32", D,
       "default_chunks"},
      {R"({"download_dir":"","default_chunks":"8"})", "invalid type: string \"8\", expected u32", D, "default_chunks"},
      {R"({"download_dir":"","default_chunks":-1})", "invalid value: integer `-1`, expected u32", D, "default_chunks"},
      {R"({"download_dir":"","default_chunks":4294967296})", "invalid value: integer `4294967296`, expected u32", D,
       "default_chunks"},
      {settings_with(R"("metered_cap_mb":-5)"), "invalid value: integer `-5`, expected u64", D, "metered_cap_mb"},
      {settings_with(R"("keep_awake":1)"), "invalid type: integer `1`, expected a boolean", D, "keep_awake"},
      {settings_with(R"("bonding_links":null)"), "invalid type: null, expected a sequence", D, "bonding_links"},
      {settings_with(R"("prompt_save_location":null)"), "invalid type: null, expected a boolean", D,
       "prompt_save_location"},
      {std::string("{") + kRequired + "}x", "trailing characters", S, "."},
      {std::string("{") + kRequired + ",}", "trailing comma", S, "."},
      {"\xEF\xBB\xBF{}", "expected value", S, "."},
      {R"(["D",4,2,null,false])", "invalid length 5, expected struct AppSettings with 22 elements", D, "."},
      {"[\"D\",4,2,null,false,null,true,true,false,[],[],\"cap\",50,[],false,true,false,[],false,false,false,null,1]",
       "invalid length 23, expected struct AppSettings with 22 elements", D, "."},
      {"7", "invalid type: integer `7`, expected struct AppSettings", D, "."},
      // Time rules.
      {settings_with(R"("schedule":null)"), "invalid type: null, expected a sequence", D, "schedule"},
      {settings_with(R"("schedule":[{"start":"09:00","end":"17:00"},{"name":"n"}])"), "missing field `start`", D,
       "schedule[1]"},
      {settings_with(R"("schedule":[{"start":"09:00"}])"), "missing field `end`", D, "schedule[0]"},
      {settings_with(R"("schedule":[{"start":"1","end":"2","days":[256]}])"),
       "invalid value: integer `256`, expected u8", D, "schedule[0].days[0]"},
      {settings_with(R"("schedule":[{"start":"1","end":"2","days":[-1]}])"), "invalid value: integer `-1`, expected u8",
       D, "schedule[0].days[0]"},
      {settings_with(R"("schedule":[{"start":"1","end":"2","days":[1.5]}])"),
       "invalid type: floating point `1.5`, expected u8", D, "schedule[0].days[0]"},
      {settings_with(R"("schedule":[{"start":"1","end":"2","days":null}])"), "invalid type: null, expected a sequence",
       D, "schedule[0].days"},
      {settings_with(R"("schedule":[{"start":"1","end":"2","pause":null}])"), "invalid type: null, expected a boolean",
       D, "schedule[0].pause"},
      {settings_with(R"("schedule":[{"name":"a","name":"a","start":"1","end":"2"}])"), "duplicate field `name`", D,
       "schedule[0]"},
      {settings_with(R"("schedule":[["n",[],"1"]])"), "invalid length 3, expected struct ScheduleRule with 6 elements",
       D, "schedule[0]"},
      {settings_with(R"("schedule":["n"])"), "invalid type: string \"n\", expected struct ScheduleRule", D,
       "schedule[0]"},
      // Sort rules.
      {settings_with(R"("sort_rules":null)"), "invalid type: null, expected a sequence", D, "sort_rules"},
      {settings_with(R"("sort_rules":[{"name":"a","extensions":[]}])"), "missing field `folder`", D, "sort_rules[0]"},
      {settings_with(R"("sort_rules":[["a",[]]])"), "invalid length 2, expected struct SortRule with 3 elements", D,
       "sort_rules[0]"},
      // Syntax faults inside the record.
      {settings_with(R"("ignored_update_version":"\ud800")"), "unexpected end of hex escape", S, "."},
      {settings_with("\"x\":" + std::string(127, '[') + std::string(127, ']')), "recursion limit exceeded", S, "."},
  };
  // The nesting case puts 127 arrays inside the record's own object, which makes 128 levels and is
  // refused; 126 arrays make 127 levels and pass. The arrays sit under an unknown key, so skipped
  // values count towards the limit too.
  for (const auto& c : cases) {
    auto r = settings_from_json(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    const std::string msg = r.error().message();
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(msg.rfind(c.reason, 0), 0u) << c.input << " -> " << msg;
    // No input contains a newline, so the line is 1 throughout; the column is left unchecked.
    EXPECT_NE(msg.find(" at line 1 column "), std::string::npos) << msg;
    EXPECT_EQ(r.error().category, c.category) << c.input << " -> " << msg;
    if (c.category == D) {
      EXPECT_EQ(r.error().path_text(), c.path) << c.input;
    }
  }
  // One level less nests fine.
  EXPECT_TRUE(settings_from_json(settings_with("\"x\":" + std::string(126, '[') + std::string(126, ']'))).ok());
}

TEST(SettingsJson, EscapedKeysAndByteReader) {
  auto escaped = settings_from_json(settings_with(R"("\u006beep_awake":false)"));
  ASSERT_TRUE(escaped.ok()) << escaped.error().message();
  EXPECT_FALSE(escaped->keep_awake);
  auto twice = settings_from_json(settings_with(R"("\u0061utostart":true)"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().reason, "duplicate field `autostart`");

  // Three kinds of malformed UTF-8: a lead byte without its continuation byte, a byte that UTF-8
  // does not use, and an encoded surrogate (U+D800). They sit in an optional string, a list and a
  // nested rule, so strings at each of those depths are checked.
  for (const std::string& text :
       {settings_with("\"ignored_update_version\":\"\xC3\x28\""), settings_with("\"bonding_links\":[\"\xFF\"]"),
        settings_with("\"schedule\":[{\"start\":\"\xED\xA0\x80\",\"end\":\"2\"}]")}) {
    auto r = settings_from_json_bytes(bytes(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().reason, "invalid unicode code point");
  }
  auto good = settings_from_json_bytes(bytes(settings_with("\"ignored_update_version\":\"1.2 é\"")));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->ignored_update_version, std::optional<std::string>("1.2 é"));
}

// Joins zero to four pieces, so empty text occurs as well. The pieces are the ones that strain
// escaping: quotes, backslashes, control characters, DEL and multi-byte characters. Each is whole,
// valid UTF-8, as the byte reader refuses anything else.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {"a", "\"", "\\", "/",    "\x7f", "é",  "😀",
                                                  " ", "\t", "\n", "\x01", "\x1f", "C:", "0"};
  std::string s;
  for (auto n = rng() % 5; n > 0; --n) s += pieces[rng() % pieces.size()];
  return s;
}

// The fixed seed yields the same 300 records on each run, so a failure can be repeated. Adding or
// moving a draw changes all the records after it.
TEST(SettingsJson, RoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    AppSettings s;
    s.download_dir = random_text(rng);
    s.default_chunks = static_cast<std::uint32_t>(rng());
    s.max_concurrent = static_cast<std::uint32_t>(rng() % 3);
    if (rng() % 2) s.global_speed_limit_bps = rng();
    s.autostart = rng() % 2;
    // When set, the value is one of the two extremes. UINT64_MAX would not survive a detour
    // through a double, so this also shows that integers are read exactly.
    if (rng() % 2) s.default_auto_delete_secs = rng() % 2 ? UINT64_MAX : 0;
    s.prompt_save_location = rng() % 2;
    s.show_download_dialog = rng() % 2;
    s.bonding_enabled = rng() % 2;
    for (auto n = rng() % 3; n > 0; --n) s.bonding_links.push_back(random_text(rng));
    for (auto n = rng() % 2; n > 0; --n) s.bonding_metered.push_back(random_text(rng));
    // The cast relies on the three policies being numbered 0 to 2; a fourth would never be drawn
    // until the modulus is raised.
    s.metered_policy = static_cast<MeteredPolicy>(rng() % 3);
    s.metered_cap_mb = rng();
    for (auto n = rng() % 3; n > 0; --n) {
      ScheduleRule rule{random_text(rng), {}, random_text(rng), random_text(rng), std::nullopt, rng() % 2 == 0};
      // The cast keeps the low eight bits, so days range over 0 to 255, which the reader accepts,
      // and not just over weekdays.
      for (auto d = rng() % 4; d > 0; --d) rule.days.push_back(static_cast<std::uint8_t>(rng()));
      if (rng() % 2) rule.limit_kbps = rng() % 3;
      s.schedule.push_back(rule);
    }
    s.pause_on_metered = rng() % 2;
    s.keep_awake = rng() % 2;
    s.sort_enabled = rng() % 2;
    // Two separate draws, so the list may keep its initial rules or lose them, and in either case
    // may gain a random one.
    if (rng() % 2) s.sort_rules.clear();
    if (rng() % 2) s.sort_rules.push_back(SortRule{random_text(rng), {random_text(rng)}, random_text(rng)});
    s.scan_defender = rng() % 2;
    s.always_checksum = rng() % 2;
    s.auto_find_checksum = rng() % 2;
    if (rng() % 2) s.ignored_update_version = random_text(rng);

    const std::string text = settings_to_json(s);
    auto back = settings_from_json_bytes(bytes(text));
    ASSERT_TRUE(back.ok()) << text << " -> " << back.error().message();
    EXPECT_EQ(*back, s) << text;
    // Writing the parsed record again must give identical text, which would reveal a lost field
    // even if the record's equality left it out.
    EXPECT_EQ(settings_to_json(*back), text);
  }
}

TEST(PowerRecordsJson, StatusGoldenAndActionWords) {
  EXPECT_EQ(power_status_to_json(PowerStatus{}),
            R"({"armed":"none","pending_seconds":null,"last_executed":null,"keeping_awake":false,)"
            R"("schedule_note":null,"limit_kbps":null,"holding_downloads":false})");
  // 1536 >> 10 is 1, the limit expected below. The 0 for pending_seconds must be written as 0,
  // since null means that nothing is pending.
  PowerStatus s{
      PowerAction::Hibernate, 0, "Sleep \"now\"", true, "Speed limit from schedule (Night)", 1536 >> 10, true};
  // The x delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // after "Night", which would end a plain raw string early.
  EXPECT_EQ(power_status_to_json(s),
            R"x({"armed":"hibernate","pending_seconds":0,"last_executed":"Sleep \"now\"","keeping_awake":true,)x"
            R"x("schedule_note":"Speed limit from schedule (Night)","limit_kbps":1,"holding_downloads":true})x");

  // Listed by hand, so a new action must be added here to be covered.
  const PowerAction all[] = {PowerAction::None, PowerAction::Quit, PowerAction::Sleep, PowerAction::Hibernate,
                             PowerAction::Shutdown};
  for (PowerAction a : all) {
    // power_action_word gives the bare word, while power_action_from_word reads JSON text, hence
    // the added quotes.
    const std::string word = "\"" + std::string(power_action_word(a)) + "\"";
    auto r = power_action_from_word(word);
    ASSERT_TRUE(r.ok()) << word;
    EXPECT_EQ(*r, a);
  }
  auto object_form = power_action_from_word(R"({"sleep":null})");
  ASSERT_TRUE(object_form.ok());
  EXPECT_EQ(*object_form, PowerAction::Sleep);
  struct Case {
    const char* input;
    const char* reason;
  } cases[] = {
      {R"("Sleep")", "unknown variant `Sleep`, expected one of `none`, `quit`, `sleep`, `hibernate`, `shutdown`"},
      {R"(" sleep")", "unknown variant ` sleep`"},
      {"null", "expected value"},
      {"2", "expected value"},
  };
  // As in Refusals, only the start of the message is compared. Words match exactly: a capital or a
  // leading space makes an unknown variant, while null and numbers are not accepted as an action
  // at all.
  for (const auto& c : cases) {
    auto r = power_action_from_word(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message().rfind(c.reason, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace wendrill

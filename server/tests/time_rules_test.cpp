// Reading rule times, matching rules to local moments and what a match decides.
#include "app/time_rules.h"

#include <gtest/gtest.h>

using namespace wendrill;

namespace {

// Weekdays count from Monday as 0 to Sunday as 6, so the day before kMon is found by wrapping
// round to kSun.
constexpr std::uint8_t kMon = 0, kThu = 3, kFri = 4, kSat = 5, kSun = 6;

// Turns a clock time into the minute of the day that LocalMoment holds: 22:00 on a Friday becomes
// minute 22 * 60 = 1320. Nothing is range-checked here.
LocalMoment at(std::uint8_t day, std::uint32_t hour, std::uint32_t minute) { return {day, hour * 60 + minute}; }

// The times stay text, so a case can pass one that does not parse, such as "24:00". An empty day
// list sets no limit on the day: the 09:00 to 17:00 cases below leave it out and still match on a
// Thursday.
ScheduleRule rule(std::string start, std::string end, std::vector<std::uint8_t> days = {},
                  std::optional<std::uint64_t> kbps = std::nullopt, bool pause = false, std::string name = "") {
  return ScheduleRule{std::move(name), std::move(days), std::move(start), std::move(end), kbps, pause};
}

TEST(TimeRules, ParseHhmm) {
  // An empty optional means the text is refused. White space is dropped around the whole text but
  // not inside it, and one digit or a plus sign will do: "+7:+05" is 7 * 60 + 5 = 425. 4294967296
  // is one more than 32 bits hold, while 4294967295 still fits and has to fail as an hour.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"09:00", 540},  {" \t09:00 \n", 540},  {"7:5", 425},
      {"+7:+05", 425}, {"00:00", 0},          {"23:59", 1439},
      {"09 :00", {}},  {"24:00", {}},         {"12:60", {}},
      {"0930", {}},    {"9.30", {}},          {"-1:00", {}},
      {":30", {}},     {"12:", {}},           {"12:30:00", {}},
      {"+:00", {}},    {"4294967296:00", {}}, {"00004294967295:0", {}},
      {"", {}},        {"1 2:00", {}},
  };
  // The quotes in the message make leading and trailing white space visible.
  for (const auto& [text, minute] : cases) EXPECT_EQ(parse_hhmm(text), minute) << '"' << text << '"';
}

TEST(TimeRules, MatchingByDayAndTime) {
  struct Case {
    ScheduleRule rule;
    LocalMoment moment;
    bool matches;
  };
  // The end lies before the start, so the rule runs from Friday minute 1320 to Saturday minute
  // 360. Only Friday is listed: Saturday 05:59 matches through the day before, while Friday 05:00
  // would need Thursday in the list.
  const ScheduleRule night = rule("22:00", "06:00", {kFri});
  // The start minute belongs to the rule and the end minute does not: 09:00 to 17:00 holds at
  // 16:59 and no longer at 17:00. Equal times cover the whole listed day, and a time that cannot
  // be read makes the rule match nothing.
  const std::vector<Case> cases = {
      // Past midnight: the part after midnight belongs to the day it started on.
      {night, at(kFri, 22, 0), true},
      {night, at(kFri, 23, 59), true},
      {night, at(kSat, 0, 0), true},
      {night, at(kSat, 5, 59), true},
      {night, at(kFri, 5, 0), false},
      {night, at(kSat, 6, 0), false},
      {night, at(kSat, 22, 0), false},
      {night, at(kFri, 12, 0), false},
      {rule("22:00", "06:00", {kSun}), at(kMon, 1, 0), true},  // yesterday wraps to Sunday
      {rule("09:00", "17:00"), at(kThu, 9, 0), true},
      {rule("09:00", "17:00"), at(kThu, 16, 59), true},
      {rule("09:00", "17:00"), at(kThu, 17, 0), false},
      {rule("09:00", "17:00"), at(kThu, 8, 59), false},
      {rule("08:00", "08:00", {kMon}), at(kMon, 0, 0), true},  // whole day
      {rule("08:00", "08:00", {kMon}), at(kMon, 23, 59), true},
      {rule("08:00", "08:00", {kMon}), at(kSun, 12, 0), false},
      {rule("00:00", "23:59", {7, 200}), at(kMon, 12, 0), false},  // no such days
      {rule("24:00", "06:00"), at(kMon, 1, 0), false},
      {rule("9.30", "17:00"), at(kMon, 12, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rule_matches(c.rule, c.moment), c.matches)
        << c.rule.start << "-" << c.rule.end << " day " << int(c.moment.weekday) << " minute " << c.moment.minute;
}

TEST(TimeRules, DecisionFromTheFirstMatchingRule) {
  struct Case {
    std::vector<ScheduleRule> rules;
    std::optional<std::uint64_t> global;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> note;
    bool pause;
    // Thursday noon is minute 720, inside 09:00 to 17:00 and outside 13:00 to 14:00. A case names
    // its own moment only when it needs another one.
    LocalMoment moment = at(kThu, 12, 0);
  };
  // The limit of a rule is multiplied by 1024, so 512 gives 524288, and UINT64_MAX stays at
  // UINT64_MAX instead of wrapping. A limit of 0 and a missing one both mean unlimited. The global
  // limit is passed through unscaled, and only when no rule matches or the matching one pauses.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt, false},
      {{}, 5000, 5000, std::nullopt, false},
      {{rule("13:00", "14:00", {}, 100)}, 5000, 5000, std::nullopt, false},
      {{rule("09:00", "17:00", {}, 512, false, "Office")}, 5000, 524288, "Speed limit from schedule (Office)", false},
      // Unlimited by the rule although a global limit is set.
      {{rule("09:00", "17:00", {}, 0, false, "Zero")}, 5000, std::nullopt, "Unlimited by schedule (Zero)", false},
      {{rule("09:00", "17:00")}, 5000, std::nullopt, "Unlimited by schedule (09:00-17:00)", false},
      // A pause rule keeps the global limit.
      {{rule("09:00", "17:00", {}, 100, true, "Hold")}, 5000, 5000, "Paused by schedule (Hold)", true},
      // The name is kept as stored; a blank one gives way to the times as stored.
      {{rule("22:00", "06:00", {}, 100, false, "   ")},
       std::nullopt,
       102400,
       "Speed limit from schedule (22:00-06:00)",
       false,
       at(kThu, 23, 0)},
      {{rule(" 9:00", "17:00", {}, 1, false, " Desk ")},
       std::nullopt,
       1024,
       "Speed limit from schedule ( Desk )",
       false},
      // Only the first match counts; unreadable rules are skipped.
      {{rule("24:00", "06:00", {}, 1), rule("09:00", "17:00", {}, 2, false, "A"), rule("00:00", "00:00", {}, 3, true)},
       std::nullopt,
       2048,
       "Speed limit from schedule (A)",
       false},
      {{rule("11:00", "13:00", {}, std::nullopt, true, "P"), rule("09:00", "17:00", {}, 2)},
       7,
       7,
       "Paused by schedule (P)",
       true},
      {{rule("09:00", "17:00", {}, UINT64_MAX)},
       std::nullopt,
       UINT64_MAX,
       "Speed limit from schedule (09:00-17:00)",
       false},
  };
  // The index names the failing case in the messages, since several cases share the same rule
  // times.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AppSettings settings;
    settings.schedule = cases[i].rules;
    settings.global_speed_limit_bps = cases[i].global;
    const ScheduleDecision d = decide_schedule(settings, cases[i].moment);
    EXPECT_EQ(d.limit_bps, cases[i].limit) << "case " << i;
    EXPECT_EQ(d.note, cases[i].note) << "case " << i;
    EXPECT_EQ(d.pause, cases[i].pause) << "case " << i;
  }
}

}  // namespace

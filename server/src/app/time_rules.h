#pragma once
// The schedule's time rules: which rule is in force at a moment of local time, and what
// it means for the global speed limit and for holding downloads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_records/app_settings.h"
#include "app_records/schedule_rule.h"

namespace wendrill {

// "H:M" with optional white space around it: the minute of the day (0..1439), or none.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// A moment of local time with the seconds dropped.
struct LocalMoment {
  std::uint8_t weekday = 0;  // 0 Monday .. 6 Sunday
  std::uint32_t minute = 0;  // hours * 60 + minutes
};

// Now, in the system's time zone with its daylight-saving rules.
LocalMoment local_moment_now();

// A rule past midnight belongs to the day it started on. Unreadable times never match.
bool rule_matches(const ScheduleRule& rule, LocalMoment at);
// The first rule in list order that matches, or null.
const ScheduleRule* first_matching_rule(const std::vector<ScheduleRule>& rules, LocalMoment at);

// The rule's name when it holds more than white space, else "start-end" as stored.
std::string rule_label(const ScheduleRule& rule);

struct ScheduleDecision {
  std::optional<std::uint64_t> limit_bps;  // none: unlimited
  std::optional<std::string> note;
  bool pause = false;
};

// The limit, note and pause flag the schedule gives at `at`; without a matching rule
// the global limit setting applies.
ScheduleDecision decide_schedule(const AppSettings& settings, LocalMoment at);

inline constexpr const char* kMeteredHoldNote = "Paused: the internet connection is metered";

}  // namespace wendrill

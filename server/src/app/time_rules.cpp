/*
 * Decides what the schedule asks for at a given moment of local time. decide_schedule takes the
 * first rule that matches and turns it into a limit, a note and a pause flag; matching parses the
 * rule's times into minutes of the day and compares them with the moment. Apart from
 * local_moment_now, which reads the clock, the results depend only on the arguments.
 */
#include "app/time_rules.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "base/white_space.h"

namespace wendrill {

namespace {

// An optional "+" then one or more digits, within 32 bits.
std::optional<std::uint32_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot
    // overflow 64 bits however long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// An empty list of days means every day.
bool on_day(const ScheduleRule& rule, std::uint8_t day) {
  return rule.days.empty() || std::find(rule.days.begin(), rule.days.end(), day) != rule.days.end();
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
  text = wendrill_core::trim_white_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = parse_unsigned(text.substr(0, colon));
  const auto minutes = parse_unsigned(text.substr(colon + 1));
  // One-digit parts are accepted: "7:5" gives 7 * 60 + 5 = 425. "24:00" is refused, so an end at
  // midnight is written "0:00".
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  return *hours * 60 + *minutes;
}

LocalMoment local_moment_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  LocalMoment m;
  // Sunday, 0 in tm, becomes (0 + 6) % 7 = 6, and Monday, 1, becomes 0.
  m.weekday = static_cast<std::uint8_t>((local.tm_wday + 6) % 7);  // tm counts from Sunday
  m.minute = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
  return m;
}

bool rule_matches(const ScheduleRule& rule, LocalMoment at) {
  const auto start = parse_hhmm(rule.start);
  const auto end = parse_hhmm(rule.end);
  if (!start || !end) return false;
  const std::uint8_t today = at.weekday;
  // Equal times cover the whole day, from midnight to midnight.
  if (*start == *end) return on_day(rule, today);
  // The end minute is outside the rule, so 08:00-12:00 and 12:00-14:00 never both match.
  if (*start < *end) return on_day(rule, today) && *start <= at.minute && at.minute < *end;
  if (at.minute >= *start) return on_day(rule, today);
  // The early part of a rule past midnight is looked up under the day before. With 22:00-06:00 on
  // Monday only, Tuesday 05:59 (minute 359) checks day 0 and matches; on a Monday the day before
  // is Sunday, 6.
  if (at.minute < *end) return on_day(rule, static_cast<std::uint8_t>(today == 0 ? 6 : today - 1));
  return false;
}

// The pointer leads into `rules`, so it is good only while that vector lives unchanged.
const ScheduleRule* first_matching_rule(const std::vector<ScheduleRule>& rules, LocalMoment at) {
  for (const auto& rule : rules) {
    if (rule_matches(rule, at)) return &rule;
  }
  return nullptr;
}

std::string rule_label(const ScheduleRule& rule) {
  if (!wendrill_core::is_blank(rule.name)) return rule.name;
  return rule.start + "-" + rule.end;
}

ScheduleDecision decide_schedule(const AppSettings& settings, LocalMoment at) {
  ScheduleDecision d;
  const ScheduleRule* rule = first_matching_rule(settings.schedule, at);
  if (rule == nullptr) {
    d.limit_bps = settings.global_speed_limit_bps;
    return d;
  }
  const std::string label = rule_label(*rule);
  // Pause wins over a limit in the same rule, and the global limit stays in force.
  if (rule->pause) {
    d.limit_bps = settings.global_speed_limit_bps;
    d.note = "Paused by schedule (" + label + ")";
    d.pause = true;
  } else if (rule->limit_kbps && *rule->limit_kbps != 0) {
    // Saturates: a wrapped product would throttle to a crawl.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // A limit of 500 gives 500 * 1024 = 512000.
    d.limit_bps = *rule->limit_kbps > kMax / 1024 ? kMax : *rule->limit_kbps * 1024;
    d.note = "Speed limit from schedule (" + label + ")";
  } else {
    // limit_bps stays none, so a rule with no limit, or a limit of 0, lifts the global limit while
    // it matches.
    d.note = "Unlimited by schedule (" + label + ")";
  }
  return d;
}

}  // namespace wendrill

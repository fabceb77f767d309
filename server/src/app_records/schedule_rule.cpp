/*
 * Reads and writes one schedule rule through a single field table, which AppSettings relies on for
 * its list of rules.
 */
#include "app_records/schedule_rule.h"

#include "json/record_fields.h"

namespace wendrill {

namespace json = wendrill_core::json;

namespace {

using json::D;
using json::R;

constexpr auto kScheduleRuleFields = [](auto& rule, auto&& each) {
  each("name", rule.name, D);
  each("days", rule.days, D);
  each("start", rule.start, R);
  each("end", rule.end, R);
  each("limit_kbps", rule.limit_kbps, D);
  each("pause", rule.pause, D);
};

}  // namespace

// The 4 covers name, days, start and end, the values an array must hold; limit_kbps and pause may
// be left off its end.
bool read_json(json::Reader& r, ScheduleRule& rule) {
  return json::read_fields(r, "ScheduleRule", rule, kScheduleRuleFields, 4);
}

void write_json(json::Writer& w, const ScheduleRule& rule) { json::write_fields(w, rule, kScheduleRuleFields); }

}  // namespace wendrill

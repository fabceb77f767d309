#include "app_records/schedule_rule.h"

#include "json/record_fields.h"

namespace wendrill {

namespace json = wendrill_core::json;

namespace {

constexpr json::Presence R = json::Presence::Required;
constexpr json::Presence D = json::Presence::Defaulted;

constexpr auto kFields = [](auto& rule, auto&& each) {
  each("name", rule.name, D);
  each("days", rule.days, D);
  each("start", rule.start, R);
  each("end", rule.end, R);
  each("limit_kbps", rule.limit_kbps, D);
  each("pause", rule.pause, D);
};

}  // namespace

bool read_json(json::Reader& r, ScheduleRule& rule) { return json::read_fields(r, "ScheduleRule", rule, kFields, 4); }

void write_json(json::Writer& w, const ScheduleRule& rule) { json::write_fields(w, rule, kFields); }

}  // namespace wendrill

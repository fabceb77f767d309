#include "app_records/schedule_rule.h"

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill {

namespace json = wendrill_core::json;

bool read_json(json::Reader& r, ScheduleRule& rule) {
  using json::defaulted;
  using json::required;
  return r.read_record(
      "ScheduleRule",
      {defaulted("name", rule.name), defaulted("days", rule.days), required("start", rule.start),
       required("end", rule.end), defaulted("limit_kbps", rule.limit_kbps), defaulted("pause", rule.pause)},
      4);
}

void write_json(json::Writer& w, const ScheduleRule& rule) {
  w.begin_object()
      .field("name", rule.name)
      .field("days", rule.days)
      .field("start", rule.start)
      .field("end", rule.end)
      .field("limit_kbps", rule.limit_kbps)
      .field("pause", rule.pause)
      .end_object();
}

void write_schedule_rules(json::Writer& w, const std::vector<ScheduleRule>& rules) { w.field("schedule", rules); }

bool read_schedule_rules(json::Reader& r, std::vector<ScheduleRule>& rules) { return json::read_value(r, rules); }

}  // namespace wendrill

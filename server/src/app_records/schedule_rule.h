#pragma once
// One time rule of the schedule: a speed limit or a pause on some days between two times.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendrill_core::json {
class Reader;
class Writer;
}  // namespace wendrill_core::json

namespace wendrill {

struct ScheduleRule {
  std::string name;
  std::vector<std::uint8_t> days;  // 0 Monday .. 6 Sunday; empty means every day
  std::string start;               // "HH:MM", local time; not checked here
  std::string end;
  std::optional<std::uint64_t> limit_kbps;  // none or 0: unlimited while in force
  bool pause = false;

  friend bool operator==(const ScheduleRule&, const ScheduleRule&) = default;
};

// JSON: the six keys in field order, or the array of the values (the first four required).
bool read_json(wendrill_core::json::Reader& r, ScheduleRule& rule);
void write_json(wendrill_core::json::Writer& w, const ScheduleRule& rule);

}  // namespace wendrill

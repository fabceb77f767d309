/*
 * Writes the power and schedule state as one JSON object; there is no reader here, as the state is
 * only reported.
 */
#include "app_records/power_status.h"

#include "json/json_writer.h"

namespace wendrill {

// The values go out unconverted: a limit of 1048576 bytes per second is already 1024 in
// limit_kbps.
void write_json(wendrill_core::json::Writer& w, const PowerStatus& s) {
  w.begin_object()
      .field("armed", s.armed)
      .field("pending_seconds", s.pending_seconds)
      .field("last_executed", s.last_executed)
      .field("keeping_awake", s.keeping_awake)
      .field("schedule_note", s.schedule_note)
      .field("limit_kbps", s.limit_kbps)
      .field("holding_downloads", s.holding_downloads)
      .end_object();
}

std::string power_status_to_json(const PowerStatus& status) { return wendrill_core::json::to_json(status); }

}  // namespace wendrill

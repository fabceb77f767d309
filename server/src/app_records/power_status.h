#pragma once
// The reported form of the power and schedule state (GET/PUT "/api/power").
#include <cstdint>
#include <optional>
#include <string>

#include "app_records/power_action.h"

namespace wendrill {

struct PowerStatus {
  PowerAction armed = PowerAction::None;
  std::optional<std::uint64_t> pending_seconds;  // none while no countdown runs
  std::optional<std::string> last_executed;
  bool keeping_awake = false;
  std::optional<std::string> schedule_note;
  std::optional<std::uint64_t> limit_kbps;  // whole KB/s (bytes per second >> 10)
  bool holding_downloads = false;

  friend bool operator==(const PowerStatus&, const PowerStatus&) = default;
};

std::string power_status_to_json(const PowerStatus& status);
void write_json(wendrill_core::json::Writer& w, const PowerStatus& status);

}  // namespace wendrill

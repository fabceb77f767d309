#pragma once
// The power and schedule state of the main process: the armed power action and its
// countdown, what the scheduler and the keep-awake thread last decided.
//
// Thread contract: every field of `state` is read and written under `mutex` ("power
// lock"), held for a copy or a small change and never across a wait. The scheduler and
// the keep-awake thread write it; the API and the main window read it and arm actions.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_records/power_action.h"
#include "base/thread_annotations.h"

namespace wendrill {

struct PowerState {
  PowerAction armed = PowerAction::None;
  std::optional<std::pair<PowerAction, std::chrono::steady_clock::time_point>> countdown;
  bool saw_downloads = false;
  std::optional<std::string> last_executed;
  bool keeping_awake = false;
  std::optional<std::string> schedule_note;
  std::optional<std::uint64_t> limit_bps;
  bool holding_downloads = false;
};

struct SharedPowerState {
  std::mutex mutex;  // "power lock"
  PowerState state GUARDED_BY(mutex);
};

}  // namespace wendrill

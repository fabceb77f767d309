#pragma once
// The scheduler task: every 3 s the time rules set the global speed limit or hold the
// downloads, a metered connection holds them when the user asks, what was held is
// resumed afterwards, and the armed power action's countdown runs.
//
// Thread contract: a Scheduler belongs to the one task that runs its passes (its held
// jobs are its own, unlocked); it reads the settings cell, drives the engine through its
// job operations and writes the power state under the "power lock".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "app/power_state.h"
#include "app/settings_cell.h"
#include "engine/engine.h"
#include "power/power_actions.h"
#include "records/uuid.h"
#include "app/time_rules.h"

namespace wendrill {

inline constexpr std::chrono::seconds kSchedulerInterval{3};
inline constexpr std::chrono::seconds kMeteredCheckInterval{20};

// The clocks and outside effects of the task; empty members take the real ones.
struct SchedulerHooks {
  std::chrono::steady_clock::duration interval = kSchedulerInterval;
  // A new metered check only once more than this has passed since the last one began.
  std::chrono::steady_clock::duration metered_interval = kMeteredCheckInterval;
  // Runs on the blocking pool. Empty: default_connection_metered().
  std::function<std::optional<bool>()> metered_check;
  // Empty: local_moment_now.
  std::function<LocalMoment()> local_time;
  // Empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  PowerHooks power;
};

class Scheduler {
 public:
  Scheduler(wendrill_core::Engine engine, std::shared_ptr<SettingsCell> settings,
            std::shared_ptr<SharedPowerState> power, SchedulerHooks hooks = {});

  // One pass: limit, hold or release, then the power countdown.
  boost::asio::awaitable<void> pass();

  // Jobs this scheduler paused and has not released yet.
  const std::unordered_set<wendrill_core::Uuid>& held_jobs() const { return held_jobs_; }

 private:
  boost::asio::awaitable<void> check_metered(bool wanted, std::chrono::steady_clock::time_point now);
  void release_held_jobs();

  wendrill_core::Engine engine_;
  std::shared_ptr<SettingsCell> settings_;
  std::shared_ptr<SharedPowerState> power_;
  SchedulerHooks hooks_;
  std::unordered_set<wendrill_core::Uuid> held_jobs_;
  bool metered_now_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_metered_check_;
};

// The task body: a pass at once, then one per interval; never returns.
boost::asio::awaitable<void> run_scheduler(wendrill_core::Engine engine, std::shared_ptr<SettingsCell> settings,
                                           std::shared_ptr<SharedPowerState> power, SchedulerHooks hooks = {});

}  // namespace wendrill

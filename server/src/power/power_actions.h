#pragma once
// The armed power action: the countdown that follows the end of every download, and
// carrying out quit, sleep, hibernate or shutdown.
//
// Thread contract: run_power_action may be called from any thread that may start a
// child process; power_countdown_step runs with the "power lock" held by its caller (the
// scheduler); arm_power takes that lock itself (API handlers, the main window).
#include <chrono>
#include <functional>
#include <string>

#include "app/power_state.h"
#include "app_records/power_action.h"
#include "base/result.h"
#include "platform/power_commands.h"

namespace wendrill {

inline constexpr std::chrono::seconds kPowerCountdown{30};

// What an action does to the world; tests put recorders in place of the real effects.
struct PowerHooks {
  std::chrono::steady_clock::duration countdown = kPowerCountdown;
  // Empty: start_power_command.
  std::function<wendrill_core::Result<void, std::string>(const PowerCommand&)> start_command;
  // Empty: request_quit.
  std::function<void()> quit;
};

// Performs `action` and returns what it did, as last_executed reports it. With
// WENDRILL_POWER_DRYRUN present (any value) nothing is started or ended, only logged.
std::string run_power_action(PowerAction action, const PowerHooks& hooks = {});

// The end of a scheduler pass, with "power lock" held by the caller: starts, abandons or
// completes the countdown of the armed action.
void power_countdown_step(PowerState& power, bool all_idle, bool nothing_held,
                          std::chrono::steady_clock::time_point now, const PowerHooks& hooks = {});

// Arms `action` (none disarms): any countdown ends and downloads must be seen afresh.
void arm_power(SharedPowerState& power, PowerAction action);

}  // namespace wendrill

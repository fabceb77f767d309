/*
 * Takes a power action from arming to execution. arm_power stores it and clears earlier progress;
 * power_countdown_step, called over and over, must see active downloads and later an idle pass
 * with nothing held before it sets a deadline. Once that is reached, run_power_action does the
 * work and its text goes into last_executed.
 */
#include "power/power_actions.h"

#include <cstdlib>

#include "app/window_signals.h"
#include "base/log.h"

namespace wendrill {

std::string run_power_action(PowerAction action, const PowerHooks& hooks) {
  // Read afresh each time: present with any value, the empty one too.
  const bool dry_run = std::getenv("WENDRILL_POWER_DRYRUN") != nullptr;
  if (action == PowerAction::None) return "nothing";
  if (action == PowerAction::Quit) {
    if (dry_run) return "dry-run: quit";
    if (hooks.quit) {
      hooks.quit();
    } else {
      request_quit();
    }
    return "quit";
  }
  const auto command = power_command(action);
  if (!command) return "nothing";
  const std::string text = command->text();
  auto log = wendrill_core::logger("wendrill::power");
  if (dry_run) {
    log->info(wendrill_core::with_fields("power action (dry run)", "command", text));
    return "dry-run: " + text;
  }
  log->info(wendrill_core::with_fields("running power action", "command", text));
  auto started = hooks.start_command ? hooks.start_command(*command) : start_power_command(*command);
  if (!started) return "failed: " + started.error();
  return text;
}

void power_countdown_step(PowerState& power, bool all_idle, bool nothing_held,
                          std::chrono::steady_clock::time_point now, const PowerHooks& hooks) {
  // With the default 30 s: busy at t=0 sets saw_downloads, idle at t=3 sets the deadline to t=33.
  // A busy step at t=12 drops it, and the next idle step starts a full 30 s again.
  if (power.armed != PowerAction::None) {
    if (!all_idle) {
      power.saw_downloads = true;
      power.countdown.reset();
    } else if (power.saw_downloads && nothing_held && !power.countdown) {
      power.countdown.emplace(power.armed, now + hooks.countdown);
    }
  }
  if (power.countdown && now >= power.countdown->second) {
    // The action the countdown took when it started, not what is armed now.
    power.last_executed = run_power_action(power.countdown->first, hooks);
    // Disarmed whatever the action returned, a failure or dry run included, so later passes do not
    // repeat it.
    power.armed = PowerAction::None;
    power.saw_downloads = false;
    power.countdown.reset();
  }
}

void arm_power(SharedPowerState& power, PowerAction action) {
  std::lock_guard lock(power.mutex);
  power.state.armed = action;
  power.state.countdown.reset();
  power.state.saw_downloads = false;
}

}  // namespace wendrill

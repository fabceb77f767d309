/*
 * Polls a yes-or-no question and turns changes in its answer into calls on the sleep inhibitor.
 * The decision closure moves into a detached thread, whose endless loop alternates step() with a
 * sleep. A change reaches the inhibitor first and the shared power state after it.
 */
#include "power/keep_awake.h"

#include <exception>
#include <thread>

#include "app/active_jobs.h"
#include "platform/sleep_inhibitor.h"
#include "runtime/thread_name.h"

namespace wendrill {

namespace wc = wendrill_core;

KeepAwakeWanted keep_awake_decision(std::shared_ptr<SettingsCell> settings, wc::Engine engine) {
  return [settings = std::move(settings), engine = std::move(engine)] {
    if (!settings->read().keep_awake) return false;
    return any_job_active(engine);
  };
}

KeepAwake::KeepAwake(KeepAwakeWanted wanted, std::shared_ptr<SharedPowerState> power, Apply apply)
    : wanted_(std::move(wanted)), power_(std::move(power)), apply_(std::move(apply)) {}

void KeepAwake::step() {
  const bool awake = wanted_();
  if (awake == previous_) return;
  // Called before the power lock is taken, so no one who needs that lock waits for the inhibitor.
  apply_(awake);
  {
    std::lock_guard lock(power_->mutex);
    power_->state.keeping_awake = awake;
  }
  previous_ = awake;
}

void run_keep_awake(KeepAwakeWanted wanted, std::shared_ptr<SharedPowerState> power,
                    std::chrono::steady_clock::duration interval) {
  SleepInhibitor inhibitor;
  KeepAwake loop(std::move(wanted), std::move(power), [&inhibitor](bool awake) { inhibitor.set(awake); });
  for (;;) {
    loop.step();
    std::this_thread::sleep_for(interval);
  }
}

bool start_keep_awake_thread(KeepAwakeWanted wanted, std::shared_ptr<SharedPowerState> power) {
  // std::thread reports a refused thread by throwing std::system_error, which becomes false here;
  // nothing thrown inside the running thread reaches this handler.
  try {
    std::thread([wanted = std::move(wanted), power = std::move(power)] {
      wc::set_thread_name("wendrill-awake");
      run_keep_awake(wanted, power);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace wendrill

#pragma once
// The keep-awake thread "wendrill-awake": every 3 s it asks whether downloads want the
// computer awake, and on each change takes or releases the sleep inhibitor and reports
// the answer in the power state.
//
// Thread contract: the decision reads the settings cell and the engine's job list, both
// safe from any thread; KeepAwake is used by one thread only (its step() is not
// reentrant) and writes the power state under the "power lock".
#include <chrono>
#include <functional>
#include <memory>

#include "app/power_state.h"
#include "app/settings_cell.h"
#include "engine/engine.h"

namespace wendrill {

inline constexpr std::chrono::seconds kKeepAwakeInterval{3};

using KeepAwakeWanted = std::function<bool()>;

// True when the keep_awake setting is on and some job is queued, connecting or
// downloading; the jobs are not listed while the setting is off.
KeepAwakeWanted keep_awake_decision(std::shared_ptr<SettingsCell> settings, wendrill_core::Engine engine);

// One question at a time; the system is told only when the answer changes.
class KeepAwake {
 public:
  using Apply = std::function<void(bool awake)>;
  KeepAwake(KeepAwakeWanted wanted, std::shared_ptr<SharedPowerState> power, Apply apply);

  void step();

 private:
  KeepAwakeWanted wanted_;
  std::shared_ptr<SharedPowerState> power_;
  Apply apply_;
  bool previous_ = false;  // a first "no" changes nothing
};

// The thread body, with the logind inhibitor behind it; never returns.
[[noreturn]] void run_keep_awake(KeepAwakeWanted wanted, std::shared_ptr<SharedPowerState> power,
                                 std::chrono::steady_clock::duration interval = kKeepAwakeInterval);

// Starts the thread detached; false when the system refuses a thread.
bool start_keep_awake_thread(KeepAwakeWanted wanted, std::shared_ptr<SharedPowerState> power);

}  // namespace wendrill

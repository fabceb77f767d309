#pragma once
// What the monitor loops of file and stream downloads share: the record's answer to
// the pause and cancel flags.
#include <chrono>
#include <cstdint>
#include <utility>

#include "engine/job_services.h"
#include "engine/job_status.h"

namespace wendrill_core {

// Brings the record in line with the pause flag: paused; or downloading again when it
// still shows a pause or the queued state that a resume leaves, so a pause and a resume
// that both came before the monitor looked still end downloading. Publishes only a
// change, so it may run on every wake of a monitor. Does nothing when the flag no longer
// holds `paused` (the monitor's next wake brings the newer value). The rules are the
// events PauseSeen and GoingOnSeen (engine/job_status.h).
void apply_pause_flag(const JobServices& services, JobEntry& entry, bool paused);

// Marks the job cancelled with speed 0 (CancelSeen) and publishes; `fold` runs first
// under the lock.
template <class F>
void mark_cancelled(const JobServices& services, JobEntry& entry, F&& fold) {
  change_status(services, entry, StatusEvent::CancelSeen, unix_now(), std::forward<F>(fold));
}

}  // namespace wendrill_core

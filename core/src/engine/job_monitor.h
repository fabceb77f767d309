#pragma once
// What the monitor loops of file and stream downloads share: the record's answer to
// the pause and cancel flags.
#include <chrono>
#include <cstdint>

#include "engine/job_services.h"

namespace wendrill_core {

// Brings the record in line with the pause flag: paused; or downloading again when it
// still shows a pause or the queued state that a resume leaves, so a pause and a resume
// that both came before the monitor looked still end downloading. Publishes only a
// change, so it may run on every wake of a monitor. Does nothing when the flag no longer
// holds `paused` (the monitor's next wake brings the newer value).
void apply_pause_flag(const JobServices& services, JobEntry& entry, bool paused);

// Marks the job cancelled with speed 0 and publishes; `fold` runs first under the lock.
template <class F>
void mark_cancelled(const JobServices& services, JobEntry& entry, F&& fold) {
  change_job(services, entry, [&](DownloadJob& j) {
    fold(j);
    j.status = JobStatus::Cancelled;
    j.speed_bps = 0;
    j.updated_at = unix_now();
  });
}

}  // namespace wendrill_core

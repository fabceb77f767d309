#include "engine/job_monitor.h"

#include <mutex>

namespace wendrill_core {

void apply_pause_flag(const JobServices& services, JobEntry& entry, bool paused) {
  std::lock_guard lock(entry.mutex);
  // A pause or resume since the monitor read the flag is newer than `paused`: applying it
  // would undo that change (a resumed record shown paused); the monitor wakes for it.
  if (entry.pause.borrow() != paused) return;
  DownloadJob& j = entry.job;
  if (paused) {
    if (j.status == JobStatus::Paused && j.speed_bps == 0) return;
    j.status = JobStatus::Paused;
    j.speed_bps = 0;
  } else if (j.status == JobStatus::Paused || j.status == JobStatus::Queued) {
    j.status = JobStatus::Downloading;
    if (!j.started_at) j.started_at = unix_now();  // a resume moved the clock already
  } else {
    return;
  }
  j.updated_at = unix_now();
  publish_job(services, j);
}

}  // namespace wendrill_core

#include "engine/job_monitor.h"

#include <limits>
#include <mutex>

namespace wendrill_core {

double tick_seconds(std::chrono::steady_clock::time_point before, std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - before).count();
  return elapsed < 0.001 ? 0.001 : elapsed;
}

std::uint64_t speed_between(std::uint64_t now_bytes, std::uint64_t before_bytes, double seconds) {
  const std::uint64_t delta = now_bytes > before_bytes ? now_bytes - before_bytes : 0;
  const double speed = static_cast<double>(delta) / seconds;
  return speed >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(speed);
}

void apply_pause_flag(const Engine& engine, JobEntry& entry, bool paused) {
  std::lock_guard lock(entry.mutex);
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
  publish_job(engine, j);
}

}  // namespace wendrill_core

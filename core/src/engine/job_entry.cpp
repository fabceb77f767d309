#include "engine/job_entry.h"

#include <chrono>

namespace wendrill_core {

JobEntry::JobEntry(DownloadJob record, bool paused)
    : job(std::move(record)),
      pause(watch_channel(paused).first),
      cancel(watch_channel(false).first),
      limiter(new_rate_limiter(job.speed_limit_bps)) {}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace wendrill_core

#include "engine/job_entry.h"

#include <chrono>

namespace wendrill_core {

JobEntry::JobEntry(DownloadJob record, bool paused)
    : job(std::move(record)),
      pause(watch_channel(paused).first),
      cancel(watch_channel(false).first),
      limiter(new_rate_limiter(job.speed_limit_bps)) {}

}  // namespace wendrill_core

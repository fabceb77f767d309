/*
 * Builds a job's entry from its record and forms its request link.
 */
#include "engine/job_entry.h"

#include <chrono>

#include "http/link_password.h"

namespace wendrill_core {

JobEntry::JobEntry(DownloadJob record, bool paused)
    : job(std::move(record)),
      pause(watch_channel(paused).first),
      cancel(watch_channel(false).first),
      limiter(new_rate_limiter(job.speed_limit_bps)) {}

std::string request_link(const JobEntry& entry) { return link_with_password(entry.job.url, entry.link_password); }

}  // namespace wendrill_core

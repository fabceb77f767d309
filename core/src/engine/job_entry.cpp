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

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace wendrill_core

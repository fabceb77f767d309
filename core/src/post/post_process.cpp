#include "post/post_process.h"

#include <limits>

#include "base/log.h"
#include "engine/job_ops.h"

namespace wendrill_core {

namespace {

void mark_completed(const Engine& engine, JobEntry& entry) {
  std::lock_guard lock(entry.mutex);
  DownloadJob& j = entry.job;
  const std::int64_t now = unix_now();
  j.phase = std::nullopt;
  j.status = JobStatus::Completed;
  j.speed_bps = 0;
  j.eta_secs = 0;
  j.completed_at = now;
  std::uint64_t written = 0;
  for (const auto& c : j.chunks) written += c.written;
  if (written > j.downloaded_bytes) j.downloaded_bytes = written;
  if (j.auto_delete_after_secs) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto room = static_cast<std::uint64_t>(kMax - now);
    j.delete_after = *j.auto_delete_after_secs >= room
                         ? kMax
                         : now + static_cast<std::int64_t>(*j.auto_delete_after_secs);
  }
  j.updated_at = now;
  logger("wendrill_core::post")
      ->info(with_fields("download completed", "id", j.id.to_string(), "path", j.save_path));
  publish_job(engine, j);
}

}  // namespace

boost::asio::awaitable<void> post_process(Engine engine, JobEntryPtr entry) {
  set_job_phase(engine, *entry, std::nullopt);
  // The checksum, sorting and scan steps come here.
  mark_completed(engine, *entry);
  co_return;
}

}  // namespace wendrill_core

/*
 * Fills in a completed job's record in memory, with sizes, ranges and times that agree with one
 * another; nothing is downloaded or written.
 */
#include "support/finished_job.h"

#include <cstdint>
#include <string>

namespace wendrill_test {

wendrill_core::DownloadJob finished_job(int n) {
  wendrill_core::DownloadJob j;
  j.id = wendrill_core::Uuid::new_v4();
  j.filename = "done-" + std::to_string(n) + ".bin";
  j.url = "https://downloads.test/" + j.filename;
  j.save_path = "/srv/downloads/" + j.filename;
  j.status = wendrill_core::JobStatus::Completed;
  j.total_bytes = 1 << 20;
  j.downloaded_bytes = 1 << 20;
  j.chunk_count = 4;
  // Range ends are inclusive: i = 1 covers 262144 to 524287, and the four written counts add up to
  // 1 << 20.
  for (std::uint32_t i = 0; i < 4; ++i) j.chunks.push_back({i, i * 262144ull, (i + 1) * 262144ull - 1, 262144});
  j.created_at = 1'765'000'000 + n;
  j.started_at = j.created_at;
  j.completed_at = j.created_at + 30;
  j.eta_secs = 0;
  return j;
}

}  // namespace wendrill_test

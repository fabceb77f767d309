/*
 * Turns a download job's record into the text of a progress frame, working out a percentage on the
 * way.
 */
#include "api/progress_frame.h"

namespace wendrill {

using wendrill_core::DownloadJob;
using wendrill_core::JobKind;

JobProgress progress_from_job(const DownloadJob& job) {
  double pct = 0.0;
  if (job.kind == JobKind::Hls) {
    // The zero check keeps the division from yielding NaN or infinity; 3 of 4 segments gives 75.0.
    if (job.segments_total != 0) {
      pct = static_cast<double>(job.segments_done) / static_cast<double>(job.segments_total) * 100.0;
    }
  } else if (job.total_bytes && *job.total_bytes != 0) {
    // An absent total and a total of zero both leave pct at 0.0, so a file of unknown size stays
    // at 0 while its bytes grow.
    pct = static_cast<double>(job.downloaded_bytes) / static_cast<double>(*job.total_bytes) * 100.0;
  }
  return JobProgress{
      .id = job.id,
      .status = job.status,
      .downloaded_bytes = job.downloaded_bytes,
      .total_bytes = job.total_bytes,
      .speed_bps = job.speed_bps,
      .eta_secs = job.eta_secs,
      .chunks = job.chunks,
      .error = job.error,
      .filename = job.filename,
      .save_path = job.save_path,
      .speed_limit_bps = job.speed_limit_bps,
      .progress_pct = pct,
      .link_expired = job.link_expired,
  };
}

std::string progress_frame(const DownloadJob& job) { return progress_to_json(progress_from_job(job)); }

}  // namespace wendrill

#pragma once
// The WebSocket's progress frames, made from a job's record.
#include <string>

#include "app_records/job_progress.h"
#include "records/download_job.h"

namespace wendrill {

// Copies the job's fields. progress_pct is the share of segments done for a stream, of
// bytes downloaded for a file, in percent; 0 when the total is unknown or zero.
JobProgress progress_from_job(const wendrill_core::DownloadJob& job);

// The frame's text for the job as it is now.
std::string progress_frame(const wendrill_core::DownloadJob& job);

}  // namespace wendrill

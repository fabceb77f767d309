#pragma once
// What changed in the engine's jobs since a reader last looked (app/job_feed.h gives it).
#include <vector>

#include "records/download_job.h"

namespace wendrill {

struct JobChanges {
  // `jobs` is every job, newest created first: the first look, or one after the event
  // channel dropped events for this reader (its 256 slots overflowed): the reader starts anew.
  bool everything = false;
  // The current records of the jobs named (every job with `everything`).
  std::vector<wendrill_core::DownloadJob> jobs;
  // Jobs the reader was given that the engine no longer holds.
  std::vector<wendrill_core::Uuid> gone;
};

}  // namespace wendrill

#pragma once
// The registry's record of one job: the record itself under its mutex, the output file
// it last opened, its pause and cancel flags, its speed limit and its task.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/thread_annotations.h"
#include "engine/output_file.h"
#include "limiter/rate_limiter.h"
#include "records/download_job.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace wendrill_core {

// Shared by the registry's map, the job task and any operation working on the job.
struct JobEntry {
  JobEntry(DownloadJob record, bool paused);

  // Guards `job`; held only for a copy or a small change (a stream's first set-up also
  // looks at the disk for a free name under it, on the blocking pool), never across a
  // co_await.
  mutable std::mutex mutex;
  DownloadJob job GUARDED_BY(mutex);
  // The order of registering (JobRegistry::insert sets it before the entry is shared):
  // jobs created in the same second are listed in the order they came.
  std::uint64_t added = 0;
  // The file this job last opened as its output, so a later run can tell it from
  // another file put at the same path meanwhile.
  std::optional<FileIdentity> output GUARDED_BY(mutex);
  // When a pause stopped the job (Unix seconds); a resume moves the job's clock on by the
  // time since.
  std::optional<std::int64_t> paused_since GUARDED_BY(mutex);
  WatchSender<bool> pause;
  WatchSender<bool> cancel;
  RateLimiter limiter;

  std::mutex task_mutex;
  std::optional<TaskHandle<void>> task GUARDED_BY(task_mutex);
  std::uint64_t task_generation GUARDED_BY(task_mutex) = 0;
  // True from spawning the job task until it has decided, under task_mutex, to end.
  bool task_running GUARDED_BY(task_mutex) = false;
};

using JobEntryPtr = std::shared_ptr<JobEntry>;

// Whole Unix seconds from the system clock; 0 before 1970.
std::int64_t unix_now();

}  // namespace wendrill_core

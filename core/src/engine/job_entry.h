#pragma once
// The registry's record of one job: the record itself under its mutex, its pause and cancel flags, its speed limit and
// its task.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "base/unix_time.h"
#include "engine/job_index.h"
#include "engine/output_file.h"
#include "limiter/rate_limiter.h"
#include "records/download_job.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace wendrill_core {

class RangeBook;

// Shared by the registry's map, the job task and any operation working on the job.
struct JobEntry {
  JobEntry(DownloadJob record, bool paused);

  // Guards `job`; held only for a copy or a small change (a stream's first set-up also
  // looks at the disk for a free name under it, on the blocking pool), never across a
  // co_await.
  mutable std::mutex mutex;
  DownloadJob job GUARDED_BY(mutex);
  // Moves on with every published change of `job` (publish_job): a follower that read
  // this revision has read every change announced up to it.
  std::uint64_t revision GUARDED_BY(mutex) = 0;
  // The order of registering (JobRegistry::insert sets it before the entry is shared):
  // jobs created in the same second are listed in the order they came.
  std::uint64_t added = 0;
  // When a pause stopped the job (Unix seconds); a resume moves the job's clock on by the
  // time since.
  std::optional<std::int64_t> paused_since GUARDED_BY(mutex);
  // The password of the job's link, which `job.url` goes without (http/link_password.h):
  // requests put it back in, nothing stores or shows it.
  std::optional<std::string> link_password GUARDED_BY(mutex);
  // The progress of the file run under way, so a pause shows the bytes written up to it
  // rather than those of the monitor's last tick.
  std::shared_ptr<const RangeBook> run_book GUARDED_BY(mutex);
  // What the registry's index holds of the record, while the job is registered.
  IndexedFacts indexed GUARDED_BY(mutex);
  bool registered GUARDED_BY(mutex) = false;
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

// What the engine publishes after a change of a job's record: which job, and the record's
// revision once changed. Followers read the record itself, which may be newer by then.
struct JobChanged {
  Uuid id;
  std::uint64_t revision = 0;
};

// The link requests for the job go to: its `url` with the password put back in. The
// caller holds the entry's mutex.
std::string request_link(const JobEntry& entry);

}  // namespace wendrill_core

#pragma once
// The engine's jobs for a reader that looks now and then instead of waiting (the main
// window, once per pass of its loop): it follows the same event channel as the job
// persister and the WebSocket, and copies only the jobs that the events since the last
// look named. Removing a job publishes nothing; the registry's membership count tells of
// it, and of jobs restored without an event.
//
// Thread contract: one reader thread calls take(); it never waits (the channel is looked
// at without blocking) and takes each job's lock only for its copy.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "app/job_changes.h"
#include "engine/engine.h"
#include "records/download_job.h"
#include "runtime/broadcast.h"

namespace wendrill {

class JobFeed {
 public:
  // Subscribes at once: nothing published from here on is missed.
  explicit JobFeed(wendrill_core::Engine engine);

  // The changes since the last call; empty while nothing changes, and then copies nothing.
  JobChanges take();

 private:
  JobChanges take_everything();

  wendrill_core::Engine engine_;
  wendrill_core::BroadcastReceiver<wendrill_core::JobChanged> events_;
  bool started_ = false;
  std::uint64_t membership_ = 0;                   // the registry's count at the last listing
  std::unordered_set<wendrill_core::Uuid> given_;  // the ids the reader holds
};

}  // namespace wendrill

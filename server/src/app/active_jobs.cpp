#include "app/active_jobs.h"

#include <mutex>

namespace wendrill {

bool any_job_active(const wendrill_core::Engine& engine) {
  bool active = false;
  engine.jobs().for_each([&](const wendrill_core::JobEntryPtr& e) {
    if (active) return;
    std::lock_guard lock(e->mutex);
    active = wendrill_core::is_active(e->job.status);
  });
  return active;
}

}  // namespace wendrill

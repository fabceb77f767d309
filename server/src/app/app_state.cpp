/*
 * Writes the current record of every job listed by the engine to the store, ignoring individual
 * failures.
 */
#include "app/app_state.h"

#include "app/job_save_now.h"
#include "job/job_ops.h"

namespace wendrill {
namespace wc = wendrill_core;

void save_all_jobs(const AppState& state) {
  for (const auto& job : wc::list_jobs(state.engine)) {
    (void)save_job_now(state.store, state.engine, job.id);
  }
}

}  // namespace wendrill

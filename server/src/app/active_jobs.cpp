/*
 * Passes the question to the engine's job index, keeping no state.
 */
#include "app/active_jobs.h"

namespace wendrill {

bool any_job_active(const wendrill_core::Engine& engine) { return engine.jobs().index().any_active(); }

}  // namespace wendrill

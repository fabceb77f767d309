#pragma once
// Whether any job runs, for the checks that look every few seconds (the scheduler's
// countdown, keep-awake) beside a history of thousands of jobs: the registry's index
// answers, no job is visited. Any thread.
#include "engine/engine.h"

namespace wendrill {

// A job is queued, connecting or downloading.
bool any_job_active(const wendrill_core::Engine& engine);

}  // namespace wendrill

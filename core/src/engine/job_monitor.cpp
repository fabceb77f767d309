/*
 * Turns a monitor's reading of the pause flag into one of two status events.
 */
#include "engine/job_monitor.h"

namespace wendrill_core {

void apply_pause_flag(const JobServices& services, JobEntry& entry, bool paused) {
  change_status(services, entry, paused ? StatusEvent::PauseSeen : StatusEvent::GoingOnSeen, unix_now());
}

}  // namespace wendrill_core

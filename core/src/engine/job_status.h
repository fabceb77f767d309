#pragma once
// Every change of a job's status, as a named event: the one place that decides the
// status, the pause clock (`JobEntry::paused_since`), the run clock (`started_at`), the
// completion time, and the speed, ETA and phase reset that goes with leaving a transfer.
//
// Thread contract: `apply_status_event` is a plain function over the values it is given;
// the caller holds the entry's mutex (the record, the pause clock and the flags are read
// and written under it) and publishes the record once afterwards. `change_status` does
// both for a change that is only the event.
#include <cstdint>
#include <optional>

#include "engine/job_services.h"
#include "records/download_job.h"

namespace wendrill_core {

enum class StatusEvent : std::uint8_t {
  // A new job, before it is registered: queued, standing still.
  Queued,
  // The pause operation: an active job pauses and its pause clock starts; a job the
  // task has marked paused already gets its pause clock started, from its last change.
  PauseAsked,
  // The resume operation: a paused or failed job is queued again, its error dropped,
  // and its run clock moved on by the time it stood still.
  ResumeAsked,
  // The cancel operation: cancelled whatever the status, with nothing left to wait for.
  CancelAsked,
  // A monitor saw the pause flag up: paused with speed 0.
  PauseSeen,
  // A monitor saw the pause flag down: a job still paused, or queued by a resume,
  // downloads again.
  GoingOnSeen,
  // A monitor saw the cancel flag: cancelled with speed 0.
  CancelSeen,
  // The job task took its slot and connects, unless a flag went up meanwhile.
  Connecting,
  // The probe answered or the stream's tracks are set: downloading, unless the pause
  // flag went up meanwhile.
  Downloading,
  // A run ended on a flag: cancelled when the cancel flag is up, else paused.
  RunStopped,
  // A run ended short of the file's size on a server that takes ranges: paused, to be
  // resumed.
  RunIncomplete,
  // The run failed on an expired link with bytes kept: paused until a fresh link
  // resumes it. Ignored by a job already paused or cancelled.
  LinkExpired,
  // The run failed. Ignored by a job already paused or cancelled.
  Failed,
  // The finishing steps are done.
  Completed,
  // Read back from the store: a job that was connecting or downloading when the program
  // stopped is paused, with speed 0 and its times as they were stored.
  Loaded,
};

// The entry's flags as they stand when the event is applied.
struct StatusFlags {
  bool pause = false;
  bool cancel = false;
};

// Applies `event` at Unix second `now` to the record and its pause clock. Returns whether
// it changed anything; an event that does not apply to the status leaves both alone.
bool apply_status_event(DownloadJob& job, std::optional<std::int64_t>& paused_since, StatusEvent event,
                        StatusFlags flags, std::int64_t now);

// The entry's flags; read under its mutex, like the record they are applied to.
StatusFlags status_flags(const JobEntry& entry);

// Locks the entry, applies `event` with the entry's flags and, when the record changed,
// publishes it while still holding the lock. Returns whether it changed.
bool change_status(const JobServices& services, JobEntry& entry, StatusEvent event, std::int64_t now);

// Locks the entry, runs `with` on the record (progress folded in), applies `event`, and
// publishes the result once whatever the event did, like `change_job`. Returns a copy.
template <class F>
DownloadJob change_status(const JobServices& services, JobEntry& entry, StatusEvent event, std::int64_t now, F&& with) {
  return change_job(services, entry, [&](DownloadJob& j) {
    with(j);
    apply_status_event(j, entry.paused_since, event, status_flags(entry), now);
  });
}

}  // namespace wendrill_core

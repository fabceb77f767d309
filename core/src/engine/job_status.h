#pragma once
// Every change of a job's status, as a named event: the one place that decides the
// status, the pause clock (`JobEntry::paused_since`), the run clock (`started_at`), the
// completion time, the speed, ETA and phase reset that goes with leaving a transfer, and
// the fields that go with the status: the error shown and the expired-link flag.
//
// Thread contract: `apply_status_event` is a plain function over the values it is given;
// the caller holds the entry's mutex (the record, the pause clock and the flags are read
// and written under it) and publishes the record once afterwards. `change_status` and
// `ask_status` do both; every change of a registered job's status goes through one of them
// (a new job is queued, and a stored record read back, before either has an entry).
#include <cstdint>
#include <optional>

#include "base/core_error.h"
#include "engine/job_services.h"
#include "records/download_job.h"

namespace wendrill_core {

// The error a job shows while it waits for a fresh link.
inline constexpr const char* kLinkExpiredText = "The download link expired. Waiting for a fresh link to continue.";
// The error a job shows when its run ended short of the file's size.
inline constexpr const char* kIncompleteText = "incomplete download, resume to continue";

enum class StatusEvent : std::uint8_t {
  // A new job, before it is registered: queued, standing still.
  Queued,
  // The pause operation: an active job pauses and its pause clock starts; a job the
  // task has marked paused already gets its pause clock started, from its last change.
  PauseAsked,
  // The resume operation: a paused or failed job is queued again, its error dropped,
  // and its run clock moved on by the time it stood still. The expired-link flag stays:
  // the run's start clears it.
  ResumeAsked,
  // The link refresh: a fresh link replaces the job's link (in the same change), the
  // expired-link flag and its text go, the record changes now, and then as ResumeAsked:
  // the pause counts from the expiry, or, for a job paused in an earlier run of the
  // program, from now.
  LinkRefreshed,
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
  // flag went up meanwhile; the error and the expired-link flag go. Ignored once the
  // cancel flag is up.
  Downloading,
  // A run ended on a flag: cancelled when the cancel flag is up, else paused.
  RunStopped,
  // A run ended short of the file's size on a server that takes ranges: paused, to be
  // resumed, with kIncompleteText.
  RunIncomplete,
  // The run failed with the error the change carries. On an expired link with bytes
  // kept: paused until a fresh link resumes it, with the expired-link flag and
  // kLinkExpiredText; otherwise failed, with the error's message. Ignored by a job
  // already paused or cancelled.
  Failed,
  // The finishing steps are done.
  Completed,
  // Read back from the store: a job that was connecting or downloading when the program
  // stopped is paused, with speed 0 and its times as they were stored.
  Loaded,
};

// An event with what it carries: Failed the error that ended the run.
struct StatusChange {
  StatusChange(StatusEvent e) : event(e) {}  // NOLINT(google-explicit-constructor): most events carry nothing
  static StatusChange failed(CoreError error);

  StatusEvent event;
  std::optional<CoreError> error;
};

// The entry's flags as they stand when the event is applied.
struct StatusFlags {
  bool pause = false;
  bool cancel = false;
};

// Applies `change` at Unix second `now` to the record and its pause clock. Returns
// whether it changed anything; an event that does not apply to the status leaves both
// alone.
bool apply_status_event(DownloadJob& job, std::optional<std::int64_t>& paused_since, const StatusChange& change,
                        StatusFlags flags, std::int64_t now);

// The entry's flags; read under its mutex, like the record they are applied to.
StatusFlags status_flags(const JobEntry& entry);

// The job task's, a stream's and the finishing steps' change: locks the entry, runs
// `with` on the record (the change's other fields, or what must be read under the same
// lock), applies `change` with the entry's flags and, when either changed the record,
// publishes it while still holding the lock. Returns whether the event changed it.
template <class F>
bool change_status(const JobServices& services, JobEntry& entry, const StatusChange& change, std::int64_t now,
                   F&& with) {
  std::lock_guard lock(entry.mutex);
  const DownloadJob before = entry.job;
  with(entry.job);
  const bool applied = apply_status_event(entry.job, entry.paused_since, change, status_flags(entry), now);
  if (applied || entry.job != before) publish_job(services, entry);
  return applied;
}
bool change_status(const JobServices& services, JobEntry& entry, const StatusChange& change, std::int64_t now);

// A job operation's change (pause, resume, refresh, cancel): as change_status, but it
// publishes the record once whatever the event did, like `change_job`, and returns a
// copy, so the operation answers with what the feed last carried.
template <class F>
DownloadJob ask_status(const JobServices& services, JobEntry& entry, const StatusChange& change, std::int64_t now,
                       F&& with) {
  return change_job(services, entry, [&](DownloadJob& j) {
    with(j);
    apply_status_event(j, entry.paused_since, change, status_flags(entry), now);
  });
}
DownloadJob ask_status(const JobServices& services, JobEntry& entry, const StatusChange& change, std::int64_t now);

}  // namespace wendrill_core

#include "engine/job_status.h"

#include <mutex>

namespace wendrill_core {

namespace {

// Leaving a transfer: no speed to show.
void stand_still(DownloadJob& j, std::int64_t now) {
  j.speed_bps = 0;
  j.updated_at = now;
}

// A paused or cancelled job keeps that status through the failure its stopped run reports.
bool stopped(const DownloadJob& j) { return j.status == JobStatus::Paused || j.status == JobStatus::Cancelled; }

bool pause_asked(DownloadJob& j, std::optional<std::int64_t>& paused_since, std::int64_t now) {
  bool changed = false;
  if (is_active(j.status)) {
    j.status = JobStatus::Paused;
    stand_still(j, now);
    changed = true;
  }
  // The task may have marked the job paused already, on seeing the flag: the pause
  // still starts here, not at the record's next change.
  if (j.status == JobStatus::Paused && !paused_since) {
    paused_since = j.updated_at;
    changed = true;
  }
  return changed;
}

bool resume_asked(DownloadJob& j, std::optional<std::int64_t>& paused_since, std::int64_t now) {
  if (j.status != JobStatus::Paused && j.status != JobStatus::Failed) return false;
  // The clock moves on by the time the job stood still, so elapsed time and average
  // speed count running time. It stood still from the pause (the record changes after
  // it: the last bytes in flight, a new limit), or from the failure, its last change; a
  // job paused in an earlier run of the program has only its last change.
  const std::int64_t since = j.status == JobStatus::Paused && paused_since ? *paused_since : j.updated_at;
  paused_since.reset();
  if (j.started_at && now > since) *j.started_at += now - since;
  j.status = JobStatus::Queued;
  j.error = std::nullopt;
  j.updated_at = now;
  return true;
}

bool pause_seen(DownloadJob& j, std::int64_t now) {
  if (j.status == JobStatus::Paused && j.speed_bps == 0) return false;
  j.status = JobStatus::Paused;
  stand_still(j, now);
  return true;
}

// A pause and a resume that both came before the monitor looked leave the job queued:
// it still ends downloading.
bool going_on_seen(DownloadJob& j, std::int64_t now) {
  if (j.status != JobStatus::Paused && j.status != JobStatus::Queued) return false;
  j.status = JobStatus::Downloading;
  if (!j.started_at) j.started_at = now;  // a resume moved the clock already
  j.updated_at = now;
  return true;
}

bool downloading(DownloadJob& j, StatusFlags flags, std::int64_t now) {
  // A cancelled job's findings stay unpublished; the run ends.
  if (flags.cancel) return false;
  // A pause that arrived while the probe ran or the tracks were resolved stands.
  if (!flags.pause) {
    j.status = JobStatus::Downloading;
    // A job with bytes from an earlier run keeps its clock (moved on by the resume).
    if (!j.started_at || j.downloaded_bytes == 0) j.started_at = now;
  }
  j.error = std::nullopt;
  j.link_expired = false;
  j.updated_at = now;
  return true;
}

// The fresh link is written by the same change; the resume then counts the pause from
// the expiry, or from now for a job whose pause clock an earlier run of the program had.
bool link_refreshed(DownloadJob& j, std::optional<std::int64_t>& paused_since, std::int64_t now) {
  j.link_expired = false;
  j.error = std::nullopt;
  j.updated_at = now;
  resume_asked(j, paused_since, now);
  return true;
}

bool run_failed(DownloadJob& j, std::optional<std::int64_t>& paused_since, const CoreError& error, std::int64_t now) {
  if (stopped(j)) return false;
  // Bytes kept from the link are worth a fresh link; a link refused from the start is not.
  if (error.kind() == CoreError::Kind::Expired && j.downloaded_bytes != 0) {
    j.status = JobStatus::Paused;
    // The wait for a fresh link is no running time: the refresh's resume moves the clock
    // on from here.
    if (!paused_since) paused_since = now;
    j.link_expired = true;
    j.error = kLinkExpiredText;
  } else {
    j.status = JobStatus::Failed;
    j.error = error_message(error);
  }
  j.phase = std::nullopt;
  stand_still(j, now);
  return true;
}

}  // namespace

StatusChange StatusChange::failed(CoreError error) {
  StatusChange change(StatusEvent::Failed);
  change.error = std::move(error);
  return change;
}

bool apply_status_event(DownloadJob& j, std::optional<std::int64_t>& paused_since, const StatusChange& change,
                        StatusFlags flags, std::int64_t now) {
  switch (change.event) {
    case StatusEvent::Queued:
      j.status = JobStatus::Queued;
      stand_still(j, now);
      return true;
    case StatusEvent::PauseAsked: return pause_asked(j, paused_since, now);
    case StatusEvent::ResumeAsked: return resume_asked(j, paused_since, now);
    case StatusEvent::LinkRefreshed: return link_refreshed(j, paused_since, now);
    case StatusEvent::CancelAsked:
      j.status = JobStatus::Cancelled;
      j.eta_secs = std::nullopt;  // nothing is left to wait for
      stand_still(j, now);
      return true;
    case StatusEvent::PauseSeen:
      // A pause or resume since the monitor read the flag is newer than what it saw:
      // applying it would undo that change; the monitor wakes for it.
      if (!flags.pause) return false;
      // A cancel is final: a pause seen with it must not show the job paused (and so
      // stored as resumable) until the monitor's next wake.
      if (flags.cancel || j.status == JobStatus::Cancelled) return false;
      return pause_seen(j, now);
    case StatusEvent::GoingOnSeen:
      if (flags.pause) return false;
      return going_on_seen(j, now);
    case StatusEvent::CancelSeen:
      j.status = JobStatus::Cancelled;
      stand_still(j, now);
      return true;
    case StatusEvent::Connecting:
      // A pause that came after the slot was taken has marked the record paused already;
      // it stays so (a hold released now must find it paused to resume it).
      if (flags.pause || flags.cancel) return false;
      j.status = JobStatus::Connecting;
      j.updated_at = now;
      return true;
    case StatusEvent::Downloading: return downloading(j, flags, now);
    case StatusEvent::RunStopped:
      if (flags.cancel) {
        j.status = JobStatus::Cancelled;
      } else if (flags.pause) {
        j.status = JobStatus::Paused;
      } else {
        return false;
      }
      stand_still(j, now);
      return true;
    case StatusEvent::Loaded:
      if (j.status != JobStatus::Connecting && j.status != JobStatus::Downloading) return false;
      j.status = JobStatus::Paused;
      j.speed_bps = 0;
      return true;
    case StatusEvent::RunIncomplete:
      // The record keeps its last change time: the resume counts the pause from there.
      j.status = JobStatus::Paused;
      j.speed_bps = 0;
      j.error = kIncompleteText;
      return true;
    case StatusEvent::Failed: return run_failed(j, paused_since, change.error.value_or(CoreError{}), now);
    case StatusEvent::Completed:
      j.phase = std::nullopt;
      j.status = JobStatus::Completed;
      j.eta_secs = 0;
      j.completed_at = now;
      stand_still(j, now);
      return true;
  }
  return false;
}

StatusFlags status_flags(const JobEntry& entry) {
  return {.pause = entry.pause.borrow(), .cancel = entry.cancel.borrow()};
}

bool change_status(const JobServices& services, JobEntry& entry, const StatusChange& change, std::int64_t now) {
  return change_status(services, entry, change, now, [](DownloadJob&) {});
}

DownloadJob ask_status(const JobServices& services, JobEntry& entry, const StatusChange& change, std::int64_t now) {
  return ask_status(services, entry, change, now, [](DownloadJob&) {});
}

}  // namespace wendrill_core

#include "transfer/run_monitor.h"

#include <mutex>
#include <utility>

#include "engine/job_status.h"

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

using End = RunOutcome::End;

RunOutcome ended_with(std::optional<CoreError> failure) {
  if (!failure) return {End::Whole, std::nullopt};
  if (failure->kind() == CoreError::Kind::Cancelled) return {End::Stopped, std::nullopt};
  return {End::Failed, std::move(failure)};
}

// The speed from the record's byte count, then the path's figures; the transfers that
// hold still show none, and the rate starts again when they go on.
void show_progress(DownloadJob& j, RunPath& path, ProgressRate& rate, bool paused) {
  const auto now = ProgressRate::Clock::now();
  ProgressRate::Reading reading;
  if (paused) {
    rate.reset(j.downloaded_bytes, now);
  } else {
    reading = rate.sample(j.downloaded_bytes, now);
  }
  j.speed_bps = reading.speed_bps;
  path.show(j, rate, reading, paused, now);
}

}  // namespace

asio::awaitable<bool> RunPath::output_still_ours() { co_return true; }

asio::awaitable<RunOutcome> follow_run(const JobServices& services, JobEntry& entry, TransferRun& workers,
                                       const RangeBook& book, RunPath& path, OnFailure on_failure,
                                       WatchReceiver<bool>& pause, WatchReceiver<bool>& cancel) {
  ProgressRate rate;
  {
    std::lock_guard lock(entry.mutex);
    rate.reset(entry.job.downloaded_bytes, ProgressRate::Clock::now());
  }
  bool was_paused = pause.borrow();
  bool pause_woke = false;
  for (;;) {
    if (cancel.borrow_and_update()) {
      workers.abort();
      change_status(services, entry, StatusEvent::CancelSeen, unix_now(), [&](DownloadJob& j) { path.fold(j); });
      co_return RunOutcome{End::Stopped, std::nullopt};
    }
    if (book.file_changed()) {
      co_await workers.abort_and_join();
      co_return RunOutcome{End::Changed, std::nullopt};
    }
    // The record is matched against the flag on every wake, not only on observed
    // changes: a pause and a resume in quick succession leave it queued. A pause and a
    // resume between two wakes still count as a pause that ended.
    const bool pause_moved = pause_woke || pause.has_changed();
    const bool paused = pause.borrow_and_update();
    change_status(services, entry, paused ? StatusEvent::PauseSeen : StatusEvent::GoingOnSeen, unix_now());
    if (paused || pause_moved) path.transfers_held();
    if (paused && (!was_paused || pause_moved)) {
      // A block that was being written when the pause came lands after the pause's own
      // event: the paused record shows it at once, not at the next tick.
      std::lock_guard lock(entry.mutex);
      const std::uint64_t before = entry.job.downloaded_bytes;
      path.fold(entry.job);
      if (entry.job.downloaded_bytes != before) publish_job(services, entry);
    }
    if (!paused && (was_paused || pause_moved) && !co_await path.output_still_ours()) {
      // Deleted, replaced or resized while paused: the transfers would write into a file
      // that is no longer the download's.
      co_await workers.abort_and_join();
      co_return RunOutcome{End::OutputReplaced, std::nullopt};
    }
    was_paused = paused;
    if (on_failure == OnFailure::Stop && workers.any_failed()) {
      auto failure = workers.failure();
      // Joined, so none of them writes on into what the caller may empty next.
      co_await workers.abort_and_join();
      co_return ended_with(std::move(failure));
    }
    if (workers.all_ended()) break;
    if (workers.tick_due()) {
      std::lock_guard lock(entry.mutex);
      path.fold(entry.job);
      show_progress(entry.job, path, rate, paused);
      publish_job(services, entry);
    }
    pause_woke = co_await workers.wait(pause, cancel) == RunWake::Pause;
  }
  {
    std::lock_guard lock(entry.mutex);
    path.fold(entry.job);
  }
  // The last transfer may have seen the change just before it ended.
  if (book.file_changed()) co_return RunOutcome{End::Changed, std::nullopt};
  if (workers.aborted()) co_return RunOutcome{End::Stopped, std::nullopt};
  co_return ended_with(workers.failure());
}

}  // namespace wendrill_core

#pragma once
// The run monitor: the one loop that follows the workers of a download run (a
// TransferRun, transfer/transfer_run.h), for files and streams alike, until the last of
// them ends. On every wake it answers the job's flags: a cancel aborts the workers and
// marks the job cancelled, and the record follows the pause flag (PauseSeen,
// GoingOnSeen); once a pause ends, the path may still find its output replaced. A range
// book that shows the server now has another file stops the run. On the run's 250 ms
// tick it folds the run's progress into the record with the speed and the path's figures
// and publishes it; it folds once more at the end.
//
// A file's run lets every worker end, since a range's bytes are kept whatever becomes of
// the others and another link finishes what a refused link handed back; a stream's run
// stops at its first failure, since none of the many segments it has still to claim can
// make a failed stream whole. Either way the run's failure is TransferRun::failure().
//
// Thread contract: runs in the job's task, which owns the TransferRun; the path's hooks
// are called there, `fold` and `show` under the entry's mutex.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "engine/job_entry.h"
#include "engine/job_services.h"
#include "transfer/range_book.h"
#include "transfer/speed_window.h"
#include "transfer/transfer_run.h"
#include "runtime/watch.h"

namespace wendrill_core {

// What the monitor asks of the run's path.
class RunPath {
 public:
  virtual ~RunPath() = default;
  // Folds the run's progress into the record: on each tick, at a cancel and at the end.
  virtual void fold(DownloadJob& job) = 0;
  // On each tick, after the speed: the time left and the path's own figures. `paused`:
  // the transfers hold still, and `rate` was started again.
  virtual void show(DownloadJob& job, ProgressRate& rate, const ProgressRate::Reading& reading, bool paused,
                    ProgressRate::Clock::time_point now) = 0;
  // Once a pause has ended: whether the output is still the one the run writes.
  virtual boost::asio::awaitable<bool> output_still_ours();
  // On every wake that finds the job paused: the output is looked at again before the
  // next byte goes into it.
  virtual void transfers_held() {}
};

// What a failure does to the run: every worker still ends (files), or the run stops.
enum class OnFailure : std::uint8_t { LetEveryWorkerEnd, Stop };

struct RunOutcome {
  enum class End : std::uint8_t {
    Whole,           // every worker ended well
    Stopped,         // a cancel, a Cancelled failure, or workers aborted from outside (the engine's end)
    Failed,          // with the run's failure
    OutputReplaced,  // seen when a pause ended; the workers are joined
    Changed,         // the server now has another file; the workers are joined
  };
  End end = End::Whole;
  std::optional<CoreError> failure;
};

// Follows `workers`, which claim their work from `book`, with the job's flags as the
// caller's receivers see them.
boost::asio::awaitable<RunOutcome> follow_run(const JobServices& services, JobEntry& entry, TransferRun& workers,
                                              const RangeBook& book, RunPath& path, OnFailure on_failure,
                                              WatchReceiver<bool>& pause, WatchReceiver<bool>& cancel);

}  // namespace wendrill_core

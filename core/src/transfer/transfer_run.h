#pragma once
// One run of transfers: the worker tasks of one download run (plain ranges, bonded links,
// stream segments) and what the task that follows them (the run monitor,
// transfer/run_monitor.h) needs of them. Each worker is counted out however it ends, the
// failure it left is kept beside its number, and the monitor is woken on its 250 ms tick,
// when a worker fails or ends, or when the job's pause or cancel flag changes. The
// workers are aborted on request and when the run is dropped.
//
// The run's failure is the lowest-numbered failed worker's, whenever each failed: the
// same faults then give the same text whatever their timing.
//
// Thread contract: a TransferRun belongs to the monitor's task; every member is called
// there. The workers run as engine tasks of their own (JobServices::spawn, so the engine's
// end aborts and joins them too) and share only the run's counts and failures, behind a
// mutex held through a shared pointer, since an aborted worker unwinds after the run is
// gone. A TransferRunView may be read from any worker.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "base/thread_annotations.h"
#include "engine/job_services.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace wendrill_core {

inline constexpr std::chrono::milliseconds kRunTick{250};

// What woke the monitor.
enum class RunWake : std::uint8_t { Pause, Cancel, Workers, Tick };

namespace engine_detail {
struct TransferRunState {
  explicit TransferRunState(std::string prefix);

  void failed(std::size_t worker, CoreError error);
  void ended();

  const std::string failure_prefix;  // put before what an escaping exception says
  mutable std::mutex mutex;
  std::size_t live GUARDED_BY(mutex) = 0;
  bool aborted GUARDED_BY(mutex) = false;
  std::vector<std::optional<CoreError>> results GUARDED_BY(mutex);  // by worker number
  bool any_failed GUARDED_BY(mutex) = false;
  std::uint64_t event_count GUARDED_BY(mutex) = 0;
  // Sent the event count whenever a worker fails or ends; the monitor waits for it.
  WatchSender<std::uint64_t> events;
};
}  // namespace engine_detail

// What a worker may look at while the run goes on.
class TransferRunView {
 public:
  explicit TransferRunView(std::shared_ptr<const engine_detail::TransferRunState> state) : state_(std::move(state)) {}
  // Some worker of the run has failed (a stream's segments then stop being claimed).
  bool any_failed() const;

 private:
  std::shared_ptr<const engine_detail::TransferRunState> state_;
};

class TransferRun {
 public:
  // `failure_prefix` names the worker in the error an escaping exception turns into
  // ("transfer task failed: ", "segment task failed: ").
  TransferRun(JobServices services, std::string failure_prefix);
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;
  // Aborts the workers still running (they unwind at their next wait).
  ~TransferRun();

  // Starts one worker; its number is the count of workers started before it. A failure
  // it returns is kept as its result; an exception other than an abort becomes an Other
  // error with the prefix; an abort marks the run aborted and ends the task as aborted.
  void start(boost::asio::awaitable<CoreResult<void>> body);
  TransferRunView view() const;

  // Every started worker has ended (true before any is started).
  bool all_ended() const;
  // A worker was unwound by an abort: its work is not done.
  bool aborted() const;
  // Some worker has failed.
  bool any_failed() const;
  // The run's failure: the lowest-numbered failed worker's.
  std::optional<CoreError> failure() const;

  // True at the first call and then once per kRunTick; ticks missed are skipped, not
  // made up.
  bool tick_due();
  // Waits for the next wake: a change of either flag (seen through the caller's
  // receivers, as changed() marks it), a worker failing or ending, or the next tick.
  boost::asio::awaitable<RunWake> wait(WatchReceiver<bool>& pause, WatchReceiver<bool>& cancel);

  // Asks every worker to stop; returns at once.
  void abort();
  // Asks every worker to stop and waits until each has ended, so none writes on.
  boost::asio::awaitable<void> abort_and_join();

 private:
  JobServices services_;
  std::shared_ptr<engine_detail::TransferRunState> state_;
  WatchReceiver<std::uint64_t> events_;
  std::vector<TaskHandle<void>> tasks_;
  std::chrono::steady_clock::time_point next_tick_{};
  bool ticked_ = false;
};

}  // namespace wendrill_core

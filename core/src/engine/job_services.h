#pragma once
// What a job's stream and finishing steps use of the engine, handed to them by the job
// task: the runtime, the main client and the global limit, the settings they read, task
// start, the naming lock over all jobs, and the published changes of the job's record.
// Cheap to copy; copies share the engine. Every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/engine_types.h"
#include "engine/job_entry.h"
#include "http/client.h"
#include "limiter/rate_limiter.h"
#include "records/download_job.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace wendrill_core {

class Engine;
struct EngineShared;

// Writes a job's row to the store at once: `current` gives the record as it is when the
// row is written (none: the job is gone). True once the row holds it. The program's store
// side sets one (engine.h: EngineOptions::record_keeper); without one there is no store.
using CurrentRecord = std::function<std::optional<DownloadJob>()>;
using RecordKeeper = std::function<bool(const CurrentRecord& current)>;

class JobServices {
 public:
  // An engine serves wherever a job's services are asked for.
  JobServices(const Engine& engine);  // NOLINT(google-explicit-constructor)

  const RuntimeHandle& runtime() const;
  const HttpClient& client() const;
  // The global speed limit, shared by every download.
  const RateLimiter& limiter() const;
  // The longest wait for the next piece of a body.
  std::chrono::milliseconds stall_timeout() const { return stall_timeout_; }
  // The ranges a new download takes, as the settings last pushed them.
  std::uint32_t default_chunks() const;
  PostOptions post_options() const;

  // Starts `body` as one of the engine's tasks, so the engine's end aborts and joins it.
  TaskHandle<void> spawn(boost::asio::awaitable<void> body) const;

  // Held while a file name is chosen and taken, so that two jobs never pick one path.
  std::mutex& naming_mutex() const;
  // The registry's index: the active jobs, the deadlines, the taken paths.
  const JobIndex& job_index() const;

  // Saves the job's record to the store now and waits for it, for a step whose next move
  // a kill must not lose (a file made, a stream's result named before its work goes).
  // Blocks: call on the blocking pool. True when saved, or when there is no store.
  bool save_record_now(const JobEntryPtr& entry) const;

  friend void publish_job(const JobServices& services, JobEntry& entry);

 private:
  std::shared_ptr<EngineShared> shared_;
  std::chrono::milliseconds stall_timeout_;
};

// Called with the entry locked, after a change of its record: bumps the record's revision
// and announces it (JobChanged); dropped when nobody listens; never waits.
void publish_job(const JobServices& services, JobEntry& entry);

// Locks the entry, applies `change` to its record, publishes the result while still
// holding the lock (so a job's events keep the order of its changes) and returns a copy.
template <class F>
DownloadJob change_job(const JobServices& services, JobEntry& entry, F&& change) {
  std::lock_guard lock(entry.mutex);
  change(entry.job);
  publish_job(services, entry);
  return entry.job;
}

// Sets the phase shown beside the status (none clears it) and zeroes the speed.
void set_job_phase(const JobServices& services, JobEntry& entry, std::optional<std::string> phase);

}  // namespace wendrill_core

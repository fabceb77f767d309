#pragma once
// The engine handle: the job registry, the change events, the download slots, the HTTP
// clients, the option cells that settings fill, and every task the engine started.
// Cheap to copy; all copies share one engine, which lives until the last copy goes.
//
// The face is verbs: the job operations (job/job_ops.h) create, restore, steer and
// remove jobs; the functions below read them (get_job, list_jobs, get_revised_job, the
// registry's readers), follow their changes (subscribe) and read the settings' values;
// engine_settings.h sets those values. The registry's insert and remove are reached only
// through JobRegistration, which the job operations alone define. The shared state
// behind the handle (engine/engine_shared.h) is seen only by the engine's own files.
//
// Thread contract: a handle and everything it names may be used from any thread, the
// runtime's workers included, with one exception: stop_engine blocks until every task
// the engine started has ended, so it is called from outside the runtime, before the
// runtime stops. create_engine starts the main client's thread; nothing else here waits
// for the network or the disk, and no lock here is held across a co_await. Acquiring a
// download slot parks the task, not its thread. Work of the program's that asks a server
// with the engine's client (the window's link size probe) runs as an engine task too, so
// stop_engine ends it with the rest.
//
// The locks, outermost first; one is taken inside another only in this order:
//   lock_naming()     held while a file name is chosen and taken, across the looks at the
//                     disk that choice makes: so it is taken only on the blocking pool.
//   a registry shard  (JobRegistry) over one sixteenth of the ids: held for a lookup, an
//                     insert or a remove, and while for_each's function runs, which may
//                     lock an entry but must not use the registry itself.
//   JobEntry::mutex   the job's record (engine/job_entry.h).
//   the job index     the registry's index (engine/job_index.h), changed with an entry
//                     locked.
//   the change events the channel's own lock: a change is published while its entry is
//                     still locked (change_job), so a job's events keep its changes' order.
// Each option cell and the per-adapter clients have a lock of their own, held for one
// copy or one replacement and never around another lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/core_error.h"
#include "engine/engine_types.h"
#include "engine/job_index.h"
#include "engine/job_entry.h"
#include "engine/job_services.h"
#include "http/client.h"
#include "limiter/rate_limiter.h"
#include "net/net_adapter.h"
#include "engine/output_file.h"
#include "records/download_job.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/task_group.h"
#include "runtime/watch.h"

namespace wendrill_core {

// A concurrent map from job id to entry, sharded so that different jobs rarely contend.
class JobRegistry {
 public:
  JobEntryPtr find(const Uuid& id) const;
  bool contains(const Uuid& id) const;
  // Calls f for every entry, each shard under its read lock.
  void for_each(const std::function<void(const JobEntryPtr&)>& f) const;
  // The registered ids, in no order; copies no record.
  std::vector<Uuid> ids() const;
  // Moves on with every insert and remove: a reader that saw the same number saw the same
  // set of ids (removing publishes no event, so this is how followers learn of it).
  std::uint64_t membership() const { return membership_.load(std::memory_order_acquire); }
  // The active jobs, the auto-delete deadlines and the taken paths, kept as jobs come, go
  // and change.
  const JobIndex& index() const { return index_; }

 private:
  friend class JobRegistration;
  friend void publish_job(const JobServices& services, JobEntry& entry);
  // With the entry locked, after a change of its record: the index follows it.
  void reindex(JobEntry& entry);
  // False when the id is already registered (the entry is then not stored). Numbers
  // the entry's `added` before it is shared.
  bool insert(const Uuid& id, JobEntryPtr entry);
  JobEntryPtr remove(const Uuid& id);

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Uuid, JobEntryPtr> map;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard(const Uuid& id) const;
  mutable Shard shards_[kShards];
  std::atomic<std::uint64_t> membership_{0};
  std::atomic<std::uint64_t> added_{0};
  JobIndex index_;
};

struct EngineShared;  // engine/engine_shared.h, seen only inside engine/

// The one key to the registry's insert and remove. Only the job operations
// (job/job_ops.cpp) define JobRegistration, so only they register and unregister jobs.
class JobRegistration;

class Engine {
 public:
  const EngineConfig& config() const { return config_; }
  const RuntimeHandle& runtime() const;
  // The main client; a bonded link's clients are client_for_adapter's. All of them share
  // its options' `own_api`, which the process serving the local API sets once bound.
  const HttpClient& client() const;
  // The global speed limit, shared by every download; set_global_speed_limit changes it.
  const RateLimiter& limiter() const;
  // The registered jobs, for reading: find, list, count, follow the membership.
  const JobRegistry& jobs() const;
  // One of the slots for the downloads that may run at once (max_concurrent): a job's
  // run holds one from before its first request until it returns. Parks the task; none
  // once the engine has ended.
  asio::awaitable<std::optional<SemaphorePermit>> acquire_download_slot() const;
  // The naming lock, held while a file name is chosen and taken, so that two jobs never
  // pick one path (see the lock order above; blocking pool only).
  [[nodiscard]] std::unique_lock<std::mutex> lock_naming() const;
  // The engine's tasks that have not ended yet (see spawn_engine_task).
  std::size_t running_tasks() const;

  // The shared state, for the engine's own files: its type is complete only in
  // engine/engine_shared.h, which nothing outside engine/ includes.
  EngineShared& shared() const { return *shared_; }

 private:
  Engine(std::shared_ptr<EngineShared> shared, EngineConfig config)
      : shared_(std::move(shared)), config_(std::move(config)) {}
  friend CoreResult<Engine> create_engine(RuntimeHandle runtime, EngineConfig config);
  // The part of the engine a job's steps use keeps the shared state alive by itself.
  friend class JobServices;
  friend class JobRegistration;
  JobRegistry& writable_jobs() const;
  // Every task the engine started and still tracks: job tasks, range transfers, link
  // workers, segment transfers. Started through spawn_engine_task (job tasks and the
  // program's own engine work) or JobServices::spawn (a run's workers), ended by
  // stop_engine.
  TaskGroup& tasks() const;
  template <class T>
  friend TaskHandle<T> spawn_engine_task(const Engine& engine, asio::awaitable<T> body);
  friend void stop_engine(const Engine& engine);

  std::shared_ptr<EngineShared> shared_;
  EngineConfig config_;
};

// Builds the engine on `runtime`; Http when the HTTP client cannot be built.
CoreResult<Engine> create_engine(RuntimeHandle runtime, EngineConfig config);

// The engine's end: aborts every task it started and waits until all have ended, so no
// transfer outlives it; later tasks are aborted as they start. Job records keep the state
// they had, as after the process ended. Blocks; call from outside the runtime, before the
// runtime stops.
void stop_engine(const Engine& engine);

// Starts `body` as one of the engine's tasks (see stop_engine).
template <class T>
TaskHandle<T> spawn_engine_task(const Engine& engine, asio::awaitable<T> body) {
  return engine.tasks().spawn(engine.runtime(), std::move(body));
}

// NotFound ("download not found: " and the id) when the id is not registered.
CoreResult<JobEntryPtr> find_job_entry(const Engine& engine, const Uuid& id);
CoreResult<DownloadJob> get_job(const Engine& engine, const Uuid& id);
// Every job, newest first: by created_at, and of equal times the one added last first.
std::vector<DownloadJob> list_jobs(const Engine& engine);
NewJobDefaults get_new_job_defaults(const Engine& engine);
std::vector<NetAdapter> get_bond_adapters(const Engine& engine);
PostOptions get_post_options(const Engine& engine);
MeteredLimits get_metered_limits(const Engine& engine);

// A client whose connections leave from `local` (a bonded link's), built on first use
// and kept while the engine lives.
CoreResult<HttpClient> client_for_adapter(const Engine& engine, const IpAddress& local);

// A job's record with its revision (JobEntry::revision), copied under the entry's lock.
struct RevisedJob {
  DownloadJob job;
  std::uint64_t revision = 0;
};
// None when the id is not registered.
std::optional<RevisedJob> get_revised_job(const Engine& engine, const Uuid& id);

// Follows the change of every job's record from now on (see JobServices' publish_job): one
// JobChanged per change, in each job's order of changes.
BroadcastReceiver<JobChanged> subscribe(const Engine& engine);
// How many follow the change events now.
std::size_t subscriber_count(const Engine& engine);

}  // namespace wendrill_core

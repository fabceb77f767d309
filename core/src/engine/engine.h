#pragma once
// The engine handle: the job registry, the change events, the download slots, the main
// HTTP client and the option cells that settings fill. Cheap to copy; all copies share.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/core_error.h"
#include "engine/engine_types.h"
#include "engine/job_entry.h"
#include "engine/job_services.h"
#include "http/client.h"
#include "limiter/rate_limiter.h"
#include "net/net_adapter.h"
#include "engine/output_file.h"
#include "records/download_job.h"
#include "records/job_progress.h"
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
  // False when the id is already registered (the entry is then not stored).
  bool insert(const Uuid& id, JobEntryPtr entry);
  JobEntryPtr remove(const Uuid& id);
  // Calls f for every entry, each shard under its read lock.
  void for_each(const std::function<void(const JobEntryPtr&)>& f) const;
  // The registered ids, in no order; copies no record.
  std::vector<Uuid> ids() const;
  // Moves on with every insert and remove: a reader that saw the same number saw the same
  // set of ids (removing publishes no event, so this is how followers learn of it).
  std::uint64_t membership() const { return membership_.load(std::memory_order_acquire); }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Uuid, JobEntryPtr> map;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard(const Uuid& id) const;
  mutable Shard shards_[kShards];
  std::atomic<std::uint64_t> membership_{0};
};

// What every copy of an engine shares.
struct EngineShared {
  EngineShared(RuntimeHandle rt, HttpClient c, std::size_t slot_count);

  RuntimeHandle runtime;
  HttpClient client;
  JobRegistry jobs;
  BroadcastSender<JobProgress> events;
  Semaphore slots;
  mutable std::shared_mutex bond_mutex;
  std::vector<NetAdapter> bond_adapters;
  mutable std::mutex link_clients_mutex;
  std::map<IpAddress, HttpClient> link_clients;
  mutable std::shared_mutex metered_mutex;
  MeteredLimits metered;
  RateLimiter limiter;
  mutable std::shared_mutex post_mutex;
  PostOptions post;
  // Held while a file name is chosen and taken, so that two jobs never pick one path.
  std::mutex naming_mutex;
  // Every task the engine starts: job tasks, range transfers, link workers, segment
  // transfers.
  TaskGroup tasks;
};

class Engine {
 public:
  using Shared = EngineShared;

  Engine(std::shared_ptr<Shared> shared, EngineConfig config)
      : shared_(std::move(shared)), config_(std::move(config)) {}

  const EngineConfig& config() const { return config_; }
  const RuntimeHandle& runtime() const { return shared_->runtime; }
  const HttpClient& client() const { return shared_->client; }
  // The global speed limit, shared by every download.
  const RateLimiter& limiter() const { return shared_->limiter; }
  Shared& shared() const { return *shared_; }

 private:
  friend class JobServices;
  std::shared_ptr<Shared> shared_;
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
  return engine.shared().tasks.spawn(engine.runtime(), std::move(body));
}

// NotFound ("download not found: " and the id) when the id is not registered.
CoreResult<JobEntryPtr> find_job_entry(const Engine& engine, const Uuid& id);
CoreResult<DownloadJob> get_job(const Engine& engine, const Uuid& id);
// Every job, newest created_at first (stable).
std::vector<DownloadJob> list_jobs(const Engine& engine);
std::vector<NetAdapter> get_bond_adapters(const Engine& engine);
PostOptions get_post_options(const Engine& engine);
MeteredLimits get_metered_limits(const Engine& engine);

BroadcastReceiver<JobProgress> subscribe(const Engine& engine);

}  // namespace wendrill_core

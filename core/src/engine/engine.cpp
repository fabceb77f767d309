/*
 * Keeps the registered jobs in locked shards and implements the engine handle's functions over one
 * shared state. Inserting and removing a job update its shard, its entry, the index and the
 * membership number together, under the shard's lock. Readers find an entry through its shard,
 * then lock the entry to copy its record. Settings are read from option cells, and clients for
 * single adapters are built on demand and cached.
 */
#include "engine/engine.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_shared.h"

namespace wendrill_core {

JobRegistry::Shard& JobRegistry::shard(const Uuid& id) const {
  // Version-4 ids are random, so their last byte spreads the jobs evenly.
  return shards_[id.bytes()[15] % kShards];
}

// The returned pointer shares ownership, so the entry stays valid after the shard is unlocked,
// even if the job is removed meanwhile. What it holds still needs the entry's own lock.
JobEntryPtr JobRegistry::find(const Uuid& id) const {
  Shard& s = shard(id);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(id);
  return it == s.map.end() ? nullptr : it->second;
}

bool JobRegistry::contains(const Uuid& id) const { return find(id) != nullptr; }

bool JobRegistry::insert(const Uuid& id, JobEntryPtr entry) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mutex);
  // A duplicate id returns before the entry is touched, so a refused entry gets no number and
  // leaves no trace in the index.
  if (s.map.contains(id)) return false;
  // Numbers start at 1 and are written before the map holds the entry, so list_jobs never finds a
  // job without one.
  entry->added = added_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard entry_lock(entry->mutex);
    entry->registered = true;
    // The facts given to the index are also kept in the entry, because changing or removing the
    // job later needs exactly the facts it was indexed under.
    entry->indexed = indexed_facts(entry->job);
    index_.add(id, entry->indexed);
  }
  s.map.emplace(id, std::move(entry));
  // Raised after the map has changed and with the shard still locked: a reader that sees the new
  // number and then looks in the shard finds the change.
  membership_.fetch_add(1, std::memory_order_release);
  return true;
}

JobEntryPtr JobRegistry::remove(const Uuid& id) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mutex);
  auto it = s.map.find(id);
  if (it == s.map.end()) return nullptr;
  JobEntryPtr e = std::move(it->second);
  s.map.erase(it);
  {
    std::lock_guard entry_lock(e->mutex);
    // A task may still hold this entry after its removal. With the flag cleared under the entry's
    // lock, a later reindex returns early instead of putting the job back into the index.
    e->registered = false;
    index_.remove(id, e->indexed);
  }
  membership_.fetch_add(1, std::memory_order_release);
  return e;
}

void JobRegistry::reindex(JobEntry& entry) {
  if (!entry.registered) return;
  IndexedFacts now = indexed_facts(entry.job);
  // The index needs both the old and the new facts, so the entry's copy is replaced only after
  // this call.
  index_.change(entry.job.id, entry.indexed, now);
  entry.indexed = std::move(now);
}

// Shards are locked one after another, so the result is no single moment's picture: a job inserted
// into a shard already passed is missed.
std::vector<Uuid> JobRegistry::ids() const {
  std::vector<Uuid> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [id, entry] : s.map) out.push_back(id);
  }
  return out;
}

void JobRegistry::for_each(const std::function<void(const JobEntryPtr&)>& f) const {
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [id, entry] : s.map) f(entry);
  }
}

EngineShared::EngineShared(RuntimeHandle rt, HttpClient c, std::size_t slot_count)
    : runtime(rt),
      client(std::move(c)),
      events(broadcast_channel<JobChanged>(256).first),
      slots(std::max<std::size_t>(slot_count, 1)),
      limiter(new_rate_limiter(std::nullopt)) {}

const RuntimeHandle& Engine::runtime() const { return shared_->runtime; }
const HttpClient& Engine::client() const { return shared_->client; }
const RateLimiter& Engine::limiter() const { return shared_->limiter; }
const JobRegistry& Engine::jobs() const { return shared_->jobs; }
JobRegistry& Engine::writable_jobs() const { return shared_->jobs; }
asio::awaitable<std::optional<SemaphorePermit>> Engine::acquire_download_slot() const {
  // The engine's state outlives the wait, whoever drops this handle meanwhile.
  const std::shared_ptr<EngineShared> shared = shared_;
  co_return co_await shared->slots.acquire();
}
std::unique_lock<std::mutex> Engine::lock_naming() const { return std::unique_lock(shared_->naming_mutex); }
std::size_t Engine::running_tasks() const { return shared_->tasks.running(); }
TaskGroup& Engine::tasks() const { return shared_->tasks; }

CoreResult<Engine> create_engine(RuntimeHandle runtime, EngineConfig config) {
  ClientOptions options = engine_client_options();
  options.extra_ca_file = config.extra_ca_file;
  // No link, redirect or stream entry may reach the program's own API.
  options.own_api = std::make_shared<OwnApiAddress>();
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail(std::move(client).error());
  // Reads max_concurrent, as the next line reads the defaults, before the config is moved into the
  // handle.
  auto shared = std::make_shared<EngineShared>(runtime, std::move(*client), config.max_concurrent);
  shared->options.new_jobs.write(NewJobDefaults{config.download_dir, config.default_chunks});
  return Engine(std::move(shared), std::move(config));
}

void stop_engine(const Engine& engine) { engine.tasks().close_and_join(); }

CoreResult<JobEntryPtr> find_job_entry(const Engine& engine, const Uuid& id) {
  auto e = engine.jobs().find(id);
  if (!e) return fail(CoreError::not_found(id.to_string()));
  return e;
}

CoreResult<DownloadJob> get_job(const Engine& engine, const Uuid& id) {
  auto e = find_job_entry(engine, id);
  if (!e) return fail(std::move(e).error());
  std::lock_guard lock((*e)->mutex);
  return (*e)->job;
}

// Copies each record under its entry's lock and sorts only after all locks are released, so
// sorting holds up no job.
std::vector<DownloadJob> list_jobs(const Engine& engine) {
  std::vector<std::pair<std::uint64_t, DownloadJob>> listed;
  engine.jobs().for_each([&](const JobEntryPtr& e) {
    std::lock_guard lock(e->mutex);
    listed.emplace_back(e->added, e->job);
  });
  // Newest first; the shards come in no order, and creation times are whole seconds,
  // so of jobs created in the same second the one added last comes first.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    // Jobs created at 100, 100 and 99 and added as 1, 2 and 3 are listed in the order 2, 1, 3.
    if (a.second.created_at != b.second.created_at) return a.second.created_at > b.second.created_at;
    return a.first > b.first;
  });
  std::vector<DownloadJob> out;
  out.reserve(listed.size());
  for (auto& [added, job] : listed) out.push_back(std::move(job));
  return out;
}

NewJobDefaults get_new_job_defaults(const Engine& engine) { return engine.shared().options.new_jobs.read(); }

std::vector<NetAdapter> get_bond_adapters(const Engine& engine) { return engine.shared().options.bond_adapters.read(); }

PostOptions get_post_options(const Engine& engine) { return engine.shared().options.post.read(); }

MeteredLimits get_metered_limits(const Engine& engine) { return engine.shared().options.metered.read(); }

BroadcastReceiver<JobChanged> subscribe(const Engine& engine) { return engine.shared().events.subscribe(); }

std::optional<RevisedJob> get_revised_job(const Engine& engine, const Uuid& id) {
  const JobEntryPtr entry = engine.jobs().find(id);
  if (!entry) return std::nullopt;
  // One lock covers both copies, so the revision belongs to exactly this record.
  std::lock_guard lock(entry->mutex);
  return RevisedJob{entry->job, entry->revision};
}

std::size_t subscriber_count(const Engine& engine) { return engine.shared().events.receiver_count(); }

// The lock is dropped while a client is built, so a slow build does not hold up lookups for other
// adapters. Two callers may therefore build for the same address at once: each gets the client it
// built, and the one stored last serves later calls.
CoreResult<HttpClient> client_for_adapter(const Engine& engine, const IpAddress& local) {
  EngineShared& shared = engine.shared();
  {
    std::lock_guard lock(shared.link_clients_mutex);
    auto it = shared.link_clients.find(local);
    if (it != shared.link_clients.end()) return it->second;
  }
  ClientOptions options = engine_client_options();
  options.local_address = local.to_string();
  options.extra_ca_file = engine.client().options().extra_ca_file;
  // Shares the main client's address object rather than making a new one, so an address set there
  // once holds for this client too.
  options.own_api = engine.client().options().own_api;
  auto built = HttpClient::build(std::move(options));
  if (!built) return fail(std::move(built).error());
  std::lock_guard lock(shared.link_clients_mutex);
  shared.link_clients.insert_or_assign(local, *built);
  return *built;
}

}  // namespace wendrill_core

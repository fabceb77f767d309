/*
 * Gives a job's steps their access to the engine through one shared pointer, so a copy keeps that
 * state alive. Chunk and post settings are read at each call, while the stall timeout is fixed at
 * construction. Record changes end in publish_job, which updates the index before it sends the
 * event, so a listener does not find the index behind.
 */
#include "engine/job_services.h"

#include "engine/engine.h"
#include "engine/engine_shared.h"

namespace wendrill_core {

JobServices::JobServices(const Engine& engine)
    : shared_(engine.shared_), stall_timeout_(engine.config().chunk_stall_timeout) {}

std::uint32_t JobServices::default_chunks() const { return shared_->options.new_jobs.read().default_chunks; }

const RuntimeHandle& JobServices::runtime() const { return shared_->runtime; }

const HttpClient& JobServices::client() const { return shared_->client; }

const RateLimiter& JobServices::limiter() const { return shared_->limiter; }

PostOptions JobServices::post_options() const { return shared_->options.post.read(); }

TaskHandle<void> JobServices::spawn(boost::asio::awaitable<void> body) const {
  return shared_->tasks.spawn(shared_->runtime, std::move(body));
}

std::mutex& JobServices::naming_mutex() const { return shared_->naming_mutex; }

const JobIndex& JobServices::job_index() const { return shared_->jobs.index(); }

bool JobServices::save_record_now(const JobEntryPtr& entry) const {
  const auto keeper = shared_->options.record_keeper.read().lock();
  if (!keeper) return true;
  Uuid id;
  {
    std::lock_guard lock(entry->mutex);
    id = entry->job.id;
  }
  // The keeper calls back for the record, so the row gets its state at that moment, not at the
  // request. Comparing entries also turns away a different entry under the same id.
  return (*keeper)([this, entry, id]() -> std::optional<DownloadJob> {
    // A job removed meanwhile is not written back: removal unregisters it before its row goes.
    if (shared_->jobs.find(id) != entry) return std::nullopt;
    std::lock_guard lock(entry->mutex);
    return entry->job;
  });
}

void publish_job(const JobServices& services, JobEntry& entry) {
  // Raised before the send, so the event carries the revision of this change.
  ++entry.revision;
  services.shared_->jobs.reindex(entry);
  services.shared_->events.send(JobChanged{entry.job.id, entry.revision});
}

// Must be called without the entry's lock, which change_job takes itself.
void set_job_phase(const JobServices& services, JobEntry& entry, std::optional<std::string> phase) {
  change_job(services, entry, [&](DownloadJob& j) {
    j.phase = std::move(phase);
    j.speed_bps = 0;
    j.updated_at = unix_now();
  });
}

}  // namespace wendrill_core

#include "engine/job_services.h"

#include "engine/engine.h"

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

void JobServices::for_each_job(const std::function<void(const JobEntryPtr&)>& f) const { shared_->jobs.for_each(f); }

void publish_job(const JobServices& services, JobEntry& entry) {
  ++entry.revision;
  services.shared_->events.send(JobChanged{entry.job.id, entry.revision});
}

void set_job_phase(const JobServices& services, JobEntry& entry, std::optional<std::string> phase) {
  change_job(services, entry, [&](DownloadJob& j) {
    j.phase = std::move(phase);
    j.speed_bps = 0;
    j.updated_at = unix_now();
  });
}

}  // namespace wendrill_core

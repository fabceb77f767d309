/*
 * Hands new settings to a running engine by replacing whole values in the state its copies share.
 * A reader takes a copy of a cell, so work that has already read one keeps the old value until it
 * reads again.
 */
#include "engine/engine_settings.h"

#include <utility>

#include "engine/engine_shared.h"

namespace wendrill_core {

void set_new_job_defaults(const Engine& engine, NewJobDefaults defaults) {
  engine.shared().options.new_jobs.write(std::move(defaults));
}

void set_post_options(const Engine& engine, PostOptions options) {
  engine.shared().options.post.write(std::move(options));
}

void set_bond_adapters(const Engine& engine, std::vector<NetAdapter> adapters) {
  engine.shared().options.bond_adapters.write(std::move(adapters));
}

void set_metered_limits(const Engine& engine, MeteredPolicy policy, std::uint64_t cap_bytes) {
  // Policy and cap go in as one value, so no reader can pair a new policy with an old cap.
  engine.shared().options.metered.write(MeteredLimits{policy, cap_bytes});
}

void set_global_speed_limit(const Engine& engine, std::optional<std::uint64_t> limit) {
  const RateLimiter& limiter = engine.limiter();
  if (limiter.current_limit() == limit) return;
  limiter.set_rate_limit(limit);
}

void set_record_keeper(const Engine& engine, std::weak_ptr<const RecordKeeper> keeper) {
  engine.shared().options.record_keeper.write(std::move(keeper));
}

}  // namespace wendrill_core

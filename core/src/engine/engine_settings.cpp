#include "engine/engine_settings.h"

#include <mutex>

namespace wendrill_core {

void set_post_options(const Engine& engine, PostOptions options) {
  std::unique_lock lock(engine.shared().post_mutex);
  engine.shared().post = std::move(options);
}

void set_bond_adapters(const Engine& engine, std::vector<NetAdapter> adapters) {
  std::unique_lock lock(engine.shared().bond_mutex);
  engine.shared().bond_adapters = std::move(adapters);
}

void set_metered_limits(const Engine& engine, MeteredPolicy policy, std::uint64_t cap_bytes) {
  std::unique_lock lock(engine.shared().metered_mutex);
  engine.shared().metered = MeteredLimits{policy, cap_bytes};
}

void set_global_speed_limit(const Engine& engine, std::optional<std::uint64_t> limit) {
  const RateLimiter& limiter = engine.limiter();
  if (limiter.current_limit() == limit) return;
  limiter.set_rate_limit(limit);
}

}  // namespace wendrill_core

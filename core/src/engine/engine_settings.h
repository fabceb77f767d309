#pragma once
// What settings push into the engine's option cells, and the global speed limit.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"

namespace wendrill_core {

void set_new_job_defaults(const Engine& engine, NewJobDefaults defaults);
void set_post_options(const Engine& engine, PostOptions options);
void set_bond_adapters(const Engine& engine, std::vector<NetAdapter> adapters);
void set_metered_limits(const Engine& engine, MeteredPolicy policy, std::uint64_t cap_bytes);
// Leaves the limiter's running window alone when the limit is unchanged.
void set_global_speed_limit(const Engine& engine, std::optional<std::uint64_t> limit);
// The store side's writer of a job's row at once (JobServices::save_record_now); held
// weakly, as the store side owns the engine.
void set_record_keeper(const Engine& engine, std::weak_ptr<const RecordKeeper> keeper);

}  // namespace wendrill_core

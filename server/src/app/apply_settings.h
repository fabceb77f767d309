#pragma once
// Pushes every setting the engine uses into it, so a save takes effect in its own step;
// only max_concurrent waits for the next start (engine/engine_types.h).
#include "app/time_rules.h"
#include "app_records/app_settings.h"
#include "engine/engine.h"
#include "net/net_adapter.h"

namespace wendrill {

// The new-job defaults (folder, ranges), finishing options, bonding adapters, metered
// limits and the global speed limit in force now (the time rule that matches the local
// time, else global_speed_limit_bps; the scheduler follows the clock from there), in that
// order. Waits for the metered probe when bonding is on: call it from a thread that may
// block.
void apply_settings(const AppSettings& settings, const wendrill_core::Engine& engine);
// Same, with the adapter lookup and the local time given (tests).
void apply_settings(const AppSettings& settings, const wendrill_core::Engine& engine,
                    const wendrill_core::MeteredTableSource& metered_source, LocalMoment now);

wendrill_core::PostOptions post_options_from(const AppSettings& settings);
std::uint64_t metered_cap_bytes(std::uint64_t cap_mb);

}  // namespace wendrill

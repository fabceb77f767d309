#pragma once
// Pushes the settings that the engine uses into its option cells.
#include "app_records/app_settings.h"
#include "engine/engine.h"
#include "net/net_adapter.h"

namespace wendrill {

// Finishing options, bonding adapters and metered limits, in that order. Waits for the
// metered probe when bonding is on: call it from a thread that may block.
void apply_settings(const AppSettings& settings, const wendrill_core::Engine& engine);
// Same, with the adapter lookup given (tests).
void apply_settings(const AppSettings& settings, const wendrill_core::Engine& engine,
                    const wendrill_core::MeteredTableSource& metered_source);

wendrill_core::PostOptions post_options_from(const AppSettings& settings);
std::uint64_t metered_cap_bytes(std::uint64_t cap_mb);

}  // namespace wendrill

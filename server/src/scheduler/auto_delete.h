#pragma once
// The auto-delete task: every 20 s, jobs whose delete_after has come are removed with
// their files and their stored rows.
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "store/store.h"

namespace wendrill {

inline constexpr std::chrono::seconds kAutoDeleteInterval{20};

// One pass at `now` (whole Unix seconds): every job with delete_after <= now, the
// soonest first, one after the other; the others are not visited.
boost::asio::awaitable<void> auto_delete_pass(wendrill_core::Engine engine, Store store, std::int64_t now);

// Endless: a pass at once, then one every `interval`.
boost::asio::awaitable<void> run_auto_delete(wendrill_core::Engine engine, Store store,
                                             std::chrono::steady_clock::duration interval = kAutoDeleteInterval);

}  // namespace wendrill

#pragma once
// The main window's job operations, wired to the engine and the store of the
// shared application state.
#include <chrono>

#include "app/app_state.h"
#include "runtime/runtime.h"
#include "ui/main_window_hooks.h"

namespace wendrill {

inline constexpr std::chrono::milliseconds kLinkRefreshTimeout{15'000};

// The job list, the engine's job operations, pending captures and saving
// every job. Engine operations that wait run through `runtime`, blocking the
// calling (window) thread.
ui::JobOperations job_operations(const AppState& state, wendrill_core::RuntimeHandle runtime,
                                 std::chrono::milliseconds refresh_timeout = kLinkRefreshTimeout);

}  // namespace wendrill

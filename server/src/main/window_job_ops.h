#pragma once
// The main window's job, settings and desktop operations, wired to the
// shared application state.
#include <chrono>

#include "app/app_state.h"
#include "runtime/runtime.h"
#include "ui/main_app.h"

namespace wendrill {

inline constexpr std::chrono::milliseconds kLinkRefreshTimeout{15'000};

// Fills the hooks' job operations, settings access, pending captures,
// download windows, folder opening and folder picker. Engine operations that
// wait run through `runtime`, blocking the calling (window) thread.
void wire_job_operations(ui::MainWindowHooks& hooks, const AppState& state, wendrill_core::RuntimeHandle runtime,
                         std::chrono::milliseconds refresh_timeout = kLinkRefreshTimeout);

}  // namespace wendrill

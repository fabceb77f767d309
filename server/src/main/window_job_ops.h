#pragma once
// The main window's job operations, wired to the engine, the store, the settings in force
// and the pending captures. Adding, removing and re-linking go through app/job_set.h.
//
// Thread contract: the functions it gives are called on the window's thread. Those that
// wait (add, remove, re-link, the link's size probe) run as tasks on the runtime and answer with a Pending
// (main/window_calls.h); the rest change a job under its entry's lock and return.
#include <chrono>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "runtime/runtime.h"
#include "store/store_health.h"
#include "ui/main_window_hooks.h"

namespace wendrill {

inline constexpr std::chrono::milliseconds kLinkRefreshTimeout{15'000};

// The main window's banner for a notice of the store.
std::string store_notice_text(const StoreNotice& notice);

// The job feed, the engine's job operations, pending captures and saving
// every job. The operations that wait run as tasks on `runtime`.
ui::JobOperations job_operations(const AppState& state, wendrill_core::RuntimeHandle runtime,
                                 std::chrono::milliseconds refresh_timeout = kLinkRefreshTimeout);

}  // namespace wendrill

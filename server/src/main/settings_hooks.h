#pragma once
// How the main window reaches the shared settings: reading the record, the
// settings change (the Settings page's off the UI thread, handed back as a
// future; the Browser download dialog's and the skipped version's waited for)
// and the adapter listing.
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "net/net_adapter.h"
#include "ui/main_window_hooks.h"

namespace wendrill {

struct SettingsHookSeams {
  // Tests replace what leaves the process; empty ones take the program's own.
  std::function<void(const AppSettings&, const wendrill_core::Engine&)> apply_settings;
  std::function<std::vector<wendrill_core::NetAdapter>()> list_adapters;
};

ui::SettingsAccess settings_access(const AppState& state, SettingsHookSeams seams = {});

}  // namespace wendrill

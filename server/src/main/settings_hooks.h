#pragma once
// How the main window's Settings page reaches the rest of the program: the
// settings change (the page's off the UI thread, handed back as a future; the
// Browser download dialog's and the skipped version's waited for) and the
// adapter listing.
#include <filesystem>
#include <optional>
#include <string>

#include "net/net_adapter.h"
#include "main/app_state.h"
#include "ui/main_app.h"

namespace wendrill {

struct SettingsHookSeams {
  // Tests replace what leaves the process; empty ones take the program's own.
  std::function<void(const AppSettings&, const wendrill_core::Engine&)> apply_settings;
  std::function<std::vector<wendrill_core::NetAdapter>()> list_adapters;
};

void wire_settings_hooks(ui::MainWindowHooks& hooks, const AppState& state, SettingsHookSeams seams = {});

}  // namespace wendrill

#pragma once
// How the main window's Settings page reaches the rest of the program: the
// settings change, the adapter listing and the folder picker, each run off the
// UI thread and handed back as a future.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/net_adapter.h"
#include "main/app_state.h"
#include "ui/main_app.h"

namespace wendrill {

struct SettingsHookSeams {
  // Tests replace what leaves the process; empty ones take the program's own.
  std::function<void(const AppSettings&, const wendrill_core::Engine&)> apply_settings;
  std::function<std::vector<wendrill_core::NetAdapter>()> list_adapters;
  std::function<std::optional<std::string>()> pick_folder;
};

void wire_settings_hooks(ui::MainWindowHooks& hooks, const AppState& state, SettingsHookSeams seams = {});

}  // namespace wendrill

#pragma once
// How the main window reaches the shared settings: reading the record, the
// settings changes (the Settings page's, the Browser download dialog's and the
// skipped version's), each run off the UI thread and answered as a Pending
// (ui/window_call.h; all but the skipped version pushed into the engine), and the
// adapter listing. The page's change makes its download folder first and refuses one
// that cannot be made, naming the field.
//
// Thread contract: the functions it gives are called on the window's thread; the
// changes run as tasks on the engine's runtime (main/window_calls.h) and the adapter
// listing on its blocking pool, each asking the window for a frame when it is done.
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings_update.h"
#include "net/net_adapter.h"
#include "ui/main_window_hooks.h"

namespace wendrill {

struct SettingsHookSeams {
  // Tests replace what leaves the process; empty ones take the program's own.
  std::function<void(const AppSettings&, const wendrill_core::Engine&)> apply_settings;
  std::function<std::vector<wendrill_core::NetAdapter>()> list_adapters;
};

ui::SettingsAccess settings_access(SettingsHandles handles, SettingsHookSeams seams = {});

}  // namespace wendrill

#pragma once
// The tray icon: a StatusNotifierItem with its dbusmenu menu on the session bus, served
// by a thread of its own.
#include <stop_token>
#include <string>

#include "app/window_signals.h"

namespace wendrill {

struct TrayOptions {
  std::string bus_address;               // empty: the user's session bus
  MainWindowSignals* signals = nullptr;  // null: the process's own
  std::stop_token stop;                  // ends the loop when requested
};

// Shows the icon and serves it until `stop` (never, for the process's tray). Returns at once
// when the icon cannot be made (no session bus, no StatusNotifierWatcher), after an ERROR on
// "wendrill::tray"; the window then sees TrayIconState::absent. Blocks its thread.
void run_tray(const TrayOptions& options);
void run_tray();

}  // namespace wendrill

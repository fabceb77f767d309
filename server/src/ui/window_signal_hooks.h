#pragma once
// Wires the process-wide main-window signals (show, quit, tray state, repaint)
// into the main window's hooks.
#include "app/window_signals.h"
#include "ui/main_app.h"

namespace wendrill::ui {

// Sets take_show_request, quit_requested, request_show, tray_available and
// on_window_ready (which publishes the window and its repaint function).
void wire_window_signals(MainWindowHooks& hooks, MainWindowSignals& signals);

}  // namespace wendrill::ui

#pragma once
// Wires the process-wide main-window signals (show, quit, tray state, repaint)
// into the main window's window controls.
#include "app/window_signals.h"
#include "ui/main_window_hooks.h"

namespace wendrill::ui {

// Sets take_show_request, quit_requested, request_show, tray_available and
// on_window_ready (which publishes the window and its repaint function).
void wire_window_signals(WindowControl& windows, MainWindowSignals& signals);

}  // namespace wendrill::ui

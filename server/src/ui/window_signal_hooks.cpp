/*
 * Fills the main window's callbacks with lambdas that forward to one shared signals object.
 */
#include "ui/window_signal_hooks.h"

#include "window/window_session.h"

namespace wendrill::ui {

void wire_window_signals(WindowControl& windows, MainWindowSignals& signals) {
  // The lambdas keep this plain pointer, so `signals` must outlive every later call through
  // `windows`.
  MainWindowSignals* s = &signals;
  windows.take_show_request = [s] { return s->take_show_request(); };
  windows.quit_requested = [s] { return s->quit_requested(); };
  windows.request_show = [s] { s->show(); };
  windows.tray_available = [s] { return s->tray_icon() == TrayIconState::shown; };
  windows.on_window_ready = [s](void* window) {
    s->set_main_window(window);
    s->set_repaint(&request_repaint);
  };
}

}  // namespace wendrill::ui

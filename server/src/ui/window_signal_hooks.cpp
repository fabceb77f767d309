#include "ui/window_signal_hooks.h"

#include "ui/window_session.h"

namespace wendrill::ui {

void wire_window_signals(MainWindowHooks& hooks, MainWindowSignals& signals) {
  MainWindowSignals* s = &signals;
  hooks.take_show_request = [s] { return s->take_show_request(); };
  hooks.quit_requested = [s] { return s->quit_requested(); };
  hooks.request_show = [s] { s->show(); };
  hooks.tray_available = [s] { return s->tray_icon() == TrayIconState::shown; };
  hooks.on_window_ready = [s](void* window) {
    s->set_main_window(window);
    s->set_repaint(&request_repaint);
  };
}

}  // namespace wendrill::ui

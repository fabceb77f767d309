#include "app/window_signals.h"

namespace wendrill {

void MainWindowSignals::repaint() const {
  if (RepaintFn fn = ui_context_.load()) fn();
}

void MainWindowSignals::show() {
  show_requested_.store(true);
  repaint();
}

void MainWindowSignals::quit() {
  // Quit before show: the frame that consumes the show request also sees the quit.
  quit_requested_.store(true);
  show_requested_.store(true);
  repaint();
}

MainWindowSignals& main_window_signals() {
  static MainWindowSignals signals;
  return signals;
}

void show_main_window() { main_window_signals().show(); }
void request_quit() { main_window_signals().quit(); }
bool tray_icon_shown() { return main_window_signals().tray_icon() == TrayIconState::shown; }

}  // namespace wendrill

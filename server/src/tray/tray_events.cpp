/*
 * Turns tray input into window signals: a left release or double click shows the window, other
 * buttons do nothing, and the menu can show or quit.
 */
#include "tray/tray_events.h"

namespace wendrill {

void on_tray_event(const TrayEvent& event, MainWindowSignals& signals) {
  if (const auto* icon = std::get_if<TrayIconEvent>(&event)) {
    if (icon->button != MouseButton::left) return;
    if (icon->kind == TrayIconEvent::Kind::double_click || icon->released) signals.show();
    return;
  }
  const auto& menu = std::get<TrayMenuEvent>(event);
  if (menu.id == kTrayCloseItem) {
    signals.quit();
  } else if (menu.id == kTrayOpenItem) {
    signals.show();
  }
}

}  // namespace wendrill

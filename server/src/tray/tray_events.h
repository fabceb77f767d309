#pragma once
// What the tray icon and its menu hand to the tray thread, and what each does.
#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "app/window_signals.h"

namespace wendrill {

inline constexpr std::string_view kTrayToolTip = "Wendrill \u2014 Download Manager";

enum class MouseButton { left, right, middle };

struct TrayIconEvent {
  enum class Kind { click, double_click } kind = Kind::click;
  MouseButton button = MouseButton::left;
  bool released = true;  // clicks only
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct TrayMenuEvent {
  std::int32_t id = 0;
};

using TrayEvent = std::variant<TrayIconEvent, TrayMenuEvent>;

// The menu, top to bottom; id 0 is its root.
struct TrayMenuItem {
  std::int32_t id;
  std::string_view label;  // empty for the separator
  bool separator;
};
inline constexpr std::int32_t kTrayOpenItem = 1;
inline constexpr std::int32_t kTrayCloseItem = 3;
inline constexpr std::array<TrayMenuItem, 3> kTrayMenu{{
    {kTrayOpenItem, "Open Wendrill", false},
    {2, "", true},
    {kTrayCloseItem, "Close Wendrill", false},
}};

// A released left click or a left double click shows the window; "Open Wendrill" shows
// it, "Close Wendrill" asks to quit; everything else does nothing.
void on_tray_event(const TrayEvent& event, MainWindowSignals& signals);

}  // namespace wendrill

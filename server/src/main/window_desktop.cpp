/*
 * Fills the window's desktop hooks with thin calls into the platform layer; the picker gets a stop
 * token so its caller can ask it to end.
 */
#include "main/window_desktop.h"

#include "platform/default_handler.h"
#include "platform/folder_picker.h"

namespace wendrill {

ui::DesktopServices desktop_services() {
  ui::DesktopServices desktop;
  desktop.open_folder = [](const std::string& folder) { return open_with_default_handler(folder); };
  desktop.pick_folder = [](std::stop_token stop) { return pick_folder(folder_picker_setup(), std::move(stop)); };
  return desktop;
}

}  // namespace wendrill

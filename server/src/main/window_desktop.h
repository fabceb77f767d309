#pragma once
// The main window's desktop services: the default program for folders and
// the desktop's folder picker.
#include "ui/main_window_hooks.h"

namespace wendrill {

ui::DesktopServices desktop_services();

}  // namespace wendrill

#pragma once
// A window manager (openbox) on a test's X server, for cases that need one: maximizing,
// restoring, the frame and the sizes a manager gives a window, and the desktop's own
// keys, which the manager takes before the window sees them.
#include <string>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace wendrill_test {

class WindowManager {
 public:
  // Starts openbox on `display` and waits (at most 15 s) until it manages the screen.
  // With `desktop_keys` it binds the keys GNOME and KDE bind: Super+Up maximizes,
  // Super+Down restores, Super+Left tiles the window on the left half, Alt+Tab goes
  // to the next window.
  explicit WindowManager(const std::string& display, bool desktop_keys = false);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  TempDir home_{"wendrill-wm"};  // openbox keeps its session files under HOME
  StartedProcess process_;
  std::string error_;
};

}  // namespace wendrill_test

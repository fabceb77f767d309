#pragma once
// Requests from any thread to the main window, which lives on the main thread: come back
// from the tray, or end the program. No GUI header here, so the API and tests stay free of GL.
#include <atomic>

namespace wendrill {

// Asks the main window's event loop for a frame; must be safe to call from any thread
// (the window registers a function that calls glfwPostEmptyEvent()).
using RepaintFn = void (*)();

// Whether the tray shows our icon; without one a hidden window could not be brought back.
enum class TrayIconState : int { starting, shown, absent };

// The values the main window shares with the rest of the process. One instance is the
// process's (main_window_signals()); tests make their own.
class MainWindowSignals {
 public:
  // The main window's native window (opaque here, e.g. its GLFWwindow*); null means none.
  void set_main_window(void* handle) { main_hwnd_.exchange(handle); }
  void* main_window() const { return main_hwnd_.load(); }

  // Set once: a second registration is refused and returns false.
  bool set_repaint(RepaintFn repaint) {
    RepaintFn none = nullptr;
    return repaint != nullptr && ui_context_.compare_exchange_strong(none, repaint);
  }

  // Marks the show request and wakes the window. Any thread, also before the window exists;
  // the window makes itself visible, restores and focuses itself on its next frame.
  void show();
  // Marks the quit request (never cleared), then the show request, and wakes the window,
  // which saves every job and ends the process with exit code 0.
  void quit();

  // For the window's frame: true once per pending show request.
  bool take_show_request() { return show_requested_.exchange(false); }
  bool quit_requested() const { return quit_requested_.load(); }

  void set_tray_icon(TrayIconState state) { tray_icon_.store(state); }
  TrayIconState tray_icon() const { return tray_icon_.load(); }

 private:
  void repaint() const;

  std::atomic<void*> main_hwnd_{nullptr};
  std::atomic<bool> show_requested_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<RepaintFn> ui_context_{nullptr};
  std::atomic<TrayIconState> tray_icon_{TrayIconState::starting};
};

// The process's own values.
MainWindowSignals& main_window_signals();

// Bring the main window back (tray click and "Open Wendrill", POST /api/show, captures).
void show_main_window();
// End the program through the main window (tray "Close Wendrill", the power action "quit").
void request_quit();
// True while the tray shows our icon; the close button hides the window only then.
bool tray_icon_shown();

}  // namespace wendrill

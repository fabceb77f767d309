#pragma once
// The main window: a GLFW + OpenGL 3 + Dear ImGui loop on the calling (main)
// thread that draws the shell from the state in ShellState. Everything it
// needs from the rest of the program comes through MainWindowHooks, so the
// integration only wires the engine, the settings, the power state and the
// process-wide show and quit requests into these callbacks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/app_settings.h"
#include "ui/job_view.h"
#include "ui/shell_state.h"
#include "ui/window_session.h"  // request_repaint
#include "update/update_status.h"

namespace wendrill::ui {

struct MainWindowHooks {
  // The engine's job list as window copies (list_jobs), at creation and at most every 200 ms.
  std::function<std::vector<Job>()> list_jobs;
  // A copy of the power state taken under "power lock", once per frame.
  std::function<PowerView()> read_power;
  // Under "power lock": armed = action, countdown = none, saw_downloads = false.
  std::function<void(PowerAction action)> arm_power;
  // The settings' show_download_dialog flag (read only when new downloads appear).
  std::function<bool()> show_download_dialog;
  // Saves every job (list_jobs, save_job each, errors ignored) before the process ends.
  std::function<void()> save_all_jobs;
  // Swaps the process-wide show request to false and says whether it was set.
  std::function<bool()> take_show_request;
  // Reads the process-wide quit request.
  std::function<bool()> quit_requested;
  // show_main_window: sets the show request and asks for a repaint.
  std::function<void()> request_show;
  // Whether a tray icon exists: without one, close minimises instead of hiding.
  std::function<bool()> tray_available;
  // Called once when the window exists; repaint requests from any thread may
  // use request_repaint() from then on.
  std::function<void()> on_window_ready;
  // The update channel: every waiting message (empty when none or no channel),
  // dropping the receiver, and starting a check (ignored while one runs).
  std::function<std::vector<UpdateMessage>()> take_update_messages;
  std::function<void()> drop_update_receiver;
  std::function<void()> start_update_check;
  // Tests: called after each rendered frame, before the buffers swap (the
  // back buffer can be read with glReadPixels); false ends the loop.
  std::function<bool(int framebuffer_width, int framebuffer_height, ShellState& state)> after_render;
};

struct MainWindowOptions {
  std::string title = "Wendrill";
  int width = 1280;  // physical pixels
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  AppSettings settings = default_settings();  // the settings as read when the window opens
};

enum class WindowEnd {
  Quit,     // a quit request: every job saved, end the process with code 0
  Restart,  // the updater is ready: every job saved, end with code 0
  Stopped,  // after_render asked to stop
};

// Runs the window until it ends. A window framework that cannot start (no
// display, no OpenGL 3) gives its error text.
wendrill_core::Result<WindowEnd, std::string> run_main_window(const MainWindowOptions& options,
                                                               MainWindowHooks hooks);

// The frame's job list copy (refresh_jobs): replaces the jobs, records a
// throughput sample, notices new downloads and tidies the selection.
void refresh_jobs(ShellState& state, MainWindowHooks& hooks);

}  // namespace wendrill::ui

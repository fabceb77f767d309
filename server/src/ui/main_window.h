#pragma once
// The main window "Wendrill": its creation, its frame and the loop that runs
// it on the calling (main) thread. Everything it needs from the rest of the
// program comes through MainWindowHooks (main_app.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "base/result.h"
#include "ui/main_app.h"
#include "update/update_status.h"
#include "widgets/job_view.h"
#include "window/window_session.h"  // request_repaint

namespace wendrill::ui {

struct MainWindowOptions {
  std::string title = "Wendrill";
  int width = 1280;  // physical pixels
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  AppSettings settings = default_settings();  // the settings as read when the window opens
  // Where the local API listens, named in the footer and on the Extensions page; none
  // without an API.
  std::optional<ApiEndpoint> api = ApiEndpoint{"127.0.0.1:4173", true};
};

enum class WindowEnd {
  Quit,     // a quit request: every job saved, end the process with code 0
  Restart,  // the updater is ready: every job saved, end with code 0
  Stopped,  // after_render asked to stop
};

// Runs the window until it ends. A window framework that cannot start (no
// display, no OpenGL 3) gives its error text.
wendrill_core::Result<WindowEnd, std::string> run_main_window(const MainWindowOptions& options, MainWindowHooks hooks);

// Builds the application object once the window exists: textures, the first
// look at the jobs, the settings' edit copies.
std::unique_ptr<MainApp> create_main_window(WindowSession& session, const MainWindowOptions& options,
                                            MainWindowHooks hooks);

// One frame: housekeeping (show, update messages, restart, quit and close,
// the jobs' changes, status lifetime), then the layout. Returns how the window ends
// when it does; the caller has drawn nothing yet when it returns a value.
std::optional<WindowEnd> main_window_update(MainApp& app, WindowSession& session);

// The layout of one frame, between ImGui's NewFrame and Render: the panels,
// the page and the open dialogs, then what the user asked for in them carried
// out, then poll_window_calls. True when the layout asks for another frame soon. Needs no native
// window, so tests can run it in an ImGui context of their own.
bool layout_main_window(MainApp& app);

// The answers of the calls that ran off the window's thread (ui/window_call.h): the
// settings' saves, the adds, the removals, the link refreshes and the link's size probe;
// never waits.
void poll_window_calls(MainApp& app);

// When the window framework itself closes the window: saves every job.
void main_window_on_exit(MainApp& app);

// Follows the engine's event feed: applies to the window's model the jobs changed,
// added and removed since the last look (copying only those), records a throughput
// sample, brings the window forward for new downloads and tidies the selection.
void refresh_jobs(MainApp& app);

}  // namespace wendrill::ui

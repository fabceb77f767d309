#pragma once
// The main window's application object: the state the shell keeps between
// frames, and the hooks through which it reaches the rest of the program.
#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "runtime/child_process.h"
#include "ui/dialog_records.h"
#include "ui/job_list.h"
#include "ui/main_window_hooks.h"
#include "ui/settings_text.h"
#include "ui/settings_work.h"
#include "ui/shell_model.h"
#include "ui/window_call.h"
#include "update/update_status.h"
#include "window/folder_pick.h"
#include "widgets/job_view.h"
#include "window/size_probe.h"

namespace wendrill::ui {

// Pages of the central panel.
enum class Page : std::uint8_t { kQueue, kFiles, kMonitor, kExtensions, kSettings, kAbout };

// A window's position on the screen (its client area's top left), in screen pixels.
struct WindowPlace {
  int x = 0;
  int y = 0;
};

// A page's rows as positions in `jobs`, kept while the list's order and the page's view
// stay as they were, so a long list is not filtered and sorted anew in every frame.
struct PageRows {
  std::uint64_t order = ~std::uint64_t{0};  // JobList::order() they were made for
  QueueView view;                           // the Queue page's view they were made for
  std::vector<std::size_t> rows;
  std::vector<JobId> ids;                    // of the same jobs, for the selection toolbar
  std::unordered_map<JobId, float> heights;  // pixels, each row as last drawn (ui/row_clipper.h)
};

struct MainApp {
  MainWindowHooks hooks;
  Page page = Page::kQueue;
  JobList jobs;  // the window's model, changed by refresh_jobs from the engine's events
  // Job records taken from the engine since the window opened (each one a copy): stays
  // as it is while nothing changes.
  std::uint64_t jobs_copied = 0;
  std::chrono::steady_clock::time_point last_refresh{};
  std::set<JobId> known_jobs;
  std::int64_t started_unix = 0;
  ThroughputHistory throughput_history;
  std::set<JobId> selected;
  bool new_download_open = false;
  std::optional<FormError> new_download_error;
  std::optional<StatusMessage> status;
  UpdateStatus update_status = update_status::NotChecked{};
  std::optional<std::string> ignored_update_version;
  bool update_auto_checked = false;
  std::chrono::steady_clock::time_point started{};
  bool hidden_to_tray = false;
  std::optional<WindowPlace> hidden_at;                                  // where the window was when last hidden
  bool tray_shown = true;                                                // a tray icon exists; copied by housekeeping
  std::optional<ApiEndpoint> api = ApiEndpoint{"127.0.0.1:4173", true};  // where extensions reach the local API
  bool quit_asked = false;               // "Quit Wendrill?" is open: closed without a tray, downloads running
  bool quit_agreed = false;              // its "Quit" was clicked; the next housekeeping ends the window
  std::optional<unsigned> icon_texture;  // OpenGL texture name, 96 x 96
  std::optional<unsigned> logo_texture;
  std::uint32_t logo_width = 0, logo_height = 0;
  PowerView power;                                                // copied every frame
  std::optional<std::string> store_problem;                       // copied every frame; shown as a banner
  std::vector<std::string> store_notices;                         // copied every frame; each shown as a banner
  SettingsEdit settings_edit;                                     // the Settings page's edit copies
  SettingsWork settings_work;                                     // its result text, adapters and running work
  QueueView queue;                                                // Queue page tabs, search and order
  PageRows queue_rows;                                            // what the Queue page shows
  PageRows files_rows;                                            // what the Files page shows
  std::map<JobId, wendrill_core::ChildProcess> download_windows;  // opened by "Details"
  NewDownloadForm new_download;                                   // the New download form's texts
  std::optional<Pending<Job>> download_starting;                  // the form's add, while it runs
  SizeProbeTracker size_probe;
  FolderPick folder_pick;  // "Browse" of the form, the Browser download dialog or the Settings page
  std::optional<RemoveDialog> remove_dialog;
  std::optional<RemoveDialog> removed_row;  // removed from the Queue page: its next row takes the keyboard
  std::optional<RemoveSelectedDialog> remove_selected_dialog;
  std::vector<PendingRemoval> removals;  // in the order started
  std::optional<JobTextDialog> speed_limit_dialog;
  std::optional<JobTextDialog> auto_delete_dialog;
  std::optional<BrowserPrompt> browser_prompt;
  std::map<JobId, std::string> new_links;                          // links typed into link-expired prompts
  std::map<JobId, std::optional<Pending<std::string>>> relinking;  // their refreshes, while they run
  float top_bar_height = 0;                                        // pixels, measured from the last frame
  bool wants_frame = false;                                        // the layout changed: draw again soon
  bool relayout = false;                                           // a page placed rows by guess: lay out again soon
};

// Replaces the status text at once, timed from now.
void set_status_message(MainApp& state, std::string text);

}  // namespace wendrill::ui

#pragma once
// The main window's application object: the state the window keeps between frames,
// grouped by what it serves (the jobs it shows, the shell around the pages, each page
// with state, the New download dialog, the link-expired prompts and the one modal
// dialog), and the hooks through which it reaches the rest of the program.
//
// Thread contract: every field belongs to the window's thread. Work started off it is
// held as a Pending answer and polled after the frame (ui/window_call.h).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "runtime/child_process.h"
#include "ui/dialog_records.h"
#include "ui/job_list.h"
#include "ui/main_window_hooks.h"
#include "ui/row_clipper.h"
#include "ui/settings_text.h"
#include "ui/settings_work.h"
#include "ui/shell_model.h"
#include "ui/window_call.h"
#include "update/update_status.h"
#include "widgets/job_view.h"
#include "window/folder_pick.h"
#include "window/size_probe.h"

namespace wendrill::ui {

// Pages of the central panel.
enum class Page : std::uint8_t { kQueue, kFiles, kMonitor, kExtensions, kSettings, kAbout };

// A window's position on the screen (its client area's top left), in screen pixels.
struct WindowPlace {
  int x = 0;
  int y = 0;
};

// The jobs as the window knows them, changed by refresh_jobs from the engine's feed.
struct JobModel {
  JobList jobs;
  // Job records taken from the engine since the window opened (each one a copy): stays
  // as it is while nothing changes.
  std::uint64_t copied = 0;
  std::chrono::steady_clock::time_point last_refresh{};
  std::set<JobId> known;          // looked at once for "Download started"
  std::int64_t started_unix = 0;  // jobs made before the window opened are not new
  ThroughputHistory throughput;
  std::set<JobId> selected;  // the Queue page's selection; a removed job leaves it
};

// The frame around the pages: side panel, top bar, banners, status text, tray.
struct Shell {
  Page page = Page::kQueue;
  std::optional<StatusMessage> status;
  std::chrono::steady_clock::time_point started{};
  bool hidden_to_tray = false;
  std::optional<WindowPlace> hidden_at;                                  // where the window was when last hidden
  bool tray_shown = true;                                                // a tray icon exists; copied by housekeeping
  std::optional<ApiEndpoint> api = ApiEndpoint{"127.0.0.1:4173", true};  // where extensions reach the local API
  bool quit_waiting = false;             // closed without a tray while another dialog was open: asked once it closes
  bool quit_agreed = false;              // "Pause and quit" was clicked; the next housekeeping ends the window
  std::optional<unsigned> icon_texture;  // OpenGL texture name, 96 x 96
  std::optional<unsigned> logo_texture;
  std::uint32_t logo_width = 0, logo_height = 0;
  PowerView power;                                                // copied every frame
  std::optional<std::string> store_problem;                       // copied every frame; shown as a banner
  std::vector<std::string> store_notices;                         // copied every frame; each shown as a banner
  std::map<JobId, wendrill_core::ChildProcess> download_windows;  // opened by "Details"
  float top_bar_height = 0;                                       // pixels, measured from the last frame
  bool wants_frame = false;                                       // the layout changed: draw again soon
  bool relayout = false;                                          // a page placed rows by guess: lay out again soon
};

// A page's rows as positions in the job list, kept while the list's order and the page's
// view stay as they were, so a long list is not filtered and sorted anew in every frame.
struct PageRows {
  std::uint64_t order = ~std::uint64_t{0};  // JobList::order() they were made for
  QueueView view;                           // the Queue page's view they were made for
  std::vector<std::size_t> rows;
  std::vector<JobId> ids;  // of the same jobs, for the selection toolbar
  RowPlaces places;        // where each row is drawn (ui/row_clipper.h)
};

// The Monitor page's rows: the running jobs, by position in the job list.
struct LiveRows {
  std::uint64_t order = ~std::uint64_t{0};  // JobList::order() they were made for
  std::vector<std::size_t> rows;
};

struct QueuePage {
  QueueView view;  // tabs, search and order
  PageRows rows;
  std::optional<RemoveDialog> removed_row;  // removed from this page: its next row takes the keyboard
  std::vector<PendingRemoval> removals;     // in the order started
};

struct FilesPage {
  PageRows rows;
};

struct SettingsPage {
  SettingsEdit edit;  // the page's edit copies
  SettingsWork work;  // its result text, adapters and running work
};

// The About page's update section.
struct UpdateState {
  UpdateStatus status = update_status::NotChecked{};
  std::optional<std::string> ignored_version;
  bool auto_checked = false;
};

// "New download": its texts survive while it is closed.
struct NewDownloadDialog {
  bool open = false;
  NewDownloadTexts texts;
  std::optional<FormError> error;
  std::optional<Pending<Job>> starting;  // the add, while it runs
  SizeProbeTracker size_probe;
};

// The prompts of jobs whose link expired.
struct LinkPrompts {
  std::map<JobId, std::string> new_links;                          // typed into them
  std::map<JobId, std::optional<Pending<std::string>>> relinking;  // their refreshes, while they run
};

struct MainApp {
  MainWindowHooks hooks;
  JobModel model;
  Shell shell;
  QueuePage queue;
  FilesPage files;
  LiveRows monitor;
  SettingsPage settings;
  UpdateState updates;
  NewDownloadDialog new_download;
  LinkPrompts link_prompts;
  FolderPick folder_pick;  // "Browse" of the New download form, the Browser download dialog or the Settings page
  Modal modal;             // over everything, the New download form included
};

// Replaces the status text at once, timed from now.
void set_status_message(MainApp& state, std::string text);

}  // namespace wendrill::ui

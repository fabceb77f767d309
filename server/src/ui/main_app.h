#pragma once
// The main window's application object: the state the shell keeps between
// frames, and the hooks through which it reaches the rest of the program (the
// integration wires the engine, settings, power state, update channel and the
// process-wide show and quit requests into them).
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "app_records/power_action.h"
#include "base/result.h"
#include "dialog/size_probe.h"
#include "engine/net_adapter.h"
#include "records/new_download.h"
#include "runtime/child_process.h"
#include "ui/dialog_records.h"
#include "ui/folder_pick.h"
#include "ui/job_view.h"
#include "ui/settings_text.h"
#include "ui/settings_work.h"
#include "ui/shell_model.h"
#include "update/update_status.h"

namespace wendrill::ui {

// Pages of the central panel.
enum class Page : std::uint8_t { kQueue, kFiles, kMonitor, kExtensions, kSettings, kAbout };

// A copy of the shared power state, taken under "power lock".
struct PowerView {
  bool available = true;   // false: the lock could not be taken; shown as "Do nothing"
  PowerAction armed = PowerAction::None;
  std::optional<PowerAction> countdown_action;
  double countdown_seconds_left = 0;  // 0 once the deadline has passed
  std::optional<std::string> last_executed;
  std::optional<std::string> schedule_note;  // which time rule is in force
};

struct MainApp;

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
  // The store's error while it cannot be written (none while saves work); once per frame.
  std::function<std::optional<std::string>()> store_problem;
  // Swaps the process-wide show request to false and says whether it was set.
  std::function<bool()> take_show_request;
  // Reads the process-wide quit request.
  std::function<bool()> quit_requested;
  // show_main_window: sets the show request and asks for a repaint.
  std::function<void()> request_show;
  // Whether a tray icon exists: without one, close saves every job and quits
  // instead of hiding.
  std::function<bool()> tray_available;

  // Job operations of the engine, on the window's thread. Their errors show
  // elsewhere (the next job copy) and are ignored.
  std::function<void(const JobId&)> pause_job;
  std::function<void(const JobId&)> resume_job;
  std::function<void(const JobId&)> cancel_job;
  std::function<void(const JobId&, std::optional<std::uint64_t> bytes_per_second)> set_job_speed_limit;
  std::function<void(const JobId&, std::optional<std::uint64_t> seconds)> set_job_auto_delete;
  // create_job waited for, then save_job (its error ignored): the new job, or
  // the error's message.
  std::function<wendrill_core::Result<Job, std::string>(wendrill_core::NewDownload)> create_job;
  // remove_job waited for (result ignored), then delete_job_row (error ignored).
  std::function<void(const JobId&, bool delete_files)> remove_job;
  // refresh_link under a 15 s time-out, then save_job on success: the status
  // text to show ("Download resumed with the new link", the error, or the
  // time-out text) and whether it succeeded.
  std::function<std::pair<bool, std::string>(const JobId&, std::string url)> refresh_link;
  // A copy of the shared settings (read lock held only for the copy).
  std::function<AppSettings()> read_settings;
  // The program's one settings change, waited for: the change is made from the
  // record in force under the change's lock, stored and made the shared record
  // (the engine is not told: the callers change nothing it uses).
  std::function<SettingsSaved(SettingsChange change)> change_settings;
  // The oldest pending browser capture, taken under "pending capture lock".
  std::function<std::optional<CapturedLink>()> take_pending_capture;
  // Starts a download window process for the job; none when it cannot start.
  std::function<std::optional<wendrill_core::ChildProcess>(const JobId&)> spawn_download_window;
  // Opens a folder with the desktop's default program; failures ignored.
  std::function<void(const std::string& folder)> open_folder;
  // The desktop's folder picker; blocking, so the window runs it on a thread
  // of its own. A stop request closes the picker.
  std::function<FolderChoice(std::stop_token)> pick_folder;
  // Called once when the window exists, with its native window (GLFWwindow*);
  // repaint requests from any thread may use request_repaint() from then on.
  std::function<void(void* native_window)> on_window_ready;
  // The update channel: every waiting message (empty when none or no channel),
  // dropping the receiver, and starting a check (refused, false, while a check
  // or install runs).
  std::function<std::vector<UpdateMessage>()> take_update_messages;
  std::function<void()> drop_update_receiver;
  std::function<bool()> start_update_check;
  // A fresh channel in place of the previous receiver, and a thread installing the release.
  std::function<void(const ReleaseInfo& release)> start_update_install;
  // The Settings page's work, each run off the UI thread: the settings change
  // (folder, store, engine, shared record) and the adapter listing (it waits
  // for the metered probe).
  std::function<std::future<SettingsSaved>(SettingsChange change)> commit_settings;
  std::function<std::future<std::vector<wendrill_core::NetAdapter>>()> list_adapters;
  // Tests: called after each rendered frame, before the buffers swap (the
  // back buffer can be read with glReadPixels); false ends the loop.
  std::function<bool(int framebuffer_width, int framebuffer_height, MainApp& app)> after_render;
};

struct MainApp {
  MainWindowHooks hooks;
  Page page = Page::kQueue;
  std::vector<Job> jobs;  // the window's copy, replaced by refresh_jobs
  std::chrono::steady_clock::time_point last_refresh{};
  std::set<JobId> known_jobs;
  std::int64_t started_unix = 0;
  ThroughputHistory throughput_history;
  std::set<JobId> selected;
  bool new_download_open = false;
  std::optional<std::string> new_download_error;
  std::optional<StatusMessage> status;
  UpdateStatus update_status = update_status::NotChecked{};
  std::optional<std::string> ignored_update_version;
  bool update_auto_checked = false;
  std::chrono::steady_clock::time_point started{};
  bool hidden_to_tray = false;
  std::optional<unsigned> icon_texture;  // OpenGL texture name, 96 x 96
  std::optional<unsigned> logo_texture;
  std::uint32_t logo_width = 0, logo_height = 0;
  PowerView power;  // copied every frame
  std::optional<std::string> store_problem;  // copied every frame; shown as a banner
  SettingsEdit settings_edit;  // the Settings page's edit copies
  SettingsWork settings_work;  // its result text, adapters and running work
  QueueView queue;  // Queue page tabs, search and order
  std::map<JobId, wendrill_core::ChildProcess> download_windows;  // opened by "Details"
  NewDownloadForm new_download;  // the New download form's texts
  bool download_starting = false;
  SizeProbeTracker size_probe;
  FolderPick folder_pick;  // "Browse" of the form, the Browser download dialog or the Settings page
  std::optional<RemoveDialog> remove_dialog;
  std::optional<RemoveSelectedDialog> remove_selected_dialog;
  std::optional<JobTextDialog> speed_limit_dialog;
  std::optional<JobTextDialog> auto_delete_dialog;
  std::optional<BrowserPrompt> browser_prompt;
  std::map<JobId, std::string> new_links;  // links typed into link-expired prompts
  float top_bar_height = 0;          // pixels, measured from the last frame
  bool wants_frame = false;          // the layout changed: draw again soon
};

// Replaces the status text at once, timed from now.
void set_status_message(MainApp& state, std::string text);

}  // namespace wendrill::ui

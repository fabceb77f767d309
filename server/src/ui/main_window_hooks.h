#pragma once
// How the main window reaches the rest of the program, in four groups: the
// engine's jobs, the settings, the desktop and the process's windows. The
// integration fills each with the real operations; tests fill what they look
// at. Every operation is always there: what is not filled answers as a
// program without that part would (no jobs, default settings, nothing shown),
// so the window never checks for a missing one.
//
// All are called on the window's thread, except that `desktop.pick_folder`
// runs on a picker thread of its own. Those that wait answer with a Pending
// (ui/window_call.h), so none holds up a frame.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/job_changes.h"
#include "app_records/app_settings.h"
#include "app_records/power_action.h"
#include "base/result.h"
#include "net/net_adapter.h"
#include "records/new_download.h"
#include "runtime/child_process.h"
#include "ui/dialog_records.h"
#include "ui/settings_work.h"
#include "ui/window_call.h"
#include "update/update_status.h"
#include "window/folder_pick.h"
#include "window/size_probe.h"
#include "widgets/job_view.h"

namespace wendrill::ui {

// A copy of the shared power state, taken under "power lock".
struct PowerView {
  bool available = true;  // false: the lock could not be taken; shown as "Do nothing"
  PowerAction armed = PowerAction::None;
  std::optional<PowerAction> countdown_action;
  double countdown_seconds_left = 0;  // 0 once the deadline has passed
  std::optional<std::string> last_executed;
  std::optional<std::string> schedule_note;  // which time rule is in force
};

struct MainApp;

// The engine's jobs and the store that keeps them. Errors of the plain
// operations show elsewhere (the job's next change) and are ignored.
struct JobOperations {
  // What changed in the engine's jobs since the last call (app/job_feed.h): every job on
  // the first call, then only the jobs that events named; nothing while nothing changes.
  std::function<JobChanges()> take_job_changes = [] { return JobChanges{}; };
  std::function<void(const JobId&)> pause_job = [](const JobId&) {};
  std::function<void(const JobId&)> resume_job = [](const JobId&) {};
  std::function<void(const JobId&)> cancel_job = [](const JobId&) {};
  std::function<void(const JobId&, std::optional<std::uint64_t> bytes_per_second)> set_job_speed_limit =
      [](const JobId&, std::optional<std::uint64_t>) {};
  std::function<void(const JobId&, std::optional<std::uint64_t> seconds)> set_job_auto_delete =
      [](const JobId&, std::optional<std::uint64_t>) {};
  // The calls that wait (window_call.h): each answers at once and runs on the runtime.
  // The add: the folder looked at first (refused in the user's words, naming the folder
  // field), then the job set's add with the window's rules; the new job.
  std::function<Pending<Job>(wendrill_core::NewDownload)> create_job = [](wendrill_core::NewDownload) {
    return answered<Job>(wendrill_core::fail(Refusal("no engine")));
  };
  // The job set's batch removal of `ids`, each job counted in `progress` as it goes: how
  // many were removed (a removal the store refuses removes nothing).
  std::function<Pending<std::size_t>(std::vector<JobId> ids, bool delete_files, std::shared_ptr<CallProgress> progress)>
      remove_jobs =
          [](std::vector<JobId> ids, bool, std::shared_ptr<CallProgress>) { return answered<std::size_t>(ids.size()); };
  // The link refresh under a 15 s time-out, then the current record saved on success: the
  // status text to show ("Download resumed with the new link"), or the error or time-out text.
  std::function<Pending<std::string>(const JobId&, std::string url)> refresh_link = [](const JobId&, std::string) {
    return answered<std::string>(wendrill_core::fail(Refusal("no engine")));
  };
  // The New download form's size probe of a link (window/size_probe.h): the engine's
  // probe as a task on the runtime, with the engine's client; dropping the run aborts it.
  ProbeStarter probe_link_size = [](std::string, ProbeHeaders) { return probe_answered(size_probe::Unknown{}); };
  // The oldest pending browser capture, taken under "pending capture lock".
  std::function<std::optional<CapturedLink>()> take_pending_capture = [] { return std::optional<CapturedLink>(); };
  // Saves every job's current record (errors ignored) before the process ends.
  std::function<void()> save_all_jobs = [] {};
  // Pauses every running download ("Pause and quit"), before the save above.
  std::function<void()> pause_all_jobs = [] {};
  // The store's error while it cannot be written (none while saves work); once per frame.
  std::function<std::optional<std::string>()> store_problem = [] { return std::optional<std::string>(); };
  // The texts of the store's lasting banners (a database set aside, rows that could not be
  // read; the texts of shell_model.h), oldest first; once per frame.
  std::function<std::vector<std::string>()> store_notices = [] { return std::vector<std::string>(); };
};

// The shared settings record and the one way to change it.
struct SettingsAccess {
  // A copy of the shared settings (read lock held only for the copy).
  std::function<AppSettings()> read_settings = [] { return default_settings(); };
  // The settings' show_download_dialog flag (read only when new downloads appear).
  std::function<bool()> show_download_dialog = [] { return false; };
  // The program's one settings change for "Keep default" (the Browser download dialog)
  // and the skipped update version, run off the UI thread: made from the record in force
  // under the change's lock, stored and made the shared record. With `tell_engine` it is
  // pushed into the engine too (the default folder is the root that finished downloads
  // are sorted under); the ignored version is nothing the engine uses.
  std::function<Pending<AppSettings>(SettingsChange change, bool tell_engine)> change_settings =
      [](SettingsChange, bool) { return answered<AppSettings>(wendrill_core::fail(Refusal("no settings"))); };
  // The Settings page's work, each run off the UI thread: the settings change (the
  // download folder made first, refused in the user's words naming the field; then the
  // store, the engine and the shared record) and the adapter listing (it waits for the
  // metered probe).
  std::function<Pending<AppSettings>(SettingsChange change)> commit_settings = [](SettingsChange) {
    return answered<AppSettings>(wendrill_core::fail(Refusal("no settings")));
  };
  std::function<std::future<std::vector<wendrill_core::NetAdapter>>()> list_adapters = [] {
    std::promise<std::vector<wendrill_core::NetAdapter>> none;
    none.set_value({});
    return none.get_future();
  };
};

// What the desktop does for the window.
struct DesktopServices {
  // Opens a folder with the desktop's default program; false when there is no program
  // to start (the window says so).
  std::function<bool(const std::string& folder)> open_folder = [](const std::string&) { return true; };
  // The desktop's folder picker; blocking, so the window runs it on a thread
  // of its own. A stop request closes the picker.
  std::function<FolderChoice(std::stop_token)> pick_folder = [](std::stop_token) { return FolderChoice{}; };
};

// The process around the window: its other windows, the show and quit
// requests, the power state and the update channel.
struct WindowControl {
  // Starts a download window process for the job; none when it cannot start.
  std::function<std::optional<wendrill_core::ChildProcess>(const JobId&)> spawn_download_window = [](const JobId&) {
    return std::optional<wendrill_core::ChildProcess>();
  };
  // Swaps the process-wide show request to false and says whether it was set.
  std::function<bool()> take_show_request = [] { return false; };
  // Reads the process-wide quit request.
  std::function<bool()> quit_requested = [] { return false; };
  // show_main_window: sets the show request and asks for a repaint.
  std::function<void()> request_show = [] {};
  // Whether a tray icon exists: without one, close saves every job and quits
  // instead of hiding.
  std::function<bool()> tray_available = [] { return true; };
  // Called once when the window exists, with its native window (GLFWwindow*);
  // repaint requests from any thread may use request_repaint() from then on.
  std::function<void(void* native_window)> on_window_ready = [](void*) {};
  // A copy of the power state taken under "power lock", once per frame.
  std::function<PowerView()> read_power = [] { return PowerView{}; };
  // Under "power lock": armed = action, countdown = none, saw_downloads = false.
  std::function<void(PowerAction action)> arm_power = [](PowerAction) {};
  // The update channel: every waiting message (empty when none or no channel),
  // dropping the receiver, and starting a check (refused, false, while a check
  // or install runs).
  std::function<std::vector<UpdateMessage>()> take_update_messages = [] { return std::vector<UpdateMessage>{}; };
  std::function<void()> drop_update_receiver = [] {};
  std::function<bool()> start_update_check = [] { return false; };
  // A fresh channel in place of the previous receiver, and a thread installing the release.
  std::function<void(const ReleaseInfo& release)> start_update_install = [](const ReleaseInfo&) {};
  // Tests: called after each frame, before the buffers swap (the back buffer
  // can be read with glReadPixels); false ends the loop. While it is set every
  // frame is drawn, also one that shows nothing new.
  std::function<bool(int framebuffer_width, int framebuffer_height, MainApp& app)> after_render;
};

struct MainWindowHooks {
  JobOperations jobs;
  SettingsAccess settings;
  DesktopServices desktop;
  WindowControl windows;
};

}  // namespace wendrill::ui

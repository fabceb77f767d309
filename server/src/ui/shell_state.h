#pragma once
// The main window's state that the shell keeps between frames, and the plain
// data it draws from. The integration fills the job copies and the power view
// through MainWindowHooks (main_window.h).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/power_action.h"
#include "ui/job_view.h"
#include "ui/settings_text.h"
#include "ui/shell_model.h"
#include "update/update_status.h"

namespace wendrill::ui {

// Pages of the central panel.
enum Page : std::uint8_t { kQueue = 0, kFiles = 1, kMonitor = 2, kExtensions = 3, kSettings = 4, kAbout = 5 };

// A copy of the shared power state, taken under "power lock".
struct PowerView {
  bool available = true;   // false: the lock could not be taken; shown as "Do nothing"
  PowerAction armed = PowerAction::None;
  std::optional<PowerAction> countdown_action;
  double countdown_seconds_left = 0;  // 0 once the deadline has passed
  std::optional<std::string> last_executed;
};

struct ShellState {
  std::uint8_t page = kQueue;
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
  SettingsEdit settings_edit;  // the Settings page's edit copies
  NewDownloadDefaults new_download;  // the New download form's folder and chunk texts
};

// Replaces the status text at once, timed from now.
void set_status_message(ShellState& state, std::string text);

}  // namespace wendrill::ui

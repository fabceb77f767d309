#pragma once
// The shared application state: cheap to copy, every copy sees the same objects.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app_records/app_settings.h"
#include "app_records/power_action.h"
#include "base/result.h"
#include "engine/engine.h"
#include "runtime/semaphore.h"
#include "store/store.h"

namespace wendrill {

// The settings record behind a reader-writer lock: readers copy, writers replace.
// The lock is held only for the copy, never across a wait, so a plain lock serves.
class SettingsCell {
 public:
  explicit SettingsCell(AppSettings settings) : settings_(std::move(settings)) {}
  AppSettings read() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  void write(AppSettings settings) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::shared_mutex mutex_;
  AppSettings settings_;
};

// A captured browser download waiting for the main window's save-location dialog,
// with what the browser sent along (its referrer and user agent as request
// headers, the page and the kind), so the job starts as a direct capture would.
struct PendingCapture {
  std::string url;
  std::optional<std::string> filename;
  std::vector<wendrill_core::HeaderPair> headers{};
  std::optional<std::string> page_url{};
  std::optional<wendrill_core::JobKind> kind{};
};

struct PendingCaptures {
  std::mutex mutex;  // "pending capture lock"
  std::deque<PendingCapture> queue;
};

struct CaptureTimes {
  std::mutex mutex;  // "capture burst lock"
  std::deque<std::chrono::steady_clock::time_point> times;
};

// The power and schedule state of the main process.
struct PowerState {
  PowerAction armed = PowerAction::None;
  std::optional<std::pair<PowerAction, std::chrono::steady_clock::time_point>> countdown;
  bool saw_downloads = false;
  std::optional<std::string> last_executed;
  bool keeping_awake = false;
  std::optional<std::string> schedule_note;
  std::optional<std::uint64_t> limit_bps;
  bool holding_downloads = false;
};

struct SharedPowerState {
  std::mutex mutex;  // "power lock"
  PowerState state;
};

struct AppState {
  wendrill_core::Engine engine;
  Store store;
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<PendingCaptures> pending_captures;
  std::shared_ptr<CaptureTimes> capture_times;
  std::shared_ptr<SharedPowerState> power;
  // Orders settings changes (local API, Settings page): held across their waits.
  std::shared_ptr<wendrill_core::AsyncMutex> settings_update = std::make_shared<wendrill_core::AsyncMutex>();
};

// Saves a copy of every registered job, newest first; failures are dropped job by job.
void save_all_jobs(const AppState& state);

}  // namespace wendrill

#pragma once
// Start-up of the main process: the data and download folders, the store, the settings,
// the engine and the stored jobs, gathered into the application state.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"
#include "runtime/runtime.h"

namespace wendrill {

// A failure of start-up: its message and the chain of its causes.
struct StartupError {
  std::string message;
  std::vector<std::string> causes;
  std::string description() const;
};

// Where the data folder is (WENDRILL_DATA_DIR, else the XDG data folder + "Wendrill").
std::filesystem::path choose_data_folder();
// The download folder used when the settings name none.
std::filesystem::path default_download_folder();

// Builds everything the main process needs before any task, thread or window starts.
// Runs on the runtime; the caller's thread waits for it. A store that cannot be opened or
// read does not fail it: the store's notices (store/store_health.h) say what was met, and
// the main window shows them. Only an engine that cannot be built fails the start.
boost::asio::awaitable<wendrill_core::Result<AppState, StartupError>> open_app_state(
    wendrill_core::RuntimeHandle runtime);

}  // namespace wendrill

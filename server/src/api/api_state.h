#pragma once
// What the local API's handlers work on: a copy of the shared application state, the
// few effects outside the process (child windows, showing the main window, adapter
// listing, pushing settings into the engine) as replaceable functions so tests can watch
// them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/job_listing.h"
#include "app_records/app_settings.h"
#include "engine/engine.h"
#include "net/net_adapter.h"
#include "runtime/semaphore.h"

namespace wendrill {

struct ApiEffects {
  // Pushes settings into the engine; may wait for the metered probe (blocking pool).
  std::function<void(const AppSettings&, const wendrill_core::Engine&)> apply_settings;
  // Starts the program's own executable with these arguments; true when it started.
  std::function<bool(const std::vector<std::string>&)> launch_self;
  // The same for a capture's new-download window, which is then watched: when it
  // ends with anything but exit code 0, `on_failure` runs on the watching thread. The
  // link in `args` goes without its password; the password, when there is one, is
  // handed to the window apart from its arguments.
  std::function<bool(const std::vector<std::string>& args, const std::optional<std::string>& link_password,
                     std::function<void()> on_failure)>
      launch_capture_window;
  // Brings the main window forward.
  std::function<void()> show_main_window;
  // The usable network adapters; may wait for the metered probe (blocking pool).
  std::function<std::vector<wendrill_core::NetAdapter>()> list_adapters;
};

// apply_settings, launch_self, launch_capture_window, show_main_window and list_adapters
// of the program.
ApiEffects default_api_effects();

struct ApiState {
  ApiState(AppState state, ApiEffects fx)
      : app(std::move(state)), effects(std::move(fx)), listing(std::make_shared<JobListing>(app.engine)) {}

  AppState app;
  ApiEffects effects;
  // The job list kept ready, shared by every copy of this state.
  std::shared_ptr<JobListing> listing;
};

}  // namespace wendrill

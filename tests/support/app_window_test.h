#pragma once
// For tests of the real main window over the program's own parts: an engine harness, a
// real store in a temporary folder, the application state over both and the window's
// hooks through the program's own job operations.
#include <chrono>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "support/engine_harness.h"
#include "support/temp_dir.h"
#include "support/window_test.h"
#include "ui/main_window.h"

namespace wendrill_test {

class AppWindowTest : public WindowTest {
 protected:
  explicit AppWindowTest(std::string folder_prefix) : temp_(std::move(folder_prefix)) {}

  // Opens the store and the state (downloads into the harness's folder), fills the
  // window's hooks and options, and has the window quit once `limit` has passed. Fails the
  // test when the store does not open.
  void set_up_app(std::chrono::seconds limit);

  TempDir temp_;
  EngineHarness harness_;
  std::optional<wendrill::AppState> state_;
  wendrill::ui::MainWindowHooks hooks_;
  wendrill::ui::MainWindowOptions options_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace wendrill_test

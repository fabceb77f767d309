/*
 * Assembles the application state from the harness's engine and a fresh store, then wires the
 * window's hooks to it.
 */
#include "support/app_window_test.h"

#include <gtest/gtest.h>

#include <memory>

#include "main/window_job_ops.h"
#include "store/store.h"

namespace wendrill_test {

void AppWindowTest::set_up_app(std::chrono::seconds limit) {
  auto store = wendrill::open_store(temp_.path() / "wendrill.db");
  // A failure leaves only this function, with state_ still empty, so the caller must check before
  // using it.
  ASSERT_TRUE(store.ok());
  wendrill::AppSettings settings = wendrill::default_settings();
  settings.download_dir = harness_.download_dir().string();
  state_.emplace(
      wendrill::AppState{harness_.engine(), std::move(*store), std::make_shared<wendrill::SettingsCell>(settings),
                         std::make_shared<wendrill::PendingCaptures>(), std::make_shared<wendrill::CaptureTimes>(),
                         std::make_shared<wendrill::SharedPowerState>()});
  // Needs state_ filled first, since the operations are built over it.
  hooks_.jobs = wendrill::job_operations(*state_, harness_.runtime());
  deadline_ = std::chrono::steady_clock::now() + limit;
  hooks_.windows.quit_requested = [this] { return std::chrono::steady_clock::now() > deadline_; };
  options_.settings = settings;
}

}  // namespace wendrill_test

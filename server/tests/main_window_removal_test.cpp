// The real main window under a private Xvfb removing 2000 finished jobs of a real engine and
// store through the program's own job operations: the removal runs off the window's thread,
// so while it waits for the store the window goes on drawing, shows how far it has come and
// takes a click; once the store is free every job goes, in one batch.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/job_save_now.h"
#include "job/job_ops.h"
#include "main/window_job_ops.h"
#include "store/current_job_save.h"
#include "store/store.h"
#include "support/app_window_test.h"
#include "support/engine_harness.h"
#include "support/finished_job.h"
#include "support/headless_ui.h"
#include "support/temp_dir.h"
#include "support/window_test.h"
#include "ui/main_window.h"
#include "ui/modal_dialogs.h"

namespace {

using namespace wendrill;
namespace wc = wendrill_core;
using Clock = std::chrono::steady_clock;

using wendrill_test::finished_job;

constexpr int kJobs = 2000;

using wendrill_test::text_drawn;

// Holds the store's lock, as a long write of another writer does, until let go.
class StoreHold {
 public:
  explicit StoreHold(Store store) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([this, store = std::move(store), holding = std::move(holding)]() mutable {
      (void)save_current_job(store, [&]() -> std::optional<wc::DownloadJob> {
        holding.set_value();
        released_.wait();
        return std::nullopt;
      });
    });
    held.wait();
  }
  ~StoreHold() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

class MainWindowRemovalTest : public wendrill_test::AppWindowTest {
 protected:
  MainWindowRemovalTest() : AppWindowTest("wendrill-removal-window") {}
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    set_up_app(std::chrono::seconds(90));
    if (HasFatalFailure()) return;
    for (int n = 0; n < kJobs; ++n) wc::restore_job(harness_.engine(), finished_job(n));
    save_all_jobs(state_->store, harness_.engine());
    ASSERT_EQ(load_jobs(state_->store).value().size(), static_cast<std::size_t>(kJobs));
  }
};

TEST_F(MainWindowRemovalTest, FramesAndClicksGoOnWhileTwoThousandJobsAreRemoved) {
  enum class Step { Shown, Held, Running, Done };
  Step step = Step::Shown;
  std::optional<StoreHold> hold;
  wendrill_test::Pointer pointer;
  wendrill_test::TextClick files_nav(pointer, "FILES");
  int frames_while_held = 0;
  bool progress_shown = false, clicked_while_running = false;
  hooks_.windows.after_render = [&](int w, int h, ui::MainApp& app) {
    switch (step) {
      case Step::Shown:
        if (app.model.jobs.size() == kJobs && text_drawn("done-1999.bin")) {
          // The store is held first, so the removal is still running when the click lands.
          hold.emplace(state_->store);
          for (const ui::Job& j : app.model.jobs) app.model.selected.insert(j.id);
          EXPECT_TRUE(app.modal.open(ui::RemoveSelectedDialog{{app.model.selected.begin(), app.model.selected.end()}}));
          ui::remove_selected_jobs(app);
          step = Step::Held;
        }
        break;
      case Step::Held:
        ++frames_while_held;
        progress_shown = progress_shown || text_drawn("Removing downloads: 0 of 2000");
        if (files_nav.step()) {
          clicked_while_running = app.shell.page == ui::Page::kFiles && !app.queue.removals.empty();
          wendrill_test::save_back_buffer(w, h, "removal-running.png");
          hold->release();
          step = Step::Running;
        }
        break;
      case Step::Running:
        if (app.queue.removals.empty() && app.model.jobs.size() == 0) {
          EXPECT_EQ(app.shell.status ? app.shell.status->text : "", "Removed 2000 downloads");
          EXPECT_TRUE(app.model.selected.empty());
          step = Step::Done;
        }
        break;
      case Step::Done: return false;
    }
    return true;
  };
  auto end = ui::run_main_window(options_, hooks_);
  hold.reset();
  pointer.wait();
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  EXPECT_EQ(*end, ui::WindowEnd::Stopped) << "the window did not get through its steps in time";
  EXPECT_GE(frames_while_held, 3) << "frames stopped while the removal waited for the store";
  EXPECT_TRUE(progress_shown);
  EXPECT_TRUE(clicked_while_running) << "the click on FILES was not taken while the removal ran";
  EXPECT_TRUE(wc::list_jobs(harness_.engine()).empty());
  EXPECT_TRUE(load_jobs(state_->store).value().empty()) << "every row goes with its job";
}

}  // namespace

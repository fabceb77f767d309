// The real main window under a private Xvfb beside 1000 finished jobs of a real engine,
// following the engine's event feed through the program's own job operations: the
// first look copies every job once, an event changes the row of the job it names and
// copies that job alone, and an idle second copies nothing.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>

#include "job/job_ops.h"
#include "main/window_job_ops.h"
#include "store/store.h"
#include "support/app_window_test.h"
#include "support/engine_harness.h"
#include "support/finished_job.h"
#include "support/headless_ui.h"
#include "support/temp_dir.h"
#include "support/window_test.h"
#include "ui/main_window.h"

namespace {

using namespace wendrill;
namespace wc = wendrill_core;
using Clock = std::chrono::steady_clock;

using wendrill_test::finished_job;

constexpr int kJobs = 1000;

using wendrill_test::text_drawn;

class MainWindowFeedTest : public wendrill_test::AppWindowTest {
 protected:
  MainWindowFeedTest() : AppWindowTest("wendrill-feed-window") {}
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    set_up_app(std::chrono::seconds(60));
    if (HasFatalFailure()) return;
    for (int n = 0; n < kJobs; ++n) {
      const wc::DownloadJob j = finished_job(n);
      if (n == kJobs - 1) newest_ = j.id;
      wc::restore_job(harness_.engine(), j);  // as start-up does: no event
    }
  }

  wc::Uuid newest_;
};

TEST_F(MainWindowFeedTest, AnEventChangesItsRowAndAnIdleSecondCopiesNoJob) {
  enum class Step { Shown, Changed, Idle, Done };
  Step step = Step::Shown;
  std::uint64_t first_copies = 0, event_copies = 0, idle_from_copies = 0, idle_copies = 0;
  Clock::time_point idle_from{};
  int idle_frames = 0;
  hooks_.windows.after_render = [&](int w, int h, ui::MainApp& app) {
    switch (step) {
      case Step::Shown:
        // The newest job heads the Queue page once the first look has taken every job.
        if (app.model.jobs.size() == kJobs && text_drawn("done-999.bin") && text_drawn("COMPLETED")) {
          first_copies = app.model.copied;
          EXPECT_TRUE(wc::cancel_job(harness_.engine(), newest_).ok());
          step = Step::Changed;
        }
        break;
      case Step::Changed:
        // The event reaches the row: the job it names reads cancelled, the others stay.
        if (text_drawn("CANCELLED") && text_drawn("done-998.bin")) {
          wendrill_test::save_back_buffer(w, h, "feed-queue.png");
          event_copies = app.model.copied - first_copies;
          EXPECT_EQ(app.model.jobs.find(newest_)->status, wc::JobStatus::Cancelled);
          idle_from = Clock::now();
          idle_from_copies = app.model.copied;
          step = Step::Idle;
        }
        break;
      case Step::Idle:
        // A second of the window's own cadence with nothing happening.
        ++idle_frames;
        if (Clock::now() - idle_from >= std::chrono::seconds(1) && idle_frames >= 3) {
          idle_copies = app.model.copied - idle_from_copies;
          step = Step::Done;
        }
        break;
      case Step::Done: return false;
    }
    return true;
  };
  auto end = ui::run_main_window(options_, hooks_);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, ui::WindowEnd::Stopped) << "the window did not get through its steps in time";
  EXPECT_EQ(first_copies, static_cast<std::uint64_t>(kJobs));
  EXPECT_EQ(event_copies, 1u);
  EXPECT_GE(idle_frames, 3);
  EXPECT_EQ(idle_copies, 0u);
}

}  // namespace

// The real main window under a private Xvfb, against a real engine, store and
// a local nginx: jobs the engine holds show on Queue, a completed one on
// Files, and a queued browser capture reaches the Browser download dialog and
// starts its job. Input goes through xdotool, each button held until the
// window has seen it; every wait is on the window's own state, with a deadline.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "api/handlers.h"
#include "job/job_ops.h"
#include "main/window_job_ops.h"
#include "runtime/task.h"
#include "store/store.h"
#include "support/engine_harness.h"
#include "support/headless_ui.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/window_test.h"
#include "ui/main_window.h"

namespace {

using namespace wendrill;
namespace wc = wendrill_core;
using Clock = std::chrono::steady_clock;

using wendrill_test::Pointer;
using wendrill_test::TextClick;

using wendrill_test::text_drawn;

// Gives each test an engine, a store on disk and an nginx of its own, joined in one AppState that
// the window's hooks and the API handler both use. SetUp only prepares the hooks and options; a
// test adds its after_render callback and then runs the window, which blocks until that callback
// returns false or the deadline passes.
class QueueFilesWindowTest : public wendrill_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wendrill_test::NginxServer::available());
    std::string error;
    nginx_ = wendrill_test::NginxServer::start({}, &error);
    ASSERT_TRUE(nginx_) << error;
    write_file("small.bin", 64 * 1024);
    // 16 MiB, against 64 KiB for the small file. The first test fetches it under /slow/, so that
    // it can be paused before it completes.
    write_file("large.bin", 16 << 20);

    auto store = open_store(temp_.path() / "wendrill.db");
    ASSERT_TRUE(store.ok());
    AppSettings settings = default_settings();
    settings.download_dir = harness_.download_dir().string();
    // With the prompt on, a capture waits for the Browser download dialog instead of starting on
    // its own, which the capture test relies on.
    settings.prompt_save_location = true;
    settings.show_download_dialog = false;
    state_.emplace(AppState{harness_.engine(), std::move(*store), std::make_shared<SettingsCell>(settings),
                            std::make_shared<PendingCaptures>(), std::make_shared<CaptureTimes>(),
                            std::make_shared<SharedPowerState>()});
    hooks_.jobs = job_operations(*state_, harness_.runtime());
    // The lambda holds its own shared pointer to the settings cell, so it does not depend on
    // state_ staying in place.
    hooks_.settings.read_settings = [cell = state_->settings] { return cell->read(); };
    // Ends the window once the time is up, so a step that never happens fails the test instead of
    // hanging it. The tests tell the two endings apart by WindowEnd::Stopped.
    hooks_.windows.quit_requested = [this] { return Clock::now() > deadline_; };
    options_.settings = settings;
  }
  void write_file(const std::string& name, std::size_t size) {
    std::ofstream(nginx_->root() / name, std::ios::binary) << std::string(size, 'w');
  }
  // Asks the store rather than the engine, to show that a job was really saved. A load that fails
  // counts as not stored.
  bool stored(const wc::Uuid& id) {
    auto rows = load_jobs(state_->store);
    return rows && std::any_of(rows->begin(), rows->end(), [&](const auto& j) { return j.id == id; });
  }

  // Members are destroyed in reverse order: the hooks and the state go before the harness, and the
  // open store goes before the directory its database lies in.
  std::unique_ptr<wendrill_test::NginxServer> nginx_;
  wendrill_test::TempDir temp_{"wendrill-pages-window"};
  wendrill_test::EngineHarness harness_;
  std::optional<AppState> state_;
  ui::MainWindowHooks hooks_;
  ui::MainWindowOptions options_;
  // Counted from the construction of the fixture, so the 60 seconds cover SetUp and any downloads
  // made before the window opens.
  Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(60);
};

TEST_F(QueueFilesWindowTest, EngineJobsShowOnQueueAndACompletedOneOnFiles) {
  wc::NewDownload small;
  small.url = nginx_->url("/small.bin");
  const wc::DownloadJob done = harness_.create(small);
  // The small job is completed before the window starts, so the test does not depend on how fast a
  // download runs against the frames.
  harness_.wait_for_status(done.id, wc::JobStatus::Completed);
  wc::NewDownload large;
  large.url = nginx_->url("/slow/large.bin");
  const wc::DownloadJob held = harness_.create(large);
  // Paused, it stays off the Files page however long the window takes.
  ASSERT_TRUE(wc::pause_job(harness_.engine(), held.id).ok());
  harness_.wait_for_status(held.id, wc::JobStatus::Paused);

  // The callback runs once per frame and moves at most one step on, so each step is judged on a
  // later frame than the one before. Returning false in Done stops the window.
  enum class Step { Queue, ToFiles, Files, Done };
  Step step = Step::Queue;
  Pointer pointer;
  TextClick files_nav(pointer, "FILES");
  bool queue_showed_both = false, files_showed_done = false, files_hid_running = true;
  hooks_.windows.after_render = [&](int w, int h, ui::MainApp& app) {
    switch (step) {
      case Step::Queue:
        // The page draws what the engine holds once the window has copied it.
        if (text_drawn("small.bin") && text_drawn("large.bin")) {
          wendrill_test::save_back_buffer(w, h, "pages-queue.png");
          queue_showed_both = true;
          step = Step::ToFiles;
        }
        break;
      case Step::ToFiles:
        // step() is called again on each frame until it reports the click as finished.
        if (files_nav.step()) step = Step::Files;
        break;
      case Step::Files:
        // small.bin was already drawn on Queue, so the name alone proves nothing; the page and its
        // heading must have changed too.
        if (app.shell.page == ui::Page::kFiles && text_drawn("DOWNLOADED FILES") && text_drawn("small.bin")) {
          wendrill_test::save_back_buffer(w, h, "pages-files.png");
          files_showed_done = true;
          // Read in the same frame in which the completed file is seen. The flag starts out true,
          // so it means something only together with files_showed_done.
          files_hid_running = !text_drawn("large.bin");
          step = Step::Done;
        }
        break;
      case Step::Done: return false;
    }
    return true;
  };
  auto end = ui::run_main_window(options_, hooks_);
  // Comes before the ASSERT, which would return from the test and skip it if the window had
  // failed.
  pointer.wait();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, ui::WindowEnd::Stopped) << "the window did not get through its steps in time";
  EXPECT_TRUE(queue_showed_both);
  EXPECT_TRUE(files_showed_done);
  EXPECT_TRUE(files_hid_running);
}

TEST_F(QueueFilesWindowTest, QueuedCaptureReachesBrowserDownloadAndStartsItsJob) {
  ApiEffects effects;
  // Neither effect does anything here: the captures must reach the dialog through the shared
  // queue, with no second process started.
  effects.launch_self = [](const std::vector<std::string>&) { return false; };
  effects.show_main_window = [] {};
  const ApiState api(*state_, effects);
  for (const char* name : {"small.bin", "large.bin"}) {
    CaptureBody body;
    body.url = nginx_->url(std::string("/") + name);
    body.referrer = "https://site.test/page";
    body.user_agent = "Browser/9";
    // The handler is a task, so it is run to its end on the harness's runtime before the next
    // capture is sent; this fixes the order in which the dialogs must appear.
    auto reply = wc::block_on(harness_.runtime(), handle_capture(api, body));
    ASSERT_TRUE(reply.ok());
  }

  enum class Step { First, Start, Second, Cancel, Done };
  Step step = Step::First;
  Pointer pointer;
  TextClick start(pointer, "Start download");
  TextClick cancel(pointer, "Cancel");
  std::vector<std::string> prompted;
  hooks_.windows.after_render = [&](int w, int h, ui::MainApp& app) {
    // Needs both the dialog in the app's state and its text on the screen, as a click can only aim
    // at text that has been drawn.
    const bool shown =
        app.modal.get<ui::BrowserPrompt>() && text_drawn("Choose where to save this file, then start the download.");
    switch (step) {
      case Step::First:
        if (shown) {
          wendrill_test::save_back_buffer(w, h, "pages-browser-download.png");
          prompted.push_back(app.modal.get<ui::BrowserPrompt>()->url);
          step = Step::Start;
        }
        break;
      case Step::Start:
        if (start.step()) step = Step::Second;
        break;
      case Step::Second:
        // The next capture opens in its own dialog once the first has closed.
        if (shown && app.modal.get<ui::BrowserPrompt>()->url != prompted.back()) {
          // Recorded by link, so the comparison after the run shows both captures, each once and
          // in the order they were sent.
          prompted.push_back(app.modal.get<ui::BrowserPrompt>()->url);
          step = Step::Cancel;
        }
        break;
      case Step::Cancel:
        if (cancel.step()) step = Step::Done;
        break;
      case Step::Done:
        // Waits until the cancelled dialog has really closed; ending the window on the click
        // itself could come before the cancel took effect.
        if (!app.modal.get<ui::BrowserPrompt>()) return false;
        break;
    }
    return true;
  };
  auto end = ui::run_main_window(options_, hooks_);
  pointer.wait();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, ui::WindowEnd::Stopped) << "the window did not get through its steps in time";
  EXPECT_EQ(prompted, (std::vector<std::string>{nginx_->url("/small.bin"), nginx_->url("/large.bin")}));

  const std::vector<wc::DownloadJob> jobs = wc::list_jobs(harness_.engine());
  ASSERT_EQ(jobs.size(), 1u);  // the cancelled capture made none
  EXPECT_EQ(jobs[0].url, nginx_->url("/small.bin"));
  // The capture's referrer ends up in two places, as the Referer header and as the job's page_url;
  // its user agent becomes a header only.
  EXPECT_EQ(jobs[0].headers,
            (std::vector<wc::HeaderPair>{{"Referer", "https://site.test/page"}, {"User-Agent", "Browser/9"}}));
  EXPECT_EQ(jobs[0].page_url, "https://site.test/page");
  EXPECT_TRUE(stored(jobs[0].id));
  const wc::DownloadJob finished = harness_.wait_for_status(jobs[0].id, wc::JobStatus::Completed);
  EXPECT_EQ(std::filesystem::file_size(finished.save_path), 64u * 1024);
  // The queue is shared with the API side, so it is read under its own mutex.
  std::lock_guard lock(state_->pending_captures->mutex);
  EXPECT_TRUE(state_->pending_captures->queue.empty());
}

}  // namespace

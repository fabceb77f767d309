// The real main window under a private Xvfb: layout colours of the theme,
// the job copy, close-to-tray, show and quit requests.
#include "ui/main_window.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "support/window_test.h"
#include "ui/window_signal_hooks.h"
#include "widgets/theme.h"

namespace {

using namespace wendrill::ui;
using Clock = std::chrono::steady_clock;

using wendrill_test::Pixels;
using wendrill_test::Pointer;
using wendrill_test::Settle;
using wendrill_test::shoot_page;
using wendrill_test::ShootPage;

Job fake_job(std::string id, std::string name, JobStatus status, std::uint64_t speed, std::uint64_t done,
             std::size_t chunks, std::int64_t created = 1) {
  Job j;
  j.id = JobId::parse(id).value();
  j.filename = std::move(name);
  j.save_path = "/home/user/Downloads/WendrillDownloads/" + j.filename;
  j.status = status;
  j.speed_bps = speed;
  j.downloaded_bytes = done;
  j.total_bytes = done * 2;
  j.created_at = created;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::uint64_t len = 1 << 20;
    j.chunks.push_back({static_cast<std::uint32_t>(i), i * len, (i + 1) * len - 1, len * (i + 1) / (chunks + 1)});
  }
  return j;
}

using MainWindowTest = wendrill_test::WindowTest;

TEST_F(MainWindowTest, DrawsTheShellInTheThemeColours) {
  std::vector<Job> jobs = {
      fake_job("00000000-0000-4000-8000-000000000001", "ubuntu-24.04-desktop-amd64.iso", JobStatus::Downloading,
               3 * 1024 * 1024 + 300 * 1024, 1536ull << 20, 16),
      fake_job("00000000-0000-4000-8000-000000000002", "lecture-recording.mp4", JobStatus::Downloading, 850 * 1024,
               200ull << 20, 8),
      fake_job("00000000-0000-4000-8000-000000000003", "photos.zip", JobStatus::Completed, 0, 90ull << 20, 4),
      fake_job("00000000-0000-4000-8000-000000000004", "notes.pdf", JobStatus::Queued, 0, 0, 1),
  };
  ShootPage page;
  page.hooks.jobs.take_job_changes = [&] { return wendrill::JobChanges{true, jobs, {}}; };
  page.hooks.windows.read_power = [] {
    PowerView p;
    p.armed = wendrill::PowerAction::Sleep;  // the armed banner shows
    return p;
  };
  page.open = [](MainApp& st) {
    st.shell.page = Page::kMonitor;
    // A rising then falling chart.
    for (int i = 0; i < 80; ++i) st.model.throughput.push(static_cast<std::uint64_t>((i < 50 ? i : 100 - i)) << 16);
  };
  page.name = "main-window.png";
  // The chart moves on with every job refresh, so the picture never settles: it is taken
  // after two seconds of frames.
  page.settle_limit = std::chrono::seconds(2);
  auto [end, shot] = shoot_page(std::move(page));
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Stopped);
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(shot->w, 1280);
  ASSERT_EQ(shot->h, 800);

  const int side = static_cast<int>(pt(220));
  // Side panel, top bar and central panel fills.
  EXPECT_EQ(shot->at(4, 790), palette::kSidePanel);
  EXPECT_EQ(shot->at(side + 4, 4), palette::kPanel);
  EXPECT_EQ(shot->at(1275, 795), palette::kPanel);
  EXPECT_GT(shot->count(palette::kPanel, side, 0, 1280, 800), 200000);
  // The selected navigation entry (Monitor) has the dark accent fill, about 46 px high.
  const int nav_x = side - static_cast<int>(pt(30));
  const int selected = shot->count(palette::kAccentDark, nav_x, 0, nav_x + 1, 800);
  EXPECT_GE(selected, 40);
  EXPECT_LE(selected, 50);
  // Only one entry is selected: the accent bar is drawn once, left of the text.
  EXPECT_GT(shot->count(palette::kAccent, static_cast<int>(pt(16)), 0, static_cast<int>(pt(30)), 800), 40);
  // Four stat cards in the top bar and the orange New download button at its right.
  EXPECT_GT(shot->count(palette::kWindow, side, 0, side + 800, 130), 4 * 5000);
  EXPECT_GT(shot->count(palette::kAccent, 1280 - 200, 0, 1280, 130), 3000);
  // The chart: its recessed background and an accent line in the central panel.
  EXPECT_GT(shot->count(palette::kRecessed, side, 130, 1280, 600), 100000);
  EXPECT_GT(shot->count(palette::kAccent, side, 200, 1280, 600), 300);
}

TEST_F(MainWindowTest, WideWindowKeepsOneBarRowAndShowsTheStatusText) {
  ShootPage page;
  page.open = [](MainApp& st) { set_status_message(st, "Download started: a-rather-large-file.iso"); };
  // The message lasts 3 s; a slow machine may need longer to settle, so it is kept fresh.
  page.each_frame = [](MainApp& st) {
    if (st.shell.status) st.shell.status->set_at = Clock::now();
  };
  page.name = "main-window-wide.png";
  page.options.width = 1800;
  page.options.height = 900;
  auto [end, shot] = shoot_page(std::move(page));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(shot->w, 1800);
  const int side = static_cast<int>(pt(220));
  // Cards, power menu and button share one row: the orange button sits at the top right
  // and nothing of the bar reaches below the cards.
  EXPECT_GT(shot->count(palette::kAccent, 1800 - 200, 0, 1800, 110), 3000);
  EXPECT_GT(shot->count(palette::kWindow, side, 0, 1800, 110), 4 * 5000);
  EXPECT_EQ(shot->count(palette::kRecessed, 1200, 110, 1800, 200), 0);  // left of it: the Queue search field
  // The status frame at the bottom right, in the dark accent fill.
  EXPECT_GT(shot->count(palette::kAccentDark, 1800 - 600, 900 - 120, 1800 - 20, 900 - 20), 4000);
  EXPECT_EQ(shot->at(1800 - 5, 900 - 5), palette::kPanel);  // 20 points of margin stay clear
  // No jobs: the Queue page's empty-state card, and nothing below it.
  EXPECT_GT(shot->count(palette::kWindow, side, 160, 1800, 340), 1000 * 150);
  EXPECT_EQ(shot->count(palette::kPanel, side + 40, 400, 1200, 700), (1200 - side - 40) * 300);
}

TEST_F(MainWindowTest, CloseHidesShowBringsBackQuitSavesAndNewJobsAppear) {
  std::mutex m;
  std::vector<Job> jobs;
  int shows_requested = 0, saves = 0;
  bool hidden_seen = false, give_show = false, quit = false;
  std::optional<Clock::time_point> added_at;
  std::optional<std::chrono::milliseconds> seen_after;
  int frames_after_show = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);

  MainWindowHooks hooks;
  hooks.jobs.take_job_changes = [&] {
    std::lock_guard<std::mutex> lock(m);
    return wendrill::JobChanges{true, jobs, {}};
  };
  hooks.settings.show_download_dialog = [] { return false; };
  hooks.windows.request_show = [&] {
    ++shows_requested;
    give_show = true;
  };
  hooks.windows.tray_available = [] { return true; };
  hooks.jobs.save_all_jobs = [&] { ++saves; };
  hooks.windows.quit_requested = [&] { return quit || Clock::now() > deadline; };
  hooks.windows.take_show_request = [&] {
    GLFWwindow* w = glfwGetCurrentContext();
    if (w != nullptr && glfwGetWindowAttrib(w, GLFW_VISIBLE) == 0 && !hidden_seen) {
      hidden_seen = true;
      // A download starts while the window is hidden: it brings the window back.
      std::lock_guard<std::mutex> lock(m);
      jobs.push_back(fake_job("00000000-0000-4000-8000-0000000000aa", "fresh.bin", JobStatus::Downloading, 1, 1, 1,
                              4102444800));  // year 2100: created after the window
      added_at = Clock::now();
    }
    const bool r = give_show;
    give_show = false;
    return r;
  };
  int frame = 0;
  hooks.windows.after_render = [&](int, int, MainApp& st) {
    ++frame;
    if (frame == 3) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
    if (hidden_seen && !st.shell.hidden_to_tray) {
      if (!seen_after && !st.model.jobs.empty() && added_at) {
        seen_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *added_at);
        EXPECT_EQ(st.shell.status->text, "Download started: fresh.bin");
      }
      if (++frames_after_show == 3) quit = true;
    }
    return true;
  };
  auto end = run_main_window(MainWindowOptions{}, hooks);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Quit);
  EXPECT_LT(Clock::now(), deadline);
  EXPECT_TRUE(hidden_seen);
  EXPECT_EQ(shows_requested, 1);
  EXPECT_EQ(saves, 1);
  ASSERT_TRUE(seen_after.has_value());
  // The copy is refreshed every 200 ms; the bound leaves room for a loaded machine and
  // still catches a window that waits for something else to redraw.
  EXPECT_LT(seen_after->count(), 10000);
}

// Hidden to the tray and shown again, the window comes back where it was, even when
// something (a window manager mapping it anew) placed it elsewhere meanwhile.
TEST_F(MainWindowTest, HideAndShowKeepTheWindowsPlace) {
  enum class Step { Move, Moved, Hiding, Shown, Done };
  Step step = Step::Move;
  bool give_show = false;
  int x = 0, y = 0;
  std::optional<std::pair<int, int>> came_back_at;
  Clock::time_point shown_at{};
  MainWindowHooks hooks;
  hooks.windows.tray_available = [] { return true; };
  hooks.windows.take_show_request = [&] {
    GLFWwindow* w = glfwGetCurrentContext();
    if (step == Step::Hiding && w != nullptr && glfwGetWindowAttrib(w, GLFW_VISIBLE) == 0) {
      glfwSetWindowPos(w, 400, 300);
      step = Step::Shown;
      shown_at = Clock::now();
      give_show = true;
    }
    return std::exchange(give_show, false);
  };
  hooks.windows.after_render = [&](int, int, MainApp& st) {
    GLFWwindow* w = glfwGetCurrentContext();
    switch (step) {
      case Step::Move:
        glfwSetWindowPos(w, 140, 90);
        step = Step::Moved;
        break;
      case Step::Moved:
        glfwGetWindowPos(w, &x, &y);
        if (x == 140 && y == 90) {
          glfwSetWindowShouldClose(w, GLFW_TRUE);
          step = Step::Hiding;
        }
        break;
      case Step::Hiding: break;
      case Step::Shown:
        if (st.shell.hidden_to_tray) break;
        glfwGetWindowPos(w, &x, &y);
        came_back_at = std::pair(x, y);
        // The place settles within a frame or two; a wrong one is kept after 5 s.
        if ((x == 140 && y == 90) || Clock::now() - shown_at > std::chrono::seconds(5)) step = Step::Done;
        break;
      case Step::Done: return false;
    }
    return true;
  };
  auto end = wendrill_test::run_window(MainWindowOptions{}, hooks, std::chrono::seconds(30));
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Stopped);
  ASSERT_TRUE(came_back_at.has_value()) << "the window never came back";
  EXPECT_EQ(*came_back_at, std::pair(140, 90));
}

TEST_F(MainWindowTest, CloseWithoutATrayIconSavesEveryJobAndQuits) {
  int saves = 0;
  bool closed = false, hidden = false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  MainWindowHooks hooks;
  hooks.windows.tray_available = [] { return false; };
  hooks.jobs.save_all_jobs = [&] { ++saves; };
  hooks.windows.quit_requested = [&] { return Clock::now() > deadline; };
  hooks.windows.after_render = [&](int, int, MainApp& st) {
    hidden = hidden || st.shell.hidden_to_tray;
    if (!closed) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
    closed = true;
    return true;
  };
  auto end = run_main_window(MainWindowOptions{}, hooks);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Quit);
  EXPECT_LT(Clock::now(), deadline);  // ended by the close, not by the test's own quit
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(hidden);
}

TEST_F(MainWindowTest, UpdateMessagesSetTheStatusAndRestartSavesAndEnds) {
  namespace um = wendrill::update_message;
  std::vector<wendrill::UpdateMessage> pending;
  int drops = 0, saves = 0, checks = 0, frame = 0;
  std::optional<Clock::duration> check_after;
  const auto opened = Clock::now();
  bool saw_available = false;
  MainWindowHooks hooks;
  hooks.jobs.save_all_jobs = [&] { ++saves; };
  hooks.windows.take_update_messages = [&] { return std::exchange(pending, {}); };
  hooks.windows.drop_update_receiver = [&] { ++drops; };
  hooks.windows.start_update_check = [&] {
    ++checks;
    check_after = Clock::now() - opened;
    pending.push_back(um::Checking{});
    wendrill::ReleaseInfo r;
    r.version = "1.2.1";
    pending.push_back(um::Checked{r});
    return true;
  };
  hooks.windows.after_render = [&](int, int, MainApp& st) {
    ++frame;
    if (std::holds_alternative<wendrill::update_status::Available>(st.updates.status) && !saw_available) {
      saw_available = true;
      EXPECT_EQ(st.shell.status->text, "Version 1.2.1 is available");
      EXPECT_EQ(drops, 1);
      pending.push_back(um::Installing{});
      pending.push_back(um::Restarting{});
    }
    return true;
  };
  MainWindowOptions options;
  options.settings.ignored_update_version = "1.2.0";  // not the found version
  auto end = wendrill_test::run_window(options, hooks, std::chrono::seconds(30));
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Restart);
  EXPECT_TRUE(saw_available);
  EXPECT_EQ(checks, 1);  // the automatic check runs once
  ASSERT_TRUE(check_after.has_value());
  EXPECT_GT(*check_after, std::chrono::seconds(3));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(drops, 2);
}

TEST_F(MainWindowTest, SignalsFromOtherThreadsWakeTheHiddenWindow) {
  wendrill::MainWindowSignals signals;
  signals.set_tray_icon(wendrill::TrayIconState::shown);
  int saves = 0, frames = 0, frames_after_show = 0;
  bool closed = false;
  std::atomic<bool> came_back{false};
  std::thread helper;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  MainWindowHooks hooks;
  wire_window_signals(hooks.windows, signals);
  hooks.jobs.save_all_jobs = [&] { ++saves; };
  hooks.windows.after_render = [&](int, int, MainApp& app) {
    if (Clock::now() > deadline) return false;
    ++frames;
    if (!closed && frames == 3) {
      closed = true;
      glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
      // While hidden the loop only wakes for requests: show, then later quit, from another thread.
      // A show that comes before the loop has hidden the window is spent on a visible
      // window, so it is repeated until the window is back; a window that never comes back
      // is told to quit, so the test fails instead of waiting forever.
      helper = std::thread([&signals, &came_back, deadline] {
        while (!came_back && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (!came_back) signals.show();
        }
        if (!came_back) signals.quit();
      });
    } else if (closed && !app.shell.hidden_to_tray) {
      came_back = true;
      if (++frames_after_show == 2) {
        std::thread([&signals] { signals.quit(); }).join();
      }
    }
    return true;
  };
  auto end = run_main_window(MainWindowOptions{}, hooks);
  if (helper.joinable()) helper.join();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, WindowEnd::Quit);
  EXPECT_TRUE(came_back);
  EXPECT_EQ(saves, 1);
  EXPECT_NE(signals.main_window(), nullptr);
  signals.show();  // the window is gone: the repaint it registered must stay harmless
}

TEST_F(MainWindowTest, ClicksOnTheNavigationSwitchPages) {
  // Entry centres in the side panel (window at the screen's origin, no window manager).
  const int x = 80;
  // Measured on the screenshot of the 1280 x 800 window: entries 46 px high, 62 px apart.
  const auto entry_y = [](int index) { return 126 + index * 62; };
  struct Step {
    int entry;
    Page page_after;
  };
  const std::vector<Step> steps = {
      {1, Page::kFiles}, {1, Page::kFiles}, {2, Page::kMonitor}, {5, Page::kAbout}, {0, Page::kQueue}};
  std::size_t next = 0;
  Pointer pointer;
  bool clicking = false;
  Clock::time_point click_deadline{}, click_again{};
  std::vector<Page> seen;
  MainWindowHooks hooks;
  Settle settle;
  bool settled = false;
  hooks.windows.after_render = [&](int w, int h, MainApp& app) {
    if (!settled) {
      // Clicks go to the window once it is up and drawn.
      if (!settle.frame(w, h)) return true;
      settled = true;
    }
    if (clicking) {
      // Done once the page is the one the click asks for (or the wait is over) and the
      // pointer run has ended.
      if (pointer.busy()) return true;
      pointer.finished();
      if (app.shell.page != steps[next].page_after && Clock::now() < click_deadline) {
        // On a heavily loaded machine a click has been lost between xdotool and the
        // window; the same click goes again every 3 s.
        if (Clock::now() >= click_again) {
          click_again = Clock::now() + std::chrono::seconds(3);
          pointer.start({"mousemove", std::to_string(x), std::to_string(entry_y(steps[next].entry)), "click", "1"});
        }
        return true;
      }
      clicking = false;
      seen.push_back(app.shell.page);
      ++next;
    }
    if (next == steps.size()) return false;
    const int y = entry_y(steps[next].entry);
    click_deadline = Clock::now() + std::chrono::seconds(20);
    click_again = Clock::now() + std::chrono::seconds(3);
    clicking = true;
    pointer.start({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    return true;
  };
  auto end = wendrill_test::run_window(MainWindowOptions{}, hooks, std::chrono::seconds(90));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  EXPECT_EQ(*end, WindowEnd::Stopped);
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(seen[i], steps[i].page_after) << "click " << i;
}

TEST(MainWindowNoDisplay, FailsWithTheFrameworkError) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto end = run_main_window(MainWindowOptions{}, MainWindowHooks{});
  ASSERT_FALSE(end.ok());
  EXPECT_FALSE(end.error().empty());
  request_repaint();  // harmless once the framework is down
}

}  // namespace

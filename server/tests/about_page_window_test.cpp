// The Extensions and About pages in the real main window under Xvfb: their
// cards as painted, and the update card's buttons clicked with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "support/window_test.h"
#include "ui/main_window.h"
#include "widgets/theme.h"

namespace {

using namespace wendrill::ui;
namespace us = wendrill::update_status;
using Clock = std::chrono::steady_clock;
using wendrill::UpdateStatus;

using wendrill_test::Pixels;
using wendrill_test::Pointer;
using wendrill_test::save_screenshot;
using wendrill_test::Settle;

// The solid accent button below (from_x, from_y): rows holding a run of at least 150
// accent pixels.
std::optional<Pixels::Box> accent_button(const Pixels& p, int from_x, int from_y) {
  std::optional<Pixels::Box> box;
  for (int y = from_y; y < p.h; ++y) {
    int run = 0;
    for (int x = from_x; x < p.w; ++x) {
      run = p.at(x, y) == palette::kAccent ? run + 1 : 0;
      if (run == 150) {
        if (!box) box = Pixels::Box{x - 149, y, x, y};
        box->y1 = y;
        while (x + 1 < p.w && p.at(x + 1, y) == palette::kAccent) ++x;
        box->x1 = std::max(box->x1, x);
        break;
      }
    }
  }
  return box;
}

using PagesWindowTest = wendrill_test::WindowTest;

const int kSide = static_cast<int>(pt(220));

TEST_F(PagesWindowTest, ExtensionsPageShowsTwoEqualStepCards) {
  wendrill_test::ShootPage page;
  page.open = [](MainApp& st) { st.shell.page = Page::kExtensions; };
  page.name = "extensions-page.png";
  auto [end, shot] = wendrill_test::shoot_page(std::move(page));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(shot.has_value());
  const int mid = (kSide + 1280) / 2;
  const int left = shot->count(palette::kWindow, kSide, 130, mid, 800);
  const int right = shot->count(palette::kWindow, mid, 130, 1280, 800);
  EXPECT_GT(left, 30000);
  EXPECT_GT(right, 30000);
  EXPECT_LT(std::abs(left - right), left / 10);                           // equal columns
  EXPECT_GT(shot->count(palette::kOutline, kSide, 130, 1280, 800), 600);  // their outlines
  // The accent endpoint line under the cards.
  EXPECT_GT(shot->count_orange(kSide, 130, 1280, 800), 300);
}

TEST_F(PagesWindowTest, UpdateCardButtonsIgnoreStopIgnoringAndInstall) {
  wendrill::ReleaseInfo offered;
  offered.version = "2.0.0";
  offered.published = "2026-11-02";
  offered.notes = "Faster starts.";
  offered.size = 1536;
  offered.download_url = "http://127.0.0.1:9/wendrill-linux-x86_64";
  std::vector<std::optional<std::string>> stored;
  std::vector<wendrill::ReleaseInfo> installs;
  enum Step { kIgnore, kStopIgnoring, kInstall, kDone };
  int step = kIgnore;
  std::vector<UpdateStatus> seen;
  Pointer pointer;
  bool opened = false, clicking = false, located_all = true;
  std::optional<UpdateStatus> before;
  Clock::time_point click_deadline{};
  Settle settle;

  MainWindowHooks hooks;
  hooks.windows.start_update_check = [] { return false; };  // the automatic check stays out of the way
  hooks.windows.start_update_install = [&](const wendrill::ReleaseInfo& r) { installs.push_back(r); };
  int engine_pushes = 0;
  hooks.settings.change_settings = [&](SettingsChange change, bool tell_engine) {
    wendrill::AppSettings s = change(wendrill::default_settings());
    stored.push_back(s.ignored_update_version);
    engine_pushes += tell_engine ? 1 : 0;
    std::promise<SettingsSaved> done;
    done.set_value(s);
    return done.get_future();
  };
  hooks.windows.after_render = [&](int w, int h, MainApp& st) {
    if (!std::exchange(opened, true)) {
      st.shell.page = Page::kAbout;
      st.updates.status = us::Available{offered};
      return true;
    }
    if (clicking) {
      // The click has landed once the card's state changes; the pointer run must be over
      // too before the next one starts.
      if (pointer.busy() || (st.updates.status == *before && Clock::now() < click_deadline)) return true;
      pointer.finished();
      clicking = false;
      seen.push_back(st.updates.status);
      ++step;
      settle.restart();
    }
    if (step == kDone) return false;
    if (!settle.frame(w, h)) return true;
    const Pixels& p = settle.shot();
    save_screenshot(p, "about-page-" + std::to_string(step) + ".png");
    // The card frames: three page cards' fill in the central panel.
    EXPECT_GT(p.count(palette::kWindow, kSide, 100, 1280, 800), 60000);
    const auto button = accent_button(p, kSide, 150);  // below the top bar's New download button
    if (!button || button->y1 - button->y0 < 30) {
      located_all = false;
      return false;
    }
    // "Download & install" itself, or the button just right of it.
    const int x = step == kInstall ? (button->x0 + button->x1) / 2 : button->x1 + 40;
    const int y = (button->y0 + button->y1) / 2;
    before = st.updates.status;
    click_deadline = Clock::now() + std::chrono::seconds(20);
    clicking = true;
    pointer.start({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    return true;
  };
  auto end = wendrill_test::run_window(MainWindowOptions{}, hooks, std::chrono::seconds(90));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  ASSERT_TRUE(located_all) << "the Download & install button was not found";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], UpdateStatus(us::Skipped{offered}));
  EXPECT_EQ(seen[1], UpdateStatus(us::Available{offered}));
  EXPECT_EQ(seen[2], UpdateStatus(us::Installing{}));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "2.0.0");
  EXPECT_EQ(stored[1], std::nullopt);
  EXPECT_EQ(engine_pushes, 0) << "the ignored version is nothing the engine uses";
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], offered);
}

}  // namespace

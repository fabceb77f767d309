// The Extensions and About pages in the real main window under Xvfb: their
// cards as painted, and the update card's buttons clicked with xdotool.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/xvfb.h"
#include "ui/main_window.h"
#include "ui/theme.h"

extern char** environ;

namespace {

using namespace wendrill::ui;
namespace us = wendrill::update_status;
using Clock = std::chrono::steady_clock;
using wendrill::UpdateStatus;

struct Pixels {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;  // rows top to bottom

  static Pixels read(int w, int h) {
    Pixels p{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
    std::vector<unsigned char> flipped(p.rgb.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, flipped.data());
    for (int y = 0; y < h; ++y) {
      std::copy_n(&flipped[static_cast<std::size_t>(h - 1 - y) * w * 3], w * 3,
                  &p.rgb[static_cast<std::size_t>(y) * w * 3]);
    }
    return p;
  }
  Rgba at(int x, int y) const {
    const unsigned char* q = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    return Rgba{q[0], q[1], q[2]};
  }
  // Orange-ish pixels, as anti-aliased accent text paints them.
  int count_orange(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        const Rgba c = at(x, y);
        n += c.r > 120 && c.g > c.b + 30 && c.r > c.g + 40;
      }
    }
    return n;
  }
  int count(Rgba c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) n += at(x, y) == Rgba{c.r, c.g, c.b};
    }
    return n;
  }
};

void maybe_save(const Pixels& p, const std::string& name) {
  const char* dir = std::getenv("WENDRILL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  stbi_write_png((std::string(dir) + "/" + name).c_str(), p.w, p.h, 3, p.rgb.data(), p.w * 3);
}

// The solid accent button: rows holding a run of at least 150 accent pixels.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<Box> accent_button(const Pixels& p, int from_x, int from_y) {
  std::optional<Box> box;
  for (int y = from_y; y < p.h; ++y) {
    int run = 0;
    for (int x = from_x; x < p.w; ++x) {
      run = p.at(x, y) == palette::kAccent ? run + 1 : 0;
      if (run == 150) {
        if (!box) box = Box{x - 149, y, x, y};
        box->y1 = y;
        while (x + 1 < p.w && p.at(x + 1, y) == palette::kAccent) ++x;
        box->x1 = std::max(box->x1, x);
        break;
      }
    }
  }
  return box;
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

class PagesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);  // see main_window_test.cpp
    }
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  wendrill_test::Xvfb xvfb_;
};

const int kSide = static_cast<int>(pt(220));

TEST_F(PagesWindowTest, ExtensionsPageShowsTwoEqualStepCards) {
  std::optional<Pixels> shot;
  int frames = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  MainWindowHooks hooks;
  hooks.quit_requested = [&] { return Clock::now() > deadline; };
  hooks.after_render = [&](int w, int h, MainApp& st) {
    if (frames++ == 0) st.page = kExtensions;
    if (frames < 6) return true;
    shot = Pixels::read(w, h);
    return false;
  };
  auto end = run_main_window(MainWindowOptions{}, hooks);
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(shot.has_value());
  maybe_save(*shot, "extensions-page.png");
  const int mid = (kSide + 1280) / 2;
  const int left = shot->count(palette::kWindow, kSide, 130, mid, 800);
  const int right = shot->count(palette::kWindow, mid, 130, 1280, 800);
  EXPECT_GT(left, 30000);
  EXPECT_GT(right, 30000);
  EXPECT_LT(std::abs(left - right), left / 10);  // equal columns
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
  std::optional<std::thread> clicker;
  std::atomic<bool> click_done{false}, click_ok{true};
  int frames = 0;
  bool located_all = true;
  const auto deadline = Clock::now() + std::chrono::seconds(40);

  MainWindowHooks hooks;
  hooks.quit_requested = [&] { return Clock::now() > deadline; };
  hooks.start_update_check = [] { return false; };  // the automatic check stays out of the way
  hooks.start_update_install = [&](const wendrill::ReleaseInfo& r) { installs.push_back(r); };
  hooks.change_settings = [&](SettingsChange change) -> SettingsSaved {
    wendrill::AppSettings s = change(wendrill::default_settings());
    stored.push_back(s.ignored_update_version);
    return s;
  };
  hooks.after_render = [&](int w, int h, MainApp& st) {
    if (++frames == 1) {
      st.page = kAbout;
      st.update_status = us::Available{offered};
    }
    if (frames < 5) return true;
    if (clicker) {
      if (!click_done) return true;
      clicker->join();
      clicker.reset();
      seen.push_back(st.update_status);
      ++step;
    }
    if (step == kDone) return false;
    const Pixels p = Pixels::read(w, h);
    maybe_save(p, "about-page-" + std::to_string(step) + ".png");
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
    click_done = false;
    clicker.emplace([&, x, y] {
      const bool ok = xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!ok) click_ok = false;
      click_done = true;
    });
    return true;
  };
  auto end = run_main_window(MainWindowOptions{}, hooks);
  if (clicker) clicker->join();
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(click_ok) << "xdotool failed (run scripts/setup.sh)";
  ASSERT_TRUE(located_all) << "the Download & install button was not found";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], UpdateStatus(us::Skipped{offered}));
  EXPECT_EQ(seen[1], UpdateStatus(us::Available{offered}));
  EXPECT_EQ(seen[2], UpdateStatus(us::Installing{}));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "2.0.0");
  EXPECT_EQ(stored[1], std::nullopt);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], offered);
}

}  // namespace

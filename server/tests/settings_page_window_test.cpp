// The Settings page in the real main window under a private Xvfb: the page
// draws its card and sections, "Save settings" clicked with the pointer hands
// the record built from the edit copies to the change and shows its result.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/xvfb.h"
#include "ui/main_window.h"
#include "ui/settings_page.h"
#include "ui/settings_model.h"
#include "window_pixels.h"

namespace {

using namespace wendrill::ui;
using wendrill_test::Pixels;
using wendrill_test::xdotool;
using Clock = std::chrono::steady_clock;

template <class T>
std::future<T> ready_future(T value) {
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

class SettingsPageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  wendrill_test::Xvfb xvfb_;
};

// A pointer action on its own thread, so the window keeps drawing meanwhile.
class Pointer {
 public:
  void start(std::vector<std::string> args) {
    done_ = false;
    thread_ = std::thread([this, args] {
      if (!xdotool(args)) ok_ = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop draws the effect
      done_ = true;
    });
  }
  bool busy() const { return thread_.joinable() && !done_; }
  bool finished() {
    if (!thread_.joinable() || !done_) return false;
    thread_.join();
    return true;
  }
  bool ok() const { return ok_; }
  ~Pointer() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false}, ok_{true};
};

TEST_F(SettingsPageWindowTest, SaveSettingsHandsOverTheEditedRecordAndShowsTheResult) {
  std::vector<wendrill::AppSettings> committed;
  std::optional<std::string> next_failure;
  int listings = 0;
  MainWindowHooks hooks;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  hooks.quit_requested = [&] { return Clock::now() > deadline; };
  wendrill::AppSettings in_force = wendrill::default_settings();
  in_force.default_chunks = 4;
  hooks.commit_settings = [&](SettingsChange change) {
    committed.push_back(change(in_force));
    if (auto failure = std::exchange(next_failure, std::nullopt)) {
      return ready_future(SettingsSaved(wendrill_core::fail(*failure)));
    }
    return ready_future(SettingsSaved(committed.back()));
  };
  hooks.list_adapters = [&] {
    ++listings;
    return ready_future(std::vector<wendrill_core::NetAdapter>{
        {"eth0", *wendrill_core::IpAddress::parse("10.0.0.2"), false}});
  };
  hooks.read_power = [] {
    PowerView p;
    p.schedule_note = "Speed limit from schedule (Work hours)";
    return p;
  };

  Pointer pointer;
  enum class Step { Settle, Scroll, Click, Saved, Fail, Done } step = Step::Settle;
  int frames = 0, step_frames = 0;
  std::optional<Pixels> page_shot, bottom_shot;
  hooks.after_render = [&](int w, int h, MainApp& app) {
    ++frames;
    ++step_frames;
    const auto go = [&](Step s) {
      step = s;
      step_frames = 0;
    };
    switch (step) {
      case Step::Settle:
        if (frames == 1) {
          app.page = kSettings;
          app.settings_edit.chunks = "40";
          app.settings_edit.schedule_rules = {new_time_rule()};
        }
        if (step_frames < 6) return true;
        page_shot = Pixels::read(w, h);
        pointer.start({"mousemove", "700", "600", "click", "--repeat", "40", "--delay", "10", "5"});
        go(Step::Scroll);
        return true;
      case Step::Scroll: {
        if (!pointer.finished()) return true;
        bottom_shot = Pixels::read(w, h);
        const auto save = bottom_shot->band(palette::kAccent, static_cast<int>(pt(120)), static_cast<int>(pt(130)));
        if (!save) return false;
        pointer.start({"mousemove", std::to_string(save->cx()), std::to_string(save->cy()), "click", "1"});
        go(Step::Click);
        return true;
      }
      case Step::Click:
        if (!pointer.finished()) return true;
        if (committed.empty() && step_frames < 30) return true;
        go(Step::Saved);
        return true;
      case Step::Saved:
        EXPECT_EQ(app.settings_work.message, "Settings saved");
        EXPECT_TRUE(app.status && app.status->text == "Settings saved");
        EXPECT_EQ(app.settings_edit.chunks, "40");  // the field keeps what was typed
        app.status.reset();
        next_failure = "disk I/O error";
        commit_settings(app);
        go(Step::Fail);
        return true;
      case Step::Fail:
        if (step_frames < 3) return true;
        EXPECT_EQ(app.settings_work.message, "disk I/O error");
        EXPECT_TRUE(app.settings_work.message_failed);
        EXPECT_FALSE(app.status.has_value());
        EXPECT_EQ(app.settings_work.adapters.size(), 1u);
        go(Step::Done);
        return false;
      case Step::Done: return false;
    }
    return false;
  };
  MainWindowOptions options;
  options.settings = in_force;
  auto end = run_main_window(options, hooks);
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  ASSERT_TRUE(page_shot && bottom_shot);
  wendrill_test::maybe_save(*page_shot, "settings-page.png");
  wendrill_test::maybe_save(*bottom_shot, "settings-page-bottom.png");
  EXPECT_EQ(step, Step::Done);
  EXPECT_EQ(listings, 1);  // once, when the window was made

  // The page card, and the rule card inside it.
  const int side = static_cast<int>(pt(220));
  EXPECT_GT(page_shot->count(palette::kWindow, side, 150, 1280, 800), 200000);
  EXPECT_GT(page_shot->count(palette::kRecessed, side, 150, 1280, 800), 5000);

  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[0].default_chunks, 32u);
  EXPECT_EQ(committed[0].schedule.size(), 1u);
  EXPECT_EQ(committed[0].schedule[0].name, "Work hours");
  EXPECT_EQ(committed[0].download_dir, options.settings.download_dir);
}

}  // namespace

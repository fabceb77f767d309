// The Settings page in the real main window under a private Xvfb: the page
// draws its card and sections, "Save settings" clicked with the pointer hands
// the record built from the edit copies to the change and shows its result.
#include <gtest/gtest.h>

#include <future>

#include "support/window_test.h"
#include "ui/main_window.h"
#include "ui/settings_page.h"
#include "ui/settings_model.h"

namespace {

using namespace wendrill::ui;
using wendrill_test::Pixels;
using wendrill_test::Pointer;
using wendrill_test::Settle;
using Clock = std::chrono::steady_clock;

template <class T>
std::future<T> ready_future(T value) {
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

using SettingsPageWindowTest = wendrill_test::WindowTest;

TEST_F(SettingsPageWindowTest, SaveSettingsHandsOverTheEditedRecordAndShowsTheResult) {
  std::vector<wendrill::AppSettings> committed;
  std::optional<std::string> next_failure;
  int listings = 0;
  MainWindowHooks hooks;
  wendrill::AppSettings in_force = wendrill::default_settings();
  in_force.default_chunks = 4;
  hooks.settings.commit_settings = [&](SettingsChange change) {
    committed.push_back(change(in_force));
    if (auto failure = std::exchange(next_failure, std::nullopt)) {
      return ready_future(SettingsSaved(wendrill_core::fail(*failure)));
    }
    in_force = committed.back();
    return ready_future(SettingsSaved(committed.back()));
  };
  // As in the program: the page reads back what the last save put in force.
  hooks.settings.read_settings = [&] { return in_force; };
  hooks.settings.list_adapters = [&] {
    ++listings;
    return ready_future(
        std::vector<wendrill_core::NetAdapter>{{"eth0", *wendrill_core::IpAddress::parse("10.0.0.2"), false}});
  };
  hooks.windows.read_power = [] {
    PowerView p;
    p.schedule_note = "Speed limit from schedule (Work hours)";
    return p;
  };

  Pointer pointer;
  enum class Step { Open, Settle, Scroll, Click, Saved, Fail, Done } step = Step::Open;
  Settle settle;
  Clock::time_point step_deadline{};
  std::optional<Pixels> page_shot, bottom_shot;
  hooks.windows.after_render = [&](int w, int h, MainApp& app) {
    // Each step waits for what it needs to see, at most 20 s.
    const bool late = Clock::now() > step_deadline;
    const auto go = [&](Step s) {
      step = s;
      step_deadline = Clock::now() + std::chrono::seconds(20);
    };
    switch (step) {
      case Step::Open:
        app.shell.page = Page::kSettings;
        app.settings.edit.chunks = "40";
        app.settings.edit.schedule_rules = {new_time_rule()};
        go(Step::Settle);
        return true;
      case Step::Settle:
        if (!settle.frame(w, h)) return true;
        page_shot = settle.shot();
        pointer.start({"mousemove", "700", "600", "click", "--repeat", "40", "--delay", "10", "5"});
        settle.restart();
        go(Step::Scroll);
        return true;
      case Step::Scroll: {
        // Scrolled once the wheel clicks are sent and the page has come to rest.
        if (pointer.busy() || !settle.frame(w, h)) return true;
        pointer.finished();
        bottom_shot = settle.shot();
        const auto save = bottom_shot->band(palette::kAccent, static_cast<int>(pt(120)), static_cast<int>(pt(130)));
        if (!save) return false;
        pointer.start({"mousemove", std::to_string(save->cx()), std::to_string(save->cy()), "click", "1"});
        go(Step::Click);
        return true;
      }
      case Step::Click:
        if (pointer.busy() || (committed.empty() && !late)) return true;
        pointer.finished();
        go(Step::Saved);
        return true;
      case Step::Saved:
        if (app.settings.work.message != "Settings saved" && !late) return true;
        EXPECT_EQ(app.settings.work.message, "Settings saved");
        EXPECT_TRUE(app.shell.status && app.shell.status->text == "Settings saved");
        EXPECT_EQ(app.settings.edit.chunks, "32");  // the page shows what was stored
        app.shell.status.reset();
        next_failure = "disk I/O error";
        commit_settings(app);
        go(Step::Fail);
        return true;
      case Step::Fail:
        if (app.settings.work.message != "disk I/O error" && !late) return true;
        EXPECT_EQ(app.settings.work.message, "disk I/O error");
        EXPECT_TRUE(app.settings.work.message_failed);
        EXPECT_FALSE(app.shell.status.has_value());
        EXPECT_EQ(app.settings.work.adapters.size(), 1u);
        go(Step::Done);
        return false;
      case Step::Done: return false;
    }
    return false;
  };
  MainWindowOptions options;
  options.settings = in_force;
  auto end = wendrill_test::run_window(options, hooks, std::chrono::seconds(120));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  ASSERT_TRUE(page_shot && bottom_shot);
  wendrill_test::save_screenshot(*page_shot, "settings-page.png");
  wendrill_test::save_screenshot(*bottom_shot, "settings-page-bottom.png");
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

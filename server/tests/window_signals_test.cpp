/*
 * Checks the flags by which other threads and the tray ask the main window to come forward or to
 * quit. A show request is taken once by the frame that reads it, while a quit stays set and raises
 * a show request too. Both also call the repaint handle if one is registered. Most tests build
 * their own signals object, and one uses the process-wide object behind the free functions. The
 * last test feeds tray events in and reads the same two flags back.
 */
#include "app/window_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tray/tray_events.h"
#include "support/eventually.h"

namespace {

using wendrill::MainWindowSignals;

// Shared by the tests here and never reset, so each takes the value first and checks the
// difference.
std::atomic<int> g_repaints{0};
void count_repaint() { g_repaints.fetch_add(1); }

TEST(WindowSignals, RequestsBeforeTheWindowExistWaitForItsFirstFrame) {
  MainWindowSignals signals;
  EXPECT_EQ(signals.main_window(), nullptr);
  signals.show();  // no window, no repaint handle: only the flag
  EXPECT_FALSE(signals.quit_requested());
  EXPECT_TRUE(signals.take_show_request());
  EXPECT_FALSE(signals.take_show_request());

  signals.quit();
  EXPECT_TRUE(signals.quit_requested());
  EXPECT_TRUE(signals.take_show_request());  // a quit also brings the window forward
  EXPECT_TRUE(signals.quit_requested());     // and is never cleared
}

TEST(WindowSignals, WindowHandleAndRepaintAreRegistered) {
  MainWindowSignals signals;
  // Only the address matters here: the test compares the handle and never uses what it points to.
  int window = 0;
  signals.set_main_window(&window);
  EXPECT_EQ(signals.main_window(), &window);
  signals.set_main_window(nullptr);
  EXPECT_EQ(signals.main_window(), nullptr);

  // A refused null does not use up the single registration: the next call still succeeds.
  EXPECT_FALSE(signals.set_repaint(nullptr));
  ASSERT_TRUE(signals.set_repaint(&count_repaint));
  EXPECT_FALSE(signals.set_repaint(&count_repaint)) << "the repaint handle is set once";
  const int before = g_repaints.load();
  signals.show();
  signals.quit();
  EXPECT_EQ(g_repaints.load(), before + 2);
}

// Many threads ask while the window's frame consumes: no request is lost, every call wakes
// the window once, and a consumed show caused by a quit always sees the quit.
TEST(WindowSignals, RequestsFromManyThreadsReachTheFrame) {
  MainWindowSignals signals;
  ASSERT_TRUE(signals.set_repaint(&count_repaint));
  const int before = g_repaints.load();
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;

  std::atomic<bool> producers_done{false};
  std::atomic<int> consumed{0};
  std::thread frame([&] {
    (void)wendrill_test::eventually(
        [&] {
          // Read before the take, not after. Once this is true every show() has returned, so the
          // take below picks up whatever is left. The other way round, a request landing between
          // the two steps would stay behind when the loop ends.
          const bool done = producers_done.load();
          if (signals.take_show_request()) consumed.fetch_add(1);
          return done;
        },
        std::chrono::seconds(20));
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&signals] {
      for (int i = 0; i < kCalls; ++i) signals.show();
    });
  }
  for (auto& p : producers) p.join();
  producers_done.store(true);
  frame.join();

  // Requests made between two takes merge into one flag, so 16000 calls may be consumed far fewer
  // times; only one is certain.
  EXPECT_GE(consumed.load(), 1);
  EXPECT_FALSE(signals.take_show_request()) << "the frame's last look saw every request";
  EXPECT_FALSE(signals.quit_requested());
  // Wakes do not merge as the flag does: 8 threads times 2000 calls must add exactly 16000.
  EXPECT_EQ(g_repaints.load(), before + kThreads * kCalls);

  // Quit from another thread: whichever frame takes its show request sees the quit.
  std::atomic<bool> saw_show{false};
  std::atomic<bool> quit_with_show{false};
  std::thread watcher([&] {
    (void)wendrill_test::eventually(
        [&] {
          // The show request is taken first and the quit read after it. This holds only if quit()
          // sets its own flag before the show request; otherwise a frame could take the show and
          // miss the quit.
          if (!signals.take_show_request()) return false;
          saw_show = true;
          quit_with_show = signals.quit_requested();
          return true;
        },
        std::chrono::seconds(10));
  });
  std::thread quitter([&] { signals.quit(); });
  quitter.join();
  watcher.join();
  EXPECT_TRUE(saw_show.load());
  EXPECT_TRUE(quit_with_show.load());
}

TEST(WindowSignals, ProcessWideValues) {
  MainWindowSignals& signals = wendrill::main_window_signals();
  EXPECT_EQ(&signals, &wendrill::main_window_signals());
  // Drops any request left in the process-wide object, so the next check sees only the one made
  // here.
  signals.take_show_request();
  wendrill::show_main_window();
  EXPECT_TRUE(signals.take_show_request());
  wendrill::show_main_window();  // a second request after the first was taken
  EXPECT_TRUE(signals.take_show_request());

  signals.set_tray_icon(wendrill::TrayIconState::shown);
  EXPECT_TRUE(wendrill::tray_icon_shown());
  signals.set_tray_icon(wendrill::TrayIconState::absent);
  EXPECT_FALSE(wendrill::tray_icon_shown());

  // Comes last because the quit cannot be cleared: from here on the process-wide object reports
  // it.
  wendrill::request_quit();
  EXPECT_TRUE(signals.quit_requested());
  EXPECT_TRUE(signals.take_show_request());
}

TEST(TrayEvents, WhatEachEventDoes) {
  using wendrill::MouseButton;
  using wendrill::TrayIconEvent;
  using wendrill::TrayMenuEvent;
  using Kind = TrayIconEvent::Kind;
  struct Case {
    const char* name;
    wendrill::TrayEvent event;
    bool shows;
    bool quits;
  };
  const Case cases[] = {
      {"left click released", TrayIconEvent{Kind::click, MouseButton::left, true, 5, 5}, true, false},
      {"left button pressed", TrayIconEvent{Kind::click, MouseButton::left, false, 5, 5}, false, false},
      {"left double click", TrayIconEvent{Kind::double_click, MouseButton::left, false, 0, 0}, true, false},
      {"right click", TrayIconEvent{Kind::click, MouseButton::right, true, 0, 0}, false, false},
      {"right double click", TrayIconEvent{Kind::double_click, MouseButton::right, true, 0, 0}, false, false},
      {"middle click", TrayIconEvent{Kind::click, MouseButton::middle, true, 0, 0}, false, false},
      {"Open Wendrill", TrayMenuEvent{wendrill::kTrayOpenItem}, true, false},
      {"Close Wendrill", TrayMenuEvent{wendrill::kTrayCloseItem}, true, true},
      {"separator", TrayMenuEvent{2}, false, false},
      {"unknown id", TrayMenuEvent{99}, false, false},
  };
  for (const Case& c : cases) {
    // New for each case: the quit from "Close Wendrill" would otherwise show up in the rows after
    // it.
    MainWindowSignals signals;
    wendrill::on_tray_event(c.event, signals);
    EXPECT_EQ(signals.take_show_request(), c.shows) << c.name;
    EXPECT_EQ(signals.quit_requested(), c.quits) << c.name;
  }
  EXPECT_EQ(wendrill::kTrayMenu[0].label, "Open Wendrill");
  EXPECT_TRUE(wendrill::kTrayMenu[1].separator);
  EXPECT_EQ(wendrill::kTrayMenu[2].label, "Close Wendrill");
  EXPECT_EQ(wendrill::kTrayToolTip, "Wendrill \xE2\x80\x94 Download Manager");
}

}  // namespace

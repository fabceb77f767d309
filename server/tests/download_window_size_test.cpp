// The download window at its smallest size, in a real window under Xvfb: a tall job (four
// bonded links, an error, a note) is more than the window holds, so it shows a scroll bar,
// and the wheel brings its last row, the close row, wholly into sight.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>

#include "dialog/download_window.h"
#include "support/window_test.h"
#include "widgets/theme.h"
#include "window/window_session.h"

namespace wendrill {
namespace {

using Clock = std::chrono::steady_clock;
using wendrill_test::Pixels;
using wendrill_test::Pointer;

using DownloadWindowSize = wendrill_test::WindowTest;

// The numbers agree with one another: the four links' 25 MiB add up to the 100 MiB downloaded, and
// their 256 KiB to the 1 MiB speed. The 300 MiB still to come, at that speed, give the 300 seconds
// of eta_secs.
wendrill_core::DownloadJob tall_job(const wendrill_core::Uuid& id) {
  wendrill_core::DownloadJob j;
  j.id = id;
  j.url = "http://127.0.0.1/a-rather-long-path/to/the/file/of/this/download.iso";
  j.filename = "download.iso";
  j.save_path = "/tmp/dl/download.iso";
  j.status = wendrill_core::JobStatus::Downloading;
  j.total_bytes = 400 << 20;
  j.downloaded_bytes = 100 << 20;
  // The chunk's end is inclusive, hence the minus one: 400 MiB run from byte 0 to 419430399.
  j.chunks = {{0, (400 << 20) - 1, 100 << 20}};
  j.chunk_count = 1;
  j.speed_bps = 1 << 20;
  j.eta_secs = 300;
  j.error = "one link stopped answering";
  j.note = "Saved to Programs";
  for (int i = 0; i < 4; ++i) {
    j.links.push_back(
        {"eth" + std::to_string(i), "10.0.0." + std::to_string(i + 2), 25u << 20, 256u << 10, 2, true, std::nullopt});
  }
  return j;
}

TEST_F(DownloadWindowSize, AtItsMinimumSizeTheCloseRowCanBeScrolledTo) {
  // Each size is passed twice below, so the window opens at its minimum.
  const int w = static_cast<int>(ui::pt(480)), h = static_cast<int>(ui::pt(340));
  auto opened = ui::WindowSession::open(ui::WindowConfig{"download", w, h, w, h, false, 64, ""});
  ASSERT_TRUE(opened.ok()) << opened.error();
  ui::WindowSession& session = **opened;
  const auto id = *wendrill_core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  DownloadWindowApp app = new_download_window_app(DialogMode{DownloadDialog{id}}, "http://127.0.0.1:1", ApiClient(), "",
                                                  WindowClock::now());
  // The job is put in by hand, so the panel has a full record to draw without a server answering.
  PolledJob polled;
  polled.job = tall_job(id);

  Pointer pointer;
  enum class Step { Settle, Scroll, Done } step = Step::Settle;
  bool had_scroll_bar = false, row_in_sight = false;
  float content_bottom = 0, visible_bottom = 0;
  Pixels shot;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int frames = 0;
  while (step != Step::Done && Clock::now() < deadline) {
    session.wait(std::chrono::milliseconds(10));
    ASSERT_TRUE(session.begin_frame());
    WindowIntents intents;
    download_window_panel(polled, app, intents);
    session.end_frame([&](int fw, int fh) { shot = Pixels::read(fw, fh); });
    ++frames;
    ImGuiWindow* win = ImGui::FindWindowByName("##download-window");
    ASSERT_NE(win, nullptr);
    // Kept once seen, so a later frame cannot undo it.
    had_scroll_bar = had_scroll_bar || win->ScrollbarY;
    // The last row's bottom, against the bottom of what the window shows.
    content_bottom = win->DC.CursorMaxPos.y;
    // Both values are screen positions. Scrolling down moves the content's bottom up while the
    // clip rectangle stays, so the row is in sight once the first is no greater than the second.
    visible_bottom = win->InnerClipRect.Max.y;
    // ImGui sizes scroll bars from content measured in an earlier frame, so a few frames pass
    // before the wheel turns. Leaving Settle makes the pointer start only once.
    if (step == Step::Settle && frames >= 3) {
      // Button 5 is the wheel turned down: 30 notches, 10 ms apart, with the pointer at the
      // window's centre so that the panel receives them.
      pointer.start(
          {"mousemove", std::to_string(w / 2), std::to_string(h / 2), "click", "--repeat", "30", "--delay", "10", "5"});
      step = Step::Scroll;
    } else if (step == Step::Scroll && pointer.finished()) {
      // Checked again each frame until the deadline, as the last wheel events may be drawn some
      // frames after the pointer command ends.
      row_in_sight = content_bottom <= visible_bottom;
      if (row_in_sight) step = Step::Done;
    }
  }
  // Saved before the checks below, so a failure there still leaves a picture of the last frame.
  wendrill_test::save_screenshot(shot, "download-window-minimum.png");
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  EXPECT_TRUE(had_scroll_bar) << "the window's content is taller than the window: it needs a scroll bar";
  EXPECT_TRUE(row_in_sight) << "the close row ends at " << content_bottom << ", the window shows up to "
                            << visible_bottom;
}

}  // namespace
}  // namespace wendrill

// The main window in a real window under Xvfb, drawn in parts: after every
// change the picture built from the renewed parts is the picture drawn whole.
#include <gtest/gtest.h>
#include <imgui.h>

#include "support/eventually.h"
#include "support/main_window_headless.h"
#include "support/recording_hooks.h"
#include "support/window_test.h"
#include "ui/main_window.h"
#include "window/window_session.h"

namespace {

using namespace wendrill::ui;
using wendrill_test::differing;
using wendrill_test::Pixels;

using FramePartsWindow = wendrill_test::WindowTest;

Job parts_job(int n, JobStatus status, std::uint64_t done) {
  Job j = wendrill_test::numbered_job(n, status, done, 40 << 20);
  j.chunks = {Chunk{0, 0, (20 << 20) - 1, done / 2}, Chunk{1, 20 << 20, (40 << 20) - 1, done / 2}};
  return j;
}

TEST_F(FramePartsWindow, PartsDrawnAddUpToTheWholePicture) {
  auto opened = WindowSession::open(WindowConfig{"parts", 1280, 800, 0, 0, false, 64, ""});
  ASSERT_TRUE(opened.ok()) << opened.error();
  WindowSession& session = **opened;
  ASSERT_TRUE(session.draws_parts()) << "Mesa under Xvfb copies parts of the back buffer";

  wendrill_test::RecordingHooks engine;
  MainApp app;
  app.hooks = engine.hooks();
  app.new_download.texts.chunks = "8";
  engine.jobs = {parts_job(1, JobStatus::Downloading, 1 << 20), parts_job(2, JobStatus::Completed, 40 << 20),
                 parts_job(3, JobStatus::Paused, 7 << 20)};

  // Lays the window out until three frames in a row draw nothing new (ImGui
  // sizes a new box in frames that show nothing), within a deadline; the back buffer then.
  const auto settle = [&](std::optional<Pixels>& shot) {
    int quiet = 0;
    return wendrill_test::eventually(
        [&] {
          refresh_jobs(app);
          session.wait(std::chrono::milliseconds(0));
          if (!session.begin_frame()) return false;
          layout_main_window(app);
          const bool drew = session.end_frame([&](int w, int h) { shot = Pixels::read(w, h); });
          quiet = drew ? 0 : quiet + 1;
          return quiet == 3;
        },
        std::chrono::seconds(15));
  };

  // Each step changes what the window shows, as a running download, a
  // finishing one, a status text and the pointer do.
  const std::vector<std::function<void()>> steps = {
      [&] {},
      [&] {
        engine.jobs[0].downloaded_bytes = 9 << 20;
        engine.jobs[0].speed_bps = 350 << 10;
        engine.jobs[0].chunks[1].written = 6 << 20;
      },
      [&] { engine.jobs[0].eta_secs = 42; },
      [&] { engine.jobs[2].status = JobStatus::Downloading; },
      [&] { set_status_message(app, "Download started: file3.bin"); },
      [&] { ImGui::GetIO().MousePos = ImVec2(640, 30); },
      [&] {
        app.shell.status.reset();
        engine.jobs[0].status = JobStatus::Completed;
        engine.jobs[0].downloaded_bytes = 40 << 20;
      },
  };
  int partial = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    std::optional<Pixels> parts, whole;
    ASSERT_TRUE(settle(parts)) << "step " << i;
    ASSERT_TRUE(parts);
    const std::vector<PixelRect> renewed = session.last_parts();
    if (!(renewed.size() == 1 && renewed[0] == PixelRect{0, 0, 1280, 800})) ++partial;
    session.redraw_all();
    refresh_jobs(app);
    ASSERT_TRUE(session.begin_frame());
    layout_main_window(app);
    ASSERT_TRUE(session.end_frame([&](int w, int h) { whole = Pixels::read(w, h); }));
    ASSERT_EQ(session.last_parts(), (std::vector<PixelRect>{{0, 0, 1280, 800}}));
    wendrill_test::save_screenshot(*parts, "parts-" + std::to_string(i) + ".png");
    EXPECT_EQ(differing(*parts, *whole), "") << "step " << i;
    if (i == 4) {
      EXPECT_GT(parts->count(palette::kAccentDark, 1000, 700, 1280, 800), 2000) << "the status text";
    }
  }
  EXPECT_GE(partial, 4);  // most steps renewed parts only
}

// The panels and cards drawn by the plain program give the very pixels ImGui's
// program gives, in a window drawn whole and in one drawn in parts.
TEST_F(FramePartsWindow, PlainFillsPaintWhatImGuisProgramPaints) {
  auto opened = WindowSession::open(WindowConfig{"fills", 1280, 800, 0, 0, false, 64, ""});
  ASSERT_TRUE(opened.ok()) << opened.error();
  WindowSession& session = **opened;
  wendrill_test::RecordingHooks engine;
  MainApp app;
  app.hooks = engine.hooks();
  app.new_download.texts.chunks = "8";
  engine.jobs = {parts_job(1, JobStatus::Downloading, 1 << 20), parts_job(2, JobStatus::Completed, 40 << 20)};
  // Whole frames until two in a row show the same picture (ImGui sizes a new box
  // in a frame or two); a deadline, not a count.
  const auto whole_picture = [&](bool plain) {
    session.set_plain_fills(plain);
    std::optional<Pixels> last, shot;
    wendrill_test::eventually([&] {
      refresh_jobs(app);
      session.wait(std::chrono::milliseconds(0));
      session.redraw_all();
      if (!session.begin_frame()) return false;
      layout_main_window(app);
      session.end_frame([&](int w, int h) { shot = Pixels::read(w, h); });
      const bool same = last && shot && *last == *shot;
      last = shot;
      return same;
    });
    return last;
  };
  const std::optional<Pixels> plain = whole_picture(true);
  const std::optional<Pixels> imgui = whole_picture(false);
  ASSERT_TRUE(plain && imgui);
  EXPECT_EQ(differing(*plain, *imgui), "");
  EXPECT_GT(plain->count(palette::kSidePanel, 0, 0, 200, 800), 100000) << "the side panel is drawn";

  // A download moving on, drawn in parts over the picture drawn with the plain fills, then
  // whole by ImGui's program.
  engine.jobs[0].downloaded_bytes = 9 << 20;
  engine.jobs[0].speed_bps = 350 << 10;
  session.set_plain_fills(true);
  std::optional<Pixels> parts;
  ASSERT_TRUE(wendrill_test::eventually([&] {
    refresh_jobs(app);
    session.wait(std::chrono::milliseconds(0));
    if (!session.begin_frame()) return false;
    layout_main_window(app);
    return session.end_frame([&](int w, int h) { parts = Pixels::read(w, h); }) &&
           session.last_parts() != std::vector<PixelRect>{{0, 0, 1280, 800}};
  }));
  const std::optional<Pixels> whole = whole_picture(false);
  ASSERT_TRUE(parts && whole);
  EXPECT_EQ(differing(*parts, *whole), "");
}

}  // namespace

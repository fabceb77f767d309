// The real window under Xvfb and a window manager, maximized, restored and
// resized while it runs: after each size change what is on screen is what a
// whole frame of the same state draws, partial redraws resume after it, and
// the process lives on.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/x_errors.h"
#include "support/eventually.h"
#include "support/main_window_headless.h"
#include "support/recording_hooks.h"
#include "support/window_manager.h"
#include "support/window_test.h"
#include "ui/main_window.h"
#include "window/window_session.h"

// Last: Xlib's macros (None, Success...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace {

using namespace wendrill::ui;
using wendrill_test::differing;
using wendrill_test::Pixels;

using WindowResizeWindow = wendrill_test::WindowTest;

// What the X server shows in the window, as the user sees it.
Pixels on_screen(GLFWwindow* window, int w, int h) {
  Pixels p{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
  XImage* image = XGetImage(glfwGetX11Display(), glfwGetX11Window(window), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (image == nullptr) return Pixels{};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long v = XGetPixel(image, x, y);
      unsigned char* q = &p.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      q[0] = static_cast<unsigned char>((v & image->red_mask) >> 16);
      q[1] = static_cast<unsigned char>((v & image->green_mask) >> 8);
      q[2] = static_cast<unsigned char>(v & image->blue_mask);
    }
  }
  XDestroyImage(image);
  return p;
}

Job running_job() { return wendrill_test::numbered_job(1, JobStatus::Downloading, 3 << 20, 40 << 20); }

TEST_F(WindowResizeWindow, EverySizeChangeEndsInTheWholePicture) {
  wendrill_test::WindowManager manager(xvfb_.display());
  ASSERT_TRUE(manager.ok()) << manager.error();
  auto opened = WindowSession::open(WindowConfig{"resize", 1280, 800, 0, 0, false, 64, ""});
  ASSERT_TRUE(opened.ok()) << opened.error();
  WindowSession& session = **opened;
  ASSERT_TRUE(session.draws_parts());
  GLFWwindow* window = session.window();

  wendrill_test::RecordingHooks engine;
  MainApp app;
  app.hooks = engine.hooks();
  engine.jobs = {running_job()};

  int fb_w = 0, fb_h = 0;
  int quiet = 0;
  const auto frame = [&] {
    refresh_jobs(app);
    session.wait(std::chrono::milliseconds(0));
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    if (!session.begin_frame()) return;
    layout_main_window(app);
    // A changed frame the pacer held back is not quiet: the screen lacks it until it goes out.
    quiet = session.end_frame() || session.frame_held() ? 0 : quiet + 1;
  };
  // Frames until the window has the size asked for and three in a row have nothing new to draw.
  const auto settle_at = [&](const std::function<bool(int, int)>& size_ok) {
    quiet = 0;
    return wendrill_test::eventually([&] {
      frame();
      return size_ok(fb_w, fb_h) && quiet >= 3;
    });
  };
  // The screen against a whole frame drawn now, read from the back buffer.
  const auto whole_frame = [&] {
    std::optional<Pixels> whole;
    session.redraw_all();
    refresh_jobs(app);
    if (session.begin_frame()) {
      layout_main_window(app);
      session.end_frame([&](int w, int h) { whole = Pixels::read(w, h); });
    }
    return whole;
  };
  ASSERT_TRUE(settle_at([](int w, int h) { return w == 1280 && h == 800; }));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool(int, int)> size_ok;
  };
  const std::vector<Case> cases = {
      {"maximize", [&] { glfwMaximizeWindow(window); }, [](int w, int h) { return w > 1600 && h > 1000; }},
      {"restore", [&] { glfwRestoreWindow(window); }, [](int w, int h) { return w == 1280 && h == 800; }},
      {"shrink", [&] { glfwSetWindowSize(window, 1000, 640); }, [](int w, int h) { return w == 1000 && h == 640; }},
      {"enlarge from outside",
       [&] {
         ASSERT_TRUE(wendrill_test::xdotool({"windowsize", std::to_string(glfwGetX11Window(window)), "1500", "1000"}));
       },
       [](int w, int h) { return w == 1500 && h == 1000; }},
      // The manager moves and sizes the window in one step, as when it is tiled to a half.
      {"tile to the left half",
       [&] {
         XMoveResizeWindow(glfwGetX11Display(), glfwGetX11Window(window), 0, 0, 960, 1000);
         XFlush(glfwGetX11Display());
       },
       [](int w, int h) { return w == 960 && h == 1000; }},
      {"maximize again", [&] { glfwMaximizeWindow(window); }, [](int w, int h) { return w > 1600 && h > 1000; }},
  };
  const std::uint64_t errors_before = wendrill::x_error_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // A window manager may still move, expose or resize the window after it has the size
    // asked for: a comparison it came into is made again.
    std::string screen_vs_whole = "not compared", parts_vs_whole = "not compared";
    bool in_parts = false;
    const bool compared = wendrill_test::eventually(
        [&] {
          if (!settle_at(c.size_ok)) return false;
          const std::uint64_t asks = session.whole_picture_asks();
          const Pixels screen = on_screen(window, fb_w, fb_h);
          wendrill_test::save_screenshot(screen, std::string("resize-") + c.name + ".png");
          const std::optional<Pixels> whole = whole_frame();
          if (!whole) return false;
          screen_vs_whole = differing(screen, *whole);
          // A small change afterwards goes out in parts and still adds up to the whole picture.
          engine.jobs[0].downloaded_bytes += 1 << 20;  // the running download's row moves
          if (!settle_at(c.size_ok)) return false;
          const std::vector<PixelRect> parts = session.last_parts();
          in_parts = !(parts.size() == 1 && parts[0] == (PixelRect{0, 0, fb_w, fb_h}));
          const Pixels after_parts = on_screen(window, fb_w, fb_h);
          const std::optional<Pixels> whole_again = whole_frame();
          if (!whole_again) return false;
          parts_vs_whole = differing(after_parts, *whole_again);
          XSync(glfwGetX11Display(), False);  // what the server sent meanwhile reaches the window
          frame();
          return session.whole_picture_asks() == asks;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(compared) << "the window manager went on changing the window; " << fb_w << "x" << fb_h;
    EXPECT_EQ(screen_vs_whole, "");
    EXPECT_TRUE(in_parts) << "drawn in parts again";
    EXPECT_EQ(parts_vs_whole, "");
  }
  EXPECT_TRUE(session.draws_parts());
  EXPECT_EQ(wendrill::x_error_count(), errors_before) << "no request of the window was refused";
}

}  // namespace

#pragma once
// For tests of the real window under a private Xvfb: the fixture that starts the X server,
// reading the back buffer, finding a filled button on it, screenshots on request
// (WENDRILL_SCREENSHOT_DIR) and pointer input through xdotool.
//
// Tests wait on what the window shows or holds, with a deadline, never on frame counts
// or sleeps: Settle tells when the picture has stopped changing, Pointer runs xdotool off
// the window's thread and says when it is done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"
#include "ui/main_window.h"
#include "widgets/theme.h"

namespace wendrill_test {

// The back buffer of the current GL context, rows top to bottom.
struct Pixels {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;

  static Pixels read(int w, int h);
  wendrill::ui::Rgba at(int x, int y) const {
    const unsigned char* q = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    return wendrill::ui::Rgba{q[0], q[1], q[2]};
  }
  // Pixels of exactly this colour inside [x0, x1) x [y0, y1).
  int count(wendrill::ui::Rgba c, int x0, int y0, int x1, int y1) const;
  // Orange-ish pixels, as anti-aliased accent text paints them.
  int count_orange(int x0, int y0, int x1, int y1) const;

  struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
  };
  // The rows below `top` holding a run of at least `run` pixels of the colour: the first
  // such band, as a box (a filled button).
  std::optional<Box> band(wendrill::ui::Rgba c, int run, int top = 0) const;
  bool operator==(const Pixels&) const = default;
};

// Where two pictures differ, as "x0,y0 - x1,y1 (n pixels)"; empty when they are the same.
std::string differing(const Pixels& a, const Pixels& b);

// Writes the picture as the PNG file `name` into WENDRILL_SCREENSHOT_DIR when that is set.
void save_screenshot(const Pixels& p, const std::string& name);
inline void maybe_save(const Pixels& p, const std::string& name) { save_screenshot(p, name); }
// The same for the current back buffer, read only when screenshots are asked for.
void save_back_buffer(int w, int h, const std::string& name);

// Runs xdotool against DISPLAY; true when it exits with 0 within 10 s.
bool xdotool(const std::vector<std::string>& args);

// One xdotool run on a thread of its own, so the window keeps drawing meanwhile. Call from
// the window's thread only.
class Pointer {
 public:
  ~Pointer();
  void start(std::vector<std::string> args);
  // True once, when the run started last has ended (the thread is joined then).
  bool finished();
  bool busy() const { return thread_.joinable() && !done_; }
  // Waits for the run started last to end.
  void wait();
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false}, ok_{true};
};

// A click on drawn text: the button goes down, stays down until the window's
// input shows it held, then comes up. step() runs once per rendered frame (on the
// window's thread) and says true once the button is up again.
class TextClick {
 public:
  TextClick(Pointer& pointer, std::string text) : pointer_(pointer), text_(std::move(text)) {}
  bool step();

 private:
  enum class Phase { Find, Down, Up };
  Pointer& pointer_;
  std::string text_;
  Phase phase_ = Phase::Find;
};

// Feeds on one back buffer per frame and tells when two frames in a row are the same (from
// the third on): the window has finished laying out. After `limit` the last picture counts as settled.
class Settle {
 public:
  explicit Settle(std::chrono::milliseconds limit = std::chrono::seconds(15)) : limit_(limit) {}
  // Reads the back buffer; true when the picture has settled (then shot() holds it).
  bool frame(int w, int h);
  void restart() {
    last_.reset();
    started_.reset();
  }
  const Pixels& shot() const { return *last_; }

 private:
  std::chrono::milliseconds limit_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<Pixels> last_;
  int frames_ = 0;
};

using WindowRun = wendrill_core::Result<wendrill::ui::WindowEnd, std::string>;

// The real main window with the test's hooks, told to quit once `limit` has passed so a
// test that never gets what it waits for still ends.
WindowRun run_window(const wendrill::ui::MainWindowOptions& options, wendrill::ui::MainWindowHooks hooks,
                     std::chrono::seconds limit = std::chrono::seconds(60));

// What the window showed once it had settled, and how it ended.
struct PageShot {
  WindowRun end;
  std::optional<Pixels> shot;
};
struct ShootPage {
  std::function<void(wendrill::ui::MainApp&)> open;        // on the first frame: the page, the state to show
  std::function<void(wendrill::ui::MainApp&)> each_frame;  // before every later frame; may be empty
  std::string name;                                        // the screenshot's file name
  wendrill::ui::MainWindowOptions options = {};
  wendrill::ui::MainWindowHooks hooks = {};
  std::chrono::milliseconds settle_limit = std::chrono::seconds(15);
};
// Opens the window, runs `open`, waits for the picture to settle, takes it (saved as `name`
// when screenshots are asked for) and closes the window.
PageShot shoot_page(ShootPage page);

// A private X server for the test, DISPLAY pointing at it, and Mesa's driver kept loaded
// after the window closes, so the leak checker can name (and suppress) what the driver
// keeps for the life of the process.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Xvfb xvfb_;
};

}  // namespace wendrill_test

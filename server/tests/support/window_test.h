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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"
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

// Writes the picture as the PNG file `name` into WENDRILL_SCREENSHOT_DIR when that is set.
void save_screenshot(const Pixels& p, const std::string& name);
inline void maybe_save(const Pixels& p, const std::string& name) { save_screenshot(p, name); }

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
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false}, ok_{true};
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

// A private X server for the test, DISPLAY pointing at it, and Mesa's driver kept loaded
// after the window closes, so the leak checker can name (and suppress) what the driver
// keeps for the life of the process.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Xvfb xvfb_;
};

}  // namespace wendrill_test

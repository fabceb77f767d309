/*
 * Drives a real window on an X server and judges it by its pixels. Pixels copies the back buffer
 * and answers questions about colours, Settle decides when the picture has stopped changing, and
 * Pointer and TextClick send mouse input through xdotool from a separate thread so that frames
 * keep running. shoot_page() ties rendering to Settle through the after_render hook, and
 * run_window() puts a deadline on the run. Reading pixels needs a current GL context and a frame
 * that is drawn but not yet swapped.
 */
#include "support/window_test.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <dlfcn.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "support/headless_ui.h"
#include "support/process_run.h"

namespace wendrill_test {

using wendrill::ui::Rgba;

Pixels Pixels::read(int w, int h) {
  Pixels p{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
  std::vector<unsigned char> flipped(p.rgb.size());
  // Rows are packed without padding. At the default alignment of 4, a 5-pixel row of 15 bytes
  // would take 16 and overrun the buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, flipped.data());
  // OpenGL returns the bottom row first. With h = 600, row 0 of the result comes from row 599.
  for (int y = 0; y < h; ++y) {
    std::copy_n(&flipped[static_cast<std::size_t>(h - 1 - y) * w * 3], w * 3,
                &p.rgb[static_cast<std::size_t>(y) * w * 3]);
  }
  return p;
}

// The rectangle is clipped to the picture and excludes x1 and y1. Only the red, green and blue of
// `c` are taken, so its alpha has no effect.
int Pixels::count(Rgba c, int x0, int y0, int x1, int y1) const {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(w, x1); ++x) n += at(x, y) == Rgba{c.r, c.g, c.b};
  }
  return n;
}

int Pixels::count_orange(int x0, int y0, int x1, int y1) const {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
      const Rgba c = at(x, y);
      // Red must lead green by more than 40, and green must lead blue by more than 30. (230, 120,
      // 40) counts; yellow (200, 180, 40) fails the first test and red (200, 40, 40) the second.
      n += c.r > 120 && c.g > c.b + 30 && c.r > c.g + 40;
    }
  }
  return n;
}

// Finds the first block of adjacent rows, from `top` down, that each hold at least `run` pixels of
// `c` in a line. The box spans the longest run of each row, with x1 and y1 exclusive: a run over x
// 10 to 19 has best = 10 and best_end = 19, giving x0 = 10 and x1 = 20.
std::optional<Pixels::Box> Pixels::band(Rgba c, int run, int top) const {
  std::optional<Box> box;
  for (int y = std::max(0, top); y < h; ++y) {
    int best = 0, len = 0, best_end = 0;
    for (int x = 0; x < w; ++x) {
      len = at(x, y) == Rgba{c.r, c.g, c.b} ? len + 1 : 0;
      if (len > best) {
        best = len;
        best_end = x;
      }
    }
    if (best >= run) {
      if (!box) box = Box{best_end - best + 1, y, best_end + 1, y + 1};
      box->y1 = y + 1;
      box->x0 = std::min(box->x0, best_end - best + 1);
      box->x1 = std::max(box->x1, best_end + 1);
    } else if (box) {
      break;
    }
  }
  return box;
}

// Empty when the pictures match. The corners are inclusive, so one changed pixel at 3,4 reads "3,4
// - 3,4 (1 pixels)".
std::string differing(const Pixels& a, const Pixels& b) {
  if (a.w != b.w || a.h != b.h) return "sizes differ";
  int n = 0, x0 = a.w, y0 = a.h, x1 = -1, y1 = -1;
  for (int y = 0; y < a.h; ++y) {
    for (int x = 0; x < a.w; ++x) {
      if (a.at(x, y) == b.at(x, y)) continue;
      ++n;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  if (n == 0) return "";
  return std::to_string(x0) + "," + std::to_string(y0) + " - " + std::to_string(x1) + "," + std::to_string(y1) + " (" +
         std::to_string(n) + " pixels)";
}

void save_screenshot(const Pixels& p, const std::string& name) {
  const char* dir = std::getenv("WENDRILL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + name;
  stbi_write_png(path.c_str(), p.w, p.h, 3, p.rgb.data(), p.w * 3);
}

void save_back_buffer(int w, int h, const std::string& name) {
  // Checked here as well, so the pixels are not read back when no screenshot is wanted.
  const char* dir = std::getenv("WENDRILL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  save_screenshot(Pixels::read(w, h), name);
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  return run_process(all, std::chrono::seconds(10)).exit_code == 0;
}

Pointer::~Pointer() {
  // Destroying a std::thread that is still joinable would end the program.
  if (thread_.joinable()) thread_.join();
}

void Pointer::start(std::vector<std::string> args) {
  if (thread_.joinable()) thread_.join();
  // Cleared before the thread exists; later, it could wipe out the thread's own true.
  done_ = false;
  thread_ = std::thread([this, args = std::move(args)] {
    if (!xdotool(args)) ok_ = false;
    done_ = true;
  });
}

void Pointer::wait() {
  if (thread_.joinable()) thread_.join();
}

// True once for each start(): the join leaves nothing joinable, so the next call gives false.
bool Pointer::finished() {
  if (!thread_.joinable() || !done_) return false;
  thread_.join();
  return true;
}

// Meant to be called once a frame, and true on the frame that sees the button released. Each phase
// waits until ImGui has seen the previous action, so the press and the release fall in different
// frames.
bool TextClick::step() {
  if (pointer_.busy()) return false;
  const ImGuiIO& io = ImGui::GetIO();
  switch (phase_) {
    case Phase::Find: {
      const auto box = find_drawn_text(ImGui::GetDrawData(), text_);
      if (!box) return false;
      int wx = 0, wy = 0;
      glfwGetWindowPos(glfwGetCurrentContext(), &wx, &wy);
      const ImVec2 c = box->GetCenter();
      // xdotool takes screen positions: a window at 100,50 with the text centred at 40,20 is
      // pressed at 140,70.
      pointer_.start({"mousemove", std::to_string(wx + static_cast<int>(c.x)),
                      std::to_string(wy + static_cast<int>(c.y)), "mousedown", "1"});
      phase_ = Phase::Down;
      return false;
    }
    case Phase::Down:
      if (!io.MouseDown[0]) return false;
      pointer_.start({"mouseup", "1"});
      phase_ = Phase::Up;
      return false;
    case Phase::Up:
      if (io.MouseDown[0]) return false;
      phase_ = Phase::Find;
      return true;
  }
  return false;
}

bool Settle::frame(int w, int h) {
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = now;
    frames_ = 0;
  }
  Pixels p = Pixels::read(w, h);
  // The count must stay first so that it rises on each call. Two equal pictures in a row are
  // enough only from the third frame on.
  const bool same = ++frames_ >= 3 && last_ && *last_ == p;
  last_ = std::move(p);
  // Past the limit a picture that still changes is accepted too. Time runs from the first frame,
  // not from construction.
  return same || now - *started_ > limit_;
}

WindowRun run_window(const wendrill::ui::MainWindowOptions& options, wendrill::ui::MainWindowHooks hooks,
                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Replaces any quit_requested the caller had set.
  hooks.windows.quit_requested = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  return wendrill::ui::run_main_window(options, std::move(hooks));
}

PageShot shoot_page(ShootPage page) {
  std::optional<Pixels> shot;
  bool opened = false;
  Settle settle(page.settle_limit);
  page.hooks.windows.after_render = [&](int w, int h, wendrill::ui::MainApp& app) {
    // The first frame only opens the page, so Settle never sees the picture from before it.
    if (!std::exchange(opened, true)) {
      page.open(app);
      return true;
    }
    if (page.each_frame) page.each_frame(app);
    if (!settle.frame(w, h)) return true;
    shot = settle.shot();
    return false;
  };
  // Only the hooks are moved out; the lambda still uses the rest of `page` by reference while the
  // window runs.
  WindowRun end = run_window(page.options, std::move(page.hooks));
  if (shot) save_screenshot(*shot, page.name);
  return PageShot{std::move(end), std::move(shot)};
}

void WindowTest::SetUp() {
  for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    // RTLD_NODELETE keeps a library mapped until the process ends. The result is ignored, so a
    // machine without one of them carries on.
    dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  }
  ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
  setenv("DISPLAY", xvfb_.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace wendrill_test

#pragma once
// For tests of the real window: reading the back buffer, finding a filled
// button on it, and clicking with xdotool on the test's display.
#include <GLFW/glfw3.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/theme.h"

extern char** environ;

namespace wendrill_test {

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
  wendrill::ui::Rgba at(int x, int y) const {
    const unsigned char* q = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    return wendrill::ui::Rgba{q[0], q[1], q[2]};
  }
  int count(wendrill::ui::Rgba c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) n += at(x, y) == wendrill::ui::Rgba{c.r, c.g, c.b};
    }
    return n;
  }
  struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
  };
  // The rows below `top` holding a run of at least `run` pixels of the colour:
  // the first such band, as a box (a filled button).
  std::optional<Box> band(wendrill::ui::Rgba c, int run, int top = 0) const {
    std::optional<Box> box;
    for (int y = std::max(0, top); y < h; ++y) {
      int best = 0, len = 0, best_end = 0;
      for (int x = 0; x < w; ++x) {
        len = at(x, y) == wendrill::ui::Rgba{c.r, c.g, c.b} ? len + 1 : 0;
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
};

// Set WENDRILL_SCREENSHOT_DIR to keep the screenshots for a look.
inline void maybe_save(const Pixels& p, const char* name) {
  const char* dir = std::getenv("WENDRILL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + name;
  stbi_write_png(path.c_str(), p.w, p.h, 3, p.rgb.data(), p.w * 3);
}

// Runs xdotool against the test's display; true when it exits with 0 within 10 s.
inline bool xdotool(const std::vector<std::string>& args) {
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

}  // namespace wendrill_test

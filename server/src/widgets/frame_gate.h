#pragma once
// Decides whether a laid-out frame needs to reach the screen. Software OpenGL
// spends tens of milliseconds on every picture, while laying a frame out costs
// well under one; so the window lays out on every wake-up (input, a repaint
// request, the housekeeping cadence) and rasterises only when the draw lists
// differ from the picture on screen. Owned by the thread that runs the window.
#include <cstdint>
#include <vector>

struct ImDrawData;

namespace wendrill::ui {

class FrameGate {
 public:
  // True when `data`, drawn into a framebuffer of this size, differs from the
  // picture last let through (or a redraw was forced); the frame is then
  // taken as the one on screen.
  bool should_draw(const ImDrawData& data, int framebuffer_width, int framebuffer_height);
  // The next frame is drawn whatever it holds: the window was exposed, or a
  // texture the draw lists refer to changed.
  void force() { forced_ = true; }

 private:
  std::vector<std::uint8_t> shown_;  // the draw lists on screen, flattened
  std::vector<std::uint8_t> next_;   // reused between frames
  bool forced_ = true;
};

}  // namespace wendrill::ui

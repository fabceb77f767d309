#pragma once
// Decides whether a laid-out frame needs to reach the screen, and where.
// Software OpenGL spends its time on every pixel it fills, while laying a frame
// out costs well under a millisecond; so the window lays out on every wake-up
// (input, a repaint request, the housekeeping cadence) and rasterises only the
// parts of the framebuffer where the draw lists paint something else than the
// picture on screen.
//
// The framebuffer is cut into square tiles. Each triangle of the draw lists is
// folded, in drawing order, into the fingerprint of every tile its bounds
// (within its clip rectangle) touch, together with its texture and clip; a
// tile whose fingerprint differs from the one on screen is damaged. What a
// tile shows depends only on the triangles that reach it and their order, so
// redrawing the damaged tiles, clipped to them, gives the same pixels as
// redrawing everything. Owned by the thread that runs the window.
#include <cstdint>
#include <vector>

struct ImDrawData;

namespace wendrill::ui {

// Framebuffer pixels, top-left origin: [x0, x1) x [y0, y1).
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  long long area() const { return static_cast<long long>(width()) * height(); }
  bool operator==(const PixelRect&) const = default;
};

class FrameGate {
 public:
  static constexpr int kTile = 32;     // pixels on a side
  static constexpr int kMaxRects = 8;  // more than this are drawn as their bounding box

  // Where `data`, drawn into a framebuffer of this size, differs from the
  // picture last taken: the whole framebuffer after force(), on the first frame
  // and when the size changed; empty when nothing differs. Takes nothing.
  const std::vector<PixelRect>& damage(const ImDrawData& data, int framebuffer_width, int framebuffer_height);
  // Whether the frame last passed to damage() is damaged whole because it was
  // forced, the first or of another size (not because all of it changed).
  bool whole() const { return next_whole_; }
  // The frame last passed to damage() is now the one on screen.
  void take();
  // damage() then take() when it is not empty: true when the frame must be drawn.
  bool should_draw(const ImDrawData& data, int framebuffer_width, int framebuffer_height);
  // The next frame is drawn whole whatever it holds: the window was exposed,
  // or a texture the draw lists refer to changed.
  void force() { forced_ = true; }

 private:
  void fingerprint(const ImDrawData& data);
  void collect_rects();

  int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  std::vector<std::uint64_t> shown_;  // per tile, the picture on screen
  std::vector<std::uint64_t> next_;   // per tile, the frame last passed to damage()
  std::vector<PixelRect> damage_;
  bool forced_ = true;
  bool next_whole_ = false;  // the frame last passed to damage() is drawn whole
};

}  // namespace wendrill::ui

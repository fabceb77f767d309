#pragma once
// Draws the large opaque fills of a frame (panels, cards) the cheap way. Every
// triangle ImGui's renderer draws samples the font texture and blends with what
// is under it; for an opaque fill that samples the atlas's white texel, the
// result is the fill's own colour. Software OpenGL pays for both steps on every
// pixel, and those fills cover most of the window. So before the frame is drawn,
// the runs of such triangles are set apart in the draw lists, between callbacks
// that draw them with a program writing the vertex colour with blending off:
// the same triangles, the same pixels, a fraction of the work.
// Main thread, with the window's OpenGL context current.
#include <vector>

struct ImDrawCmd;
struct ImDrawData;
struct ImDrawList;

namespace wendrill::ui {

class PlainFills {
 public:
  // Triangles smaller than this (pixels) stay where they are: each run costs
  // two switches of programs and, in a frame drawn in parts, a draw call per
  // part, which only a large fill pays back (a row's background does not).
  static constexpr float kMinArea = 16384;

  PlainFills() = default;
  PlainFills(const PlainFills&) = delete;
  PlainFills& operator=(const PlainFills&) = delete;

  // Rewrites the command lists of `data` (laid out and rendered, not yet drawn)
  // so its large opaque triangles that sample only the atlas's white texel at
  // (`white_u`, `white_v`) are drawn by the plain program. What is drawn stays
  // the same, in the same order. Returns how many runs were set apart.
  int split(ImDrawData& data, float white_u, float white_v);
  // Deletes the program, if one was made; call while the context is still current.
  void release();

 private:
  static void begin_run(const ImDrawList* list, const ImDrawCmd* cmd);
  bool build(unsigned imgui_program);

  unsigned program_ = 0;
  int projection_ = -1;
  bool failed_ = false;  // the program would not build: fills stay with ImGui's
};

}  // namespace wendrill::ui

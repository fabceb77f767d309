#pragma once
// Puts a part of a window's back buffer on screen and leaves the back buffer
// as it is, where the window system offers that (GLX_MESA_copy_sub_buffer, as
// Mesa's drivers do, software OpenGL included). Drawing then only has to
// renew the parts that changed. Main thread, with the window's context current.
#include <optional>

struct GLFWwindow;

namespace wendrill::ui {

class SubBufferCopy {
 public:
  // None where the window system lacks it (or WENDRILL_WHOLE_FRAMES is set, to
  // compare with whole frames).
  static std::optional<SubBufferCopy> find(GLFWwindow* window);
  // Pixels [x, x + w) x [y, y + h), y counted from the bottom as in OpenGL.
  void copy(int x, int y, int w, int h) const;

 private:
  using Copy = void (*)(void* display, unsigned long drawable, int x, int y, int width, int height);
  Copy copy_ = nullptr;
  void* display_ = nullptr;
  unsigned long drawable_ = 0;
};

}  // namespace wendrill::ui

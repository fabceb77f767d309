#include "window/sub_buffer.h"

#include <GLFW/glfw3.h>

#include <cstdlib>

// GLFW's native access, as glfw3native.h declares it (that header would also
// want the XRandR headers): the X display and a window's GLX drawable.
extern "C" {
struct _XDisplay;
_XDisplay* glfwGetX11Display(void);
unsigned long glfwGetGLXWindow(GLFWwindow* window);
}

namespace wendrill::ui {

std::optional<SubBufferCopy> SubBufferCopy::find(GLFWwindow* window) {
  if (std::getenv("WENDRILL_WHOLE_FRAMES") != nullptr) return std::nullopt;
  _XDisplay* display = glfwGetX11Display();
  const unsigned long drawable = glfwGetGLXWindow(window);
  if (display == nullptr || drawable == 0 || glfwExtensionSupported("GLX_MESA_copy_sub_buffer") == GLFW_FALSE) {
    return std::nullopt;
  }
  auto proc = glfwGetProcAddress("glXCopySubBufferMESA");
  if (proc == nullptr) return std::nullopt;
  SubBufferCopy c;
  c.copy_ = reinterpret_cast<Copy>(proc);
  c.display_ = display;
  c.drawable_ = drawable;
  return c;
}

void SubBufferCopy::copy(int x, int y, int w, int h) const { copy_(display_, drawable_, x, y, w, h); }

}  // namespace wendrill::ui

#pragma once
// One native window with an OpenGL 3 context and a Dear ImGui context in the
// program's theme: the window framework both windows run on. Main thread only.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "window/frame_gate.h"
#include "window/frame_pacer.h"
#include "window/input_queue.h"
#include "window/plain_fills.h"
#include "window/sub_buffer.h"

struct GLFWwindow;

namespace wendrill::ui {

class FontSet;

struct WindowConfig {
  std::string title;
  int width = 0;  // physical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool always_on_top = false;
  std::uint32_t icon_size = 64;  // window icon from load_app_icon
  std::string app_id;            // X11 class and instance name; empty: the framework's own
};

class WindowSession {
 public:
  // Starts the window framework and opens the window; the error text when
  // there is no display or no OpenGL 3.
  static wendrill_core::Result<std::unique_ptr<WindowSession>, std::string> open(const WindowConfig& config);
  ~WindowSession();  // out of line: FontSet is complete only there
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  GLFWwindow* window() const { return window_; }

  // Processes events, waiting at most `timeout` (0: only what is there), and
  // no longer than until a changed frame that was held back may be drawn, nor
  // at all while characters wait to be loaded into the fonts; true when the
  // wait ended early, on an event or a repaint request.
  bool wait(std::chrono::milliseconds timeout);
  // The timeout for wait() after a frame that asked for an animation frame (a
  // spinner turns): about 30 frames a second while the user works the window,
  // else the time until a changed frame may go out again.
  std::chrono::milliseconds animation_wait() const;

  // Starts an ImGui frame; false (and no frame) while the window is hidden,
  // minimised or has no area. Characters that names met in the last frame and
  // the fonts lacked are loaded first.
  bool begin_frame();
  // Ends the frame and puts on screen the parts where it differs from the
  // picture shown (all of it when the window was exposed, resized or its fonts
  // rebuilt, and in the frame after a size change); true when it drew. When
  // the window system refuses a partial copy, every later frame is whole. Without input a changed frame is held back
  // as the frame pacer says. With `before_swap`, which may read the back
  // buffer (then the whole current picture), no frame is held back.
  bool end_frame(const std::function<void(int width, int height)>& before_swap = {});

  // Whether input events wait for the next frame (one frame takes only what
  // it can apply in order, window/input_queue.h).
  bool input_waiting() const { return input_.pending(); }

  // Whether the last frame differed from the screen and was held back by the
  // frame pacer: it goes out once due (wait() wakes then).
  bool frame_held() const { return pacer_.due().has_value(); }

  // The parts of the framebuffer the last drawn frame renewed.
  const std::vector<PixelRect>& last_parts() const { return last_parts_; }
  // The next frame is drawn whole, as after an expose.
  void redraw_all() { gate_.force(); }
  // How often the window system asked for the whole picture (an expose, a new size):
  // a window manager's late steps show in it.
  std::uint64_t whole_picture_asks() const { return whole_picture_asks_; }
  // Whether frames are drawn in parts (the window system can put a part of the
  // back buffer on screen and keeps the rest); else every drawn frame is whole.
  bool draws_parts() const { return sub_buffer_.has_value(); }

  // Whether large opaque fills are drawn by the plain program (window/plain_fills.h,
  // the default, in frames that renew at least a quarter of the window) or, to
  // compare, every triangle by ImGui's.
  void set_plain_fills(bool on) { plain_fills_on_ = on; }

  // An RGBA texture for ImGui::Image; released with the session.
  unsigned make_texture(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

 private:
  WindowSession();
  bool shown() const;  // visible, not minimised, with an area
  void render(ImDrawData& data, const std::vector<PixelRect>& damage);
  void present(const std::vector<PixelRect>& damage, bool resized);
  static WindowSession* session_of(GLFWwindow* w);
  static void on_window_refresh(GLFWwindow* w);
  static void on_framebuffer_size(GLFWwindow* w, int width, int height);

  GLFWwindow* window_ = nullptr;
  std::unique_ptr<FontSet> fonts_;
  std::vector<unsigned> textures_;
  FrameGate gate_;
  FramePacer pacer_;
  InputQueue input_;
  std::vector<PixelRect> last_parts_;
  std::vector<ImVec4> clips_;                // the draw commands' own clip rectangles while parts are drawn
  std::optional<SubBufferCopy> sub_buffer_;  // where the window system offers it
  PlainFills plain_fills_;
  bool plain_fills_on_ = true;
  bool imgui_ready_ = false;
  int frame_width_ = 0;
  int frame_height_ = 0;
  int shown_width_ = 0;  // the framebuffer size of the frame last put on screen
  int shown_height_ = 0;
  bool whole_frame_due_ = false;  // the next frame is due at once, drawn whole
  std::uint64_t whole_picture_asks_ = 0;
  unsigned last_gl_error_ = 0;  // the last OpenGL error logged
};

// Wakes the loop of the open window for a frame; callable from any thread, a
// no-op while no window framework runs.
void request_repaint();

}  // namespace wendrill::ui

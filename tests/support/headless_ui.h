#pragma once
// The window's ImGui drawing without X or OpenGL: a context of its own with
// the program's theme and fonts, frames run on request, input fed through
// ImGuiIO the way the GLFW backend feeds it, and a look at the drawn text.
//
// Input is held over frames as a user's would be: a click moves the pointer
// in one frame, presses in the next and releases two frames later; a key is
// down for two frames. Each frame runs `draw` between NewFrame and Render.
//
// One HeadlessUi per thread at a time: it makes its context current and
// destroys it at the end.
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "widgets/font_set.h"
#include "widgets/theme.h"

namespace wendrill_test {

class HeadlessUi {
 public:
  using Draw = std::function<void()>;

  explicit HeadlessUi(ImVec2 size = ImVec2(1280, 800));
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame of `draw`. As the window does between frames, characters noted
  // in the last frame are loaded first.
  void frame(const Draw& draw);
  // One frame with `draw` inside a window that fills the display.
  void window_frame(const Draw& draw);
  // Frames until `done` holds after one, back to back until `limit` has passed; false when
  // it never did.
  bool frames_until(const Draw& draw, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether `done` holds after one of the next `frames` frames: for what must hold within so
  // many frames (a layout that converges), not a wait.
  bool holds_within(const Draw& draw, const std::function<bool()>& done, int frames);
  // As frames_until, with frames spaced by `every` of real time until `deadline`
  // passes (for work that finishes on other threads or after a delay).
  bool wait_until(const Draw& draw, const std::function<bool()>& done, std::chrono::milliseconds deadline,
                  std::chrono::milliseconds every = std::chrono::milliseconds(10));

  // Clicks the middle of the `nth` place (0 = first drawn) where `text` was drawn
  // in the last frame; false when it was not drawn there.
  bool click_text(const Draw& draw, std::string_view text, int nth = 0);
  // Clicks a point of the screen.
  void click_at(const Draw& draw, ImVec2 point);
  // Presses and releases a key (an ImGuiKey_ of the key map), with Ctrl held when asked.
  void press_key(const Draw& draw, ImGuiKey key, bool ctrl = false);
  // The same with a key code as the GLFW backend fills io.KeysDown (a letter outside the key map).
  void press_key_code(const Draw& draw, int key_code, bool ctrl = false);
  // Types UTF-8 text into the field that has the keyboard.
  void type(const Draw& draw, std::string_view text);

  // Where `text` (its letters in order, as whole words, spaces ignored) was
  // drawn in the last frame, the `nth` time; none when it was not.
  std::optional<ImRect> find_text(std::string_view text, int nth = 0) const;
  bool shows(std::string_view text) const { return find_text(text).has_value(); }

  // Vertices of the last frame drawn in exactly this colour.
  int vertices_in(wendrill::ui::Rgba colour) const;

  ImGuiContext* context() const { return context_; }
  wendrill::ui::FontSet& fonts() { return fonts_; }

 private:
  wendrill::ui::FontSet fonts_;  // outlives the context: declared first
  ImGuiContext* context_ = nullptr;
  ImGuiContext* previous_ = nullptr;
};

// Where `text` was drawn in ImGui's draw data (any context's, for example the
// real window's after it rendered), the `nth` time; none when it was not.
std::optional<ImRect> find_drawn_text(const ImDrawData* data, std::string_view text, int nth = 0);
// Whether the current context's last frame drew `text`.
bool text_drawn(std::string_view text);

}  // namespace wendrill_test

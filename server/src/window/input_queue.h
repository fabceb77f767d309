#pragma once
// The window system's input events, queued as they come and handed to ImGui a
// frame's worth at a time, in order. ImGui looks at the keys' state once a
// frame, so a key pressed and released between two frames would never be seen,
// and text typed after a key (or a click) in one frame would be applied before
// it. A frame takes events until one would undo or reorder what that frame has
// already taken: the same key or button changing again, a modifier after a key,
// text after an editing key, a key or text after a click, a click after a key,
// the pointer moving after a click. The rest waits for the next frame, which is due at once.
//
// Key repeats come from the window system's own repeat (the user's desktop
// setting), one press each; ImGui's timed repeat is off, since it counts the
// time between frames, and one long gap while a key is held would repeat it
// (a paste inserted twice).
//
// The modifiers are the keyboard's as each key event tells them (GLFW's mods),
// not what the window saw go down: a window manager may take a modifier's
// release (Super+Up, Alt+Tab), which would leave it held here and turn every
// later Ctrl+V into Ctrl+Super+V. When the window loses the keyboard every key
// is let go. UI thread only.
#include <imgui.h>

#include <deque>

namespace wendrill::ui {

class InputQueue {
 public:
  // GLFW's codes: a key with GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT and the
  // modifiers held as it came (GLFW_MOD_*); a mouse button pressed or let go;
  // the pointer's place in window pixels.
  void key(int key, int action, int mods);
  // The window got or lost the keyboard.
  void focus(bool focused);
  void character(unsigned codepoint);
  void mouse_button(int button, bool down);
  void mouse_move(float x, float y);
  void wheel(float dx, float dy);

  // Turns off ImGui's timed key repeat; once, with the ImGui context.
  static void configure(ImGuiIO& io);
  // Hands ImGui this frame's events. Call after the platform backend's
  // NewFrame (which reads the buttons and pointer itself) and before
  // ImGui::NewFrame. True when events are left for the next frame.
  bool apply(ImGuiIO& io);
  bool pending() const { return !events_.empty(); }

 private:
  enum class Kind { Key, Char, Button, Move, Wheel, Focus };
  struct Event {
    Kind kind;
    int code = 0;  // key, button or character
    int action = 0;
    int mods = 0;
    float x = 0, y = 0;
  };
  std::deque<Event> events_;
  bool buttons_[ImGuiMouseButton_COUNT] = {};
  bool have_pos_ = false;
  ImVec2 pos_{};
};

}  // namespace wendrill::ui

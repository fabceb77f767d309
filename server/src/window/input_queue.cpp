#include "window/input_queue.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <bitset>
#include <cfloat>

namespace wendrill::ui {
namespace {

bool is_modifier(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER: return true;
    default: return false;
  }
}

// Whether ImGui acts on this key beside the text it types: a field handles its
// text before its keys in a frame, so text typed after such a key must wait.
bool edits(const ImGuiIO& io, int key) {
  if (is_modifier(key)) return false;
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z && !io.KeyCtrl && !io.KeySuper) return false;
  return std::find(std::begin(io.KeyMap), std::end(io.KeyMap), key) != std::end(io.KeyMap);
}

// The two keys of each modifier and the bit GLFW gives it in an event's mods.
struct Modifier {
  int left, right, bit;
  bool ImGuiIO::*held;
};
constexpr Modifier kModifiers[] = {
    {GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL, GLFW_MOD_CONTROL, &ImGuiIO::KeyCtrl},
    {GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT, GLFW_MOD_SHIFT, &ImGuiIO::KeyShift},
    {GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT, GLFW_MOD_ALT, &ImGuiIO::KeyAlt},
    {GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER, GLFW_MOD_SUPER, &ImGuiIO::KeySuper},
};

// The modifiers after a key event. An event's mods are the state before it (X
// reports it so), which is the truth for every modifier but the event's own
// key: one they say is up went up where the window could not see it.
void set_modifiers(ImGuiIO& io, int key, int mods) {
  for (const Modifier& m : kModifiers) {
    if (key == m.left || key == m.right) {
      io.*m.held = io.KeysDown[m.left] || io.KeysDown[m.right];
    } else if ((mods & m.bit) == 0) {
      io.KeysDown[m.left] = io.KeysDown[m.right] = false;
      io.*m.held = false;
    } else {
      io.*m.held = true;  // held since before the window had the keyboard
    }
  }
}

// ImGui's keyboard navigation keeps its own held times for the arrows.
int nav_input(int key) {
  switch (key) {
    case GLFW_KEY_LEFT: return ImGuiNavInput_KeyLeft_;
    case GLFW_KEY_RIGHT: return ImGuiNavInput_KeyRight_;
    case GLFW_KEY_UP: return ImGuiNavInput_KeyUp_;
    case GLFW_KEY_DOWN: return ImGuiNavInput_KeyDown_;
    default: return -1;
  }
}

}  // namespace

void InputQueue::key(int key, int action, int mods) {
  if (key < 0 || key >= IM_ARRAYSIZE(ImGuiIO::KeysDown)) return;
  events_.push_back(Event{Kind::Key, key, action, mods});
}

void InputQueue::focus(bool focused) { events_.push_back(Event{Kind::Focus, 0, focused ? 1 : 0}); }

void InputQueue::character(unsigned codepoint) { events_.push_back(Event{Kind::Char, static_cast<int>(codepoint)}); }

void InputQueue::mouse_button(int button, bool down) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  events_.push_back(Event{Kind::Button, button, down ? 1 : 0});
}

void InputQueue::mouse_move(float x, float y) {
  // Moves in a row need only their last place.
  if (!events_.empty() && events_.back().kind == Kind::Move) {
    events_.back().x = x;
    events_.back().y = y;
    return;
  }
  events_.push_back(Event{Kind::Move, 0, 0, 0, x, y});
}

void InputQueue::wheel(float dx, float dy) { events_.push_back(Event{Kind::Wheel, 0, 0, 0, dx, dy}); }

void InputQueue::configure(ImGuiIO& io) {
  io.KeyRepeatDelay = FLT_MAX;
  io.KeyRepeatRate = FLT_MAX;
}

bool InputQueue::apply(ImGuiIO& io) {
  std::bitset<IM_ARRAYSIZE(ImGuiIO::KeysDown)> keys_changed;
  unsigned buttons_changed = 0;
  bool edit_key = false, any_key = false, clicked = false;
  while (!events_.empty()) {
    const Event e = events_.front();
    bool take = true;
    switch (e.kind) {
      case Kind::Key:
        // A modifier is read with the key it goes with: one that changes after
        // a key in this frame (Ctrl let go before the V of a Ctrl+V) waits.
        take = !keys_changed[e.code] && !clicked && !(is_modifier(e.code) && any_key);
        break;
      case Kind::Char: take = !edit_key && !clicked; break;
      case Kind::Button: take = (buttons_changed & (1u << e.code)) == 0 && !any_key; break;
      case Kind::Move: take = !clicked; break;
      case Kind::Wheel: break;
      // Keys let go in the frame they went down would never have been seen.
      case Kind::Focus: take = keys_changed.none() && !any_key; break;
    }
    if (!take) break;
    events_.pop_front();
    switch (e.kind) {
      case Kind::Key: {
        const bool was_down = io.KeysDown[e.code];
        if (e.action == GLFW_RELEASE) {
          io.KeysDown[e.code] = false;
        } else {
          io.KeysDown[e.code] = true;
          // A repeat, or a press ImGui missed the release of: pressed anew in
          // this frame (NewFrame moves a held time of -1 to 0).
          if (was_down) io.KeysDownDuration[e.code] = -1.0f;
          if (const int nav = nav_input(e.code); nav >= 0 && was_down) io.NavInputsDownDuration[nav] = -1.0f;
        }
        set_modifiers(io, e.code, e.mods);
        keys_changed[e.code] = true;
        if (!is_modifier(e.code)) {
          any_key = true;
          edit_key = edit_key || (e.action != GLFW_RELEASE && edits(io, e.code));
        }
        break;
      }
      case Kind::Char:
        io.AddInputCharacter(static_cast<unsigned>(e.code));
        any_key = true;
        break;
      case Kind::Button:
        buttons_[e.code] = e.action != 0;
        buttons_changed |= 1u << e.code;
        clicked = true;
        break;
      case Kind::Move:
        pos_ = ImVec2(e.x, e.y);
        have_pos_ = true;
        break;
      case Kind::Wheel:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        break;
      case Kind::Focus:
        // Keys let go elsewhere never reach this window.
        if (e.action == 0) {
          for (bool& down : io.KeysDown) down = false;
          io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
        }
        io.AddFocusEvent(e.action != 0);
        break;
    }
  }
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) io.MouseDown[b] = buttons_[b];
  // The backend has just read where the pointer is now; a click still waiting
  // in the queue goes where it was made, so the pointer stays at the place taken.
  if (have_pos_ && !events_.empty() && io.MousePos.x != -FLT_MAX) io.MousePos = pos_;
  return !events_.empty();
}

}  // namespace wendrill::ui

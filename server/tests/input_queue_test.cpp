// The modifiers the window hands ImGui follow the keyboard as each key event tells it,
// whatever releases the window never saw.
#include "window/input_queue.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/headless_ui.h"

namespace {

using wendrill::ui::InputQueue;

struct Held {
  bool ctrl, shift, alt, super;
  bool operator==(const Held&) const = default;
};
Held held(const ImGuiIO& io) { return Held{io.KeyCtrl, io.KeyShift, io.KeyAlt, io.KeySuper}; }

TEST(InputQueue, ModifiersFollowEachKeysOwnState) {
  struct Step {
    const char* what;
    int key, action, mods;  // key 0: the window lost the keyboard
    Held after;
  };
  const std::vector<std::vector<Step>> cases = {
      // Super+Up taken by the window manager: Super's release never comes, V says it is up.
      {{"Super down", GLFW_KEY_LEFT_SUPER, GLFW_PRESS, 0, {false, false, false, true}},
       {"Ctrl down", GLFW_KEY_LEFT_CONTROL, GLFW_PRESS, GLFW_MOD_SUPER, {true, false, false, true}},
       {"V with Ctrl alone", GLFW_KEY_V, GLFW_PRESS, GLFW_MOD_CONTROL, {true, false, false, false}}},
      // Alt+Tab away: Alt goes down here and up elsewhere; the window loses the keyboard.
      {{"Alt down", GLFW_KEY_LEFT_ALT, GLFW_PRESS, 0, {false, false, true, false}},
       {"Tab", GLFW_KEY_TAB, GLFW_PRESS, GLFW_MOD_ALT, {false, false, true, false}},
       {"keyboard lost", 0, 0, 0, {false, false, false, false}}},
      // Shift held from before the window had the keyboard counts though never seen down.
      {{"A with Shift", GLFW_KEY_A, GLFW_PRESS, GLFW_MOD_SHIFT, {false, true, false, false}},
       {"A again without", GLFW_KEY_A, GLFW_RELEASE, 0, {false, false, false, false}}},
  };
  for (const auto& steps : cases) {
    wendrill_test::HeadlessUi ui;
    ImGuiIO& io = ImGui::GetIO();
    InputQueue queue;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.key == 0) {
        queue.focus(false);
      } else {
        queue.key(s.key, s.action, s.mods);
      }
      while (queue.apply(io)) {
      }
      EXPECT_EQ(held(io), s.after);
    }
    bool any_down = false;
    for (bool down : io.KeysDown) any_down = any_down || down;
    if (steps.back().key == 0) {
      EXPECT_FALSE(any_down) << "every key let go with the keyboard";
    }
  }
}

}  // namespace

// Keys and pastes through the real X input path (xdotool into a window under Xvfb).
// The window's thread takes no events while xdotool runs, so every press and its
// release land between the same two frames, as a script or a fast typist makes them.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

#include "support/eventually.h"
#include "support/window_test.h"
#include "window/window_session.h"

// Last: Xlib's macros (None, Success...) would clash with the names above.
#include <X11/Xlib.h>

extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace {

using namespace wendrill::ui;

class WindowInputWindow : public wendrill_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    auto opened = WindowSession::open(WindowConfig{"input", 640, 240, 0, 0, false, 64, ""});
    ASSERT_TRUE(opened.ok()) << opened.error();
    session_ = std::move(*opened);
    // Repeats only when a test makes them: a loaded machine may hold a key long.
    XAutoRepeatOff(glfwGetX11Display());
    glfwSetClipboardString(session_->window(), "XY");
  }

  // One frame of a window holding one text field, which has the keyboard.
  void frame() {
    session_->wait(std::chrono::milliseconds(0));
    if (!session_->begin_frame()) return;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##input", nullptr, ImGuiWindowFlags_NoDecoration);
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##field", text_, sizeof text_);
    active_ = ImGui::IsItemActive();
    ImGui::End();
    session_->end_frame();
  }
  // Gives the field `start` and the keyboard, with the X focus on the window.
  void ready(const char* start) {
    std::strncpy(text_, start, sizeof text_ - 1);
    ImGui::ClearActiveID();  // the field takes the new text as it becomes active again
    active_ = false;
    ASSERT_TRUE(
        wendrill_test::xdotool({"windowfocus", "--sync", std::to_string(glfwGetX11Window(session_->window()))}));
    ASSERT_TRUE(wendrill_test::eventually([&] {
      frame();
      return active_ && glfwGetWindowAttrib(session_->window(), GLFW_FOCUSED) != 0;
    }));
    // The caret at the end, nothing selected, whatever the field kept from before.
    ImGuiInputTextState& field = ImGui::GetCurrentContext()->InputTextState;
    field.Stb.cursor = field.Stb.select_start = field.Stb.select_end = field.CurLenW;
  }
  // The field's text once every event xdotool made has been taken: the keys are all
  // up and no input waits.
  std::string settled() {
    XSync(glfwGetX11Display(), False);  // what the server sent us is in our queue
    wendrill_test::eventually(
        [&] {
          frame();
          const ImGuiIO& io = ImGui::GetIO();
          for (bool down : io.KeysDown) {
            if (down) return false;
          }
          return !session_->input_waiting();
        },
        std::chrono::seconds(10));
    return text_;
  }
  std::string text() const { return text_; }

  std::unique_ptr<WindowSession> session_;
  char text_[256] = {};
  bool active_ = false;
};

TEST_F(WindowInputWindow, EveryKeyBetweenTwoFramesIsTakenInOrder) {
  struct Case {
    const char* start;
    std::vector<std::vector<std::string>> input;  // xdotool runs, one after the other
    const char* after;
  };
  // xdotool's own pace (12 ms): a press in the same millisecond as the last of its key
  // would be taken for the input method's copy of it and dropped by GLFW.
  const std::vector<std::string> seven_back_spaces = {"key",       "BackSpace", "BackSpace", "BackSpace",
                                                      "BackSpace", "BackSpace", "BackSpace", "BackSpace"};
  const std::vector<Case> cases = {
      {"abcdefghij", {seven_back_spaces}, "abc"},
      {"abc", {{"key", "BackSpace"}, {"type", "xy"}}, "abxy"},
      {"abc", {{"key", "Left", "Left"}, {"type", "x"}}, "axbc"},
      {"abc", {{"type", "de"}, {"key", "BackSpace", "Home", "Delete"}}, "bcd"},
      {"ab", {{"key", "ctrl+v"}}, "abXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + std::string(" then ") + c.input.front().at(1));
    ready(c.start);
    for (const auto& run : c.input) ASSERT_TRUE(wendrill_test::xdotool(run));  // no frame meanwhile
    EXPECT_EQ(settled(), c.after);
  }
}

// A paste key held across a long gap between frames is one paste: the gap is no repeat.
TEST_F(WindowInputWindow, AHeldPasteKeyPastesOnce) {
  ready("");
  ASSERT_TRUE(wendrill_test::xdotool({"keydown", "ctrl+v"}));
  ASSERT_TRUE(wendrill_test::eventually([&] {
    frame();
    return text() == "XY";
  }));
  glfwSetTime(glfwGetTime() + 1.0);  // the next frame comes a second later, the key still down
  frame();
  ASSERT_TRUE(wendrill_test::xdotool({"keyup", "ctrl+v"}));
  EXPECT_EQ(settled(), "XY");
}

}  // namespace

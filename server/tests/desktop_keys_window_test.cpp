// The main window beside a window manager that takes the desktop's own keys
// (Super+Up, Super+Left, Alt+Tab): the manager takes a modifier's release or the
// keyboard itself, and the window must not go on thinking the modifier held.
// Each step is followed by a paste into the New download form's link.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/recording_hooks.h"
#include "support/window_manager.h"
#include "support/window_test.h"
#include "ui/main_window.h"
#include "window/window_session.h"

// Last: Xlib's macros (None, Success...) would clash with the names above.
#include <X11/Xlib.h>

extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace {

using namespace wendrill::ui;

// A plain top-level window of another client, for the window manager to switch to.
class OtherWindow {
 public:
  OtherWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~OtherWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  bool ok() const { return display_ != nullptr; }
  std::string id() const { return std::to_string(window_); }

 private:
  Display* display_;
  Window window_ = 0;
};

class DesktopKeysWindow : public wendrill_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    manager_.emplace(xvfb_.display(), true);
    ASSERT_TRUE(manager_->ok()) << manager_->error();
    auto opened = WindowSession::open(WindowConfig{"Wendrill", 1280, 800, 0, 0, false, 64, ""});
    ASSERT_TRUE(opened.ok()) << opened.error();
    session_ = std::move(*opened);
    XAutoRepeatOff(glfwGetX11Display());  // a loaded machine may hold a key long
    app_.hooks = engine_.hooks();
    app_.new_download.open = true;  // its link field takes the keyboard
    ASSERT_TRUE(wendrill_test::eventually([&] {
      frame();
      return focused() && ImGui::GetIO().WantTextInput;
    })) << "the form's link field has the keyboard";
  }
  void TearDown() override {
    session_.reset();
    manager_.reset();
  }

  void frame() {
    refresh_jobs(app_);
    session_->wait(std::chrono::milliseconds(0));
    glfwGetFramebufferSize(session_->window(), &width_, &height_);
    if (!session_->begin_frame()) return;
    layout_main_window(app_);
    session_->end_frame();
  }
  bool frames_until(const std::function<bool()>& done) {
    XSync(glfwGetX11Display(), False);
    return wendrill_test::eventually([&] {
      frame();
      return done();
    });
  }
  bool focused() const { return glfwGetWindowAttrib(session_->window(), GLFW_FOCUSED) != 0; }
  std::string window_id() const { return std::to_string(glfwGetX11Window(session_->window())); }
  const std::string& link() const { return app_.new_download.texts.url; }

  // Ctrl+A and Ctrl+V replace the link with the clipboard's `url`, and Ctrl+C then
  // copies it back.
  void paste_and_copy(const std::string& url) {
    glfwSetClipboardString(session_->window(), url.c_str());
    ASSERT_TRUE(wendrill_test::xdotool({"key", "ctrl+a", "ctrl+v"}));
    EXPECT_TRUE(frames_until([&] { return link() == url; })) << "the link reads " << link();
    glfwSetClipboardString(session_->window(), "");
    ASSERT_TRUE(wendrill_test::xdotool({"key", "ctrl+a", "ctrl+c"}));
    const auto clipboard = [&] {
      const char* c = glfwGetClipboardString(session_->window());
      return std::string(c != nullptr ? c : "");
    };
    EXPECT_TRUE(frames_until([&] { return clipboard() == url; })) << "the clipboard holds " << clipboard();
  }

  std::optional<wendrill_test::WindowManager> manager_;
  std::unique_ptr<WindowSession> session_;
  wendrill_test::RecordingHooks engine_;
  MainApp app_;
  int width_ = 0, height_ = 0;
};

TEST_F(DesktopKeysWindow, PastingWorksAtOnceAfterTheDesktopsShortcuts) {
  OtherWindow other;
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(wendrill_test::xdotool({"windowactivate", "--sync", window_id()}));
  ASSERT_TRUE(frames_until([&] { return focused(); }));

  struct Case {
    const char* name;
    std::function<void()> shortcut;
    std::function<bool()> done;  // the window manager has acted
  };
  int before = 0;
  const auto size_changed = [&] { return width_ != before && width_ > 0; };
  const std::vector<Case> cases = {
      {"Super+Up",
       [&] {
         ASSERT_TRUE(wendrill_test::xdotool({"key", "super+Up"}));
       },
       [&] { return size_changed() && glfwGetWindowAttrib(session_->window(), GLFW_MAXIMIZED) != 0; }},
      {"Super+Down",
       [&] {
         ASSERT_TRUE(wendrill_test::xdotool({"key", "super+Down"}));
       },
       [&] { return size_changed() && glfwGetWindowAttrib(session_->window(), GLFW_MAXIMIZED) == 0; }},
      {"Super+Left",
       [&] {
         ASSERT_TRUE(wendrill_test::xdotool({"key", "super+Left"}));
       },
       [&] { return size_changed() && width_ <= 1920 / 2; }},
      {"Alt+Tab away and back",
       [&] {
         ASSERT_TRUE(wendrill_test::xdotool({"key", "alt+Tab"}));
         ASSERT_TRUE(frames_until([&] { return !focused(); })) << "Alt+Tab went to the other window";
         ASSERT_TRUE(wendrill_test::xdotool({"key", "alt+Tab"}));
       },
       [&] { return focused(); }},
      // Super goes down here and up in another window.
      {"focus lost with Super held",
       [&] {
         ASSERT_TRUE(wendrill_test::xdotool({"keydown", "super"}));
         ASSERT_TRUE(frames_until([&] { return ImGui::GetIO().KeySuper; }));
         ASSERT_TRUE(wendrill_test::xdotool({"windowactivate", "--sync", other.id()}));
         EXPECT_TRUE(frames_until([&] { return !focused() && !ImGui::GetIO().KeySuper; }))
             << "the window lets Super go when it loses the keyboard";
         ASSERT_TRUE(wendrill_test::xdotool({"keyup", "super"}));
         ASSERT_TRUE(wendrill_test::xdotool({"windowactivate", "--sync", window_id()}));
       },
       [&] { return focused(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    before = width_;
    c.shortcut();
    ASSERT_TRUE(frames_until(c.done)) << "the window manager did not act; " << width_ << "x" << height_;
    paste_and_copy("https://example.test/file-" + std::to_string(++n) + ".bin");
  }
}

}  // namespace

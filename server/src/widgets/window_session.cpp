/*
 * Owns the GLFW window, its OpenGL context and the ImGui context from open() until the session is
 * destroyed. A frame runs through wait, begin_frame, the caller's layout and end_frame, and the
 * layout may go ahead only if begin_frame returned true. The member gate_ decides whether a
 * laid-out frame is drawn at all; window refreshes, new font textures and hidden windows force it.
 * A mutex and a flag let other threads ask for a repaint while GLFW is up.
 */
#include "widgets/window_session.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <mutex>
#include <vector>

#include "icon/app_icon.h"
#include "widgets/font_set.h"
#include "widgets/theme.h"

namespace wendrill::ui {
namespace {

// Whether the window framework is up, so other threads may post repaints.
std::mutex g_glfw_mutex;
// Guarded by g_glfw_mutex. It is set after glfwInit succeeds and cleared before glfwTerminate, and
// it also limits the process to one session at a time.
bool g_glfw_running = false;

// GLFW calls the error callback on the thread that caused the error, so each thread keeps its own
// text.
thread_local std::string t_glfw_error;
void on_glfw_error(int code, const char* description) {
  t_glfw_error = std::string(description != nullptr ? description : "unknown error") + " (GLFW error " +
                 std::to_string(code) + ")";
}

// Clears the stored text, so an old error is not reported for a later failure.
std::string take_glfw_error(const char* fallback) {
  std::string e = t_glfw_error.empty() ? std::string(fallback) : t_glfw_error;
  t_glfw_error.clear();
  return e;
}

// The system lost the window's picture (uncovered, mapped again): draw anew.
void on_window_refresh(GLFWwindow* w) {
  if (auto* gate = static_cast<FrameGate*>(glfwGetWindowUserPointer(w))) gate->force();
}

}  // namespace

void request_repaint() {
  // Held across the post as well, so the destructor cannot end GLFW between the check and the
  // call.
  std::lock_guard<std::mutex> lock(g_glfw_mutex);
  if (g_glfw_running) glfwPostEmptyEvent();
}

wendrill_core::Result<std::unique_ptr<WindowSession>, std::string> WindowSession::open(const WindowConfig& config) {
  // Set before glfwInit so that a failed start also leaves its description.
  glfwSetErrorCallback(on_glfw_error);
  t_glfw_error.clear();
  {
    std::lock_guard<std::mutex> lock(g_glfw_mutex);
    // These two failures return before a WindowSession exists; its destructor would otherwise
    // clear the flag and terminate GLFW under the session already open.
    if (g_glfw_running) return wendrill_core::fail(std::string("a window is already open"));
    if (glfwInit() == GLFW_FALSE) return wendrill_core::fail(take_glfw_error("the window system is not available"));
    g_glfw_running = true;
  }
  std::unique_ptr<WindowSession> s(new WindowSession());  // its destructor ends GLFW on every path

  // OpenGL 3.0 goes with the GLSL "#version 130" given to the ImGui backend below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  glfwWindowHint(GLFW_FLOATING, config.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  if (!config.app_id.empty()) {
    // Desktops group and match windows by this (WM_CLASS).
    glfwWindowHintString(GLFW_X11_CLASS_NAME, config.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, config.app_id.c_str());
  }
  s->window_ = glfwCreateWindow(config.width, config.height, config.title.c_str(), nullptr, nullptr);
  if (s->window_ == nullptr) return wendrill_core::fail(take_glfw_error("the window could not be created"));
  glfwSetWindowSizeLimits(s->window_, config.min_width > 0 ? config.min_width : GLFW_DONT_CARE,
                          config.min_height > 0 ? config.min_height : GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE);
  // GLFW keeps this raw address, so the session must stay where it is in memory; the unique_ptr
  // handed out sees to that.
  glfwSetWindowUserPointer(s->window_, &s->gate_);
  glfwSetWindowRefreshCallback(s->window_, on_window_refresh);
  glfwMakeContextCurrent(s->window_);
  // Needs the current context set above. With 0 a swap does not wait for the display, so it does
  // not pace the loop.
  glfwSwapInterval(0);

  std::vector<std::uint8_t> icon = load_app_icon(config.icon_size);
  if (!icon.empty()) {
    // GLFW copies the pixels during the call, so `icon` may end with its block.
    GLFWimage image{static_cast<int>(config.icon_size), static_cast<int>(config.icon_size), icon.data()};
    glfwSetWindowIcon(s->window_, 1, &image);
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  apply_theme(s->window_, *s->fonts_);
  ImGui_ImplGlfw_InitForOpenGL(s->window_, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  // Set only once both backends are up, since the destructor shuts them down on this flag.
  s->imgui_ready_ = true;
  return s;
}

WindowSession::WindowSession() : fonts_(std::make_unique<FontSet>()) {}

// Runs in reverse order of creation: textures and the ImGui backends need the OpenGL context,
// which goes with the window. The fonts outlive the ImGui context because members are destroyed
// after this body.
WindowSession::~WindowSession() {
  if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
  if (imgui_ready_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  if (window_ != nullptr) glfwDestroyWindow(window_);
  std::lock_guard<std::mutex> lock(g_glfw_mutex);
  g_glfw_running = false;
  glfwTerminate();
}

// Returns true when something woke the wait early. The 2 ms margin absorbs timer inaccuracy: with
// a timeout of 200 ms, waking after 50 gives true and after 199 gives false. A timeout of zero or
// less only polls.
bool WindowSession::wait(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    glfwPollEvents();
    return false;
  }
  const auto before = std::chrono::steady_clock::now();
  glfwWaitEventsTimeout(std::chrono::duration<double>(timeout).count());
  return std::chrono::steady_clock::now() - before < timeout - std::chrono::milliseconds(2);
}

bool WindowSession::begin_frame() {
  glfwGetFramebufferSize(window_, &frame_width_, &frame_height_);
  if (frame_width_ <= 0 || frame_height_ <= 0 || glfwGetWindowAttrib(window_, GLFW_VISIBLE) == 0 ||
      glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0) {
    gate_.force();  // what was on screen is gone once the window shows again
    return false;
  }
  // Must happen before NewFrame, because ImGui locks the font atlas while a frame is being laid
  // out.
  if (fonts_->rebuild_if_needed(*ImGui::GetIO().Fonts)) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    gate_.force();  // the same draw lists now sample another texture
  }
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  return true;
}

bool WindowSession::end_frame(const std::function<void(int, int)>& before_swap) {
  // Runs even if nothing gets drawn, since it closes the frame that begin_frame opened.
  ImGui::Render();
  // A `before_swap` callback forces drawing, but the gate is still asked first and so sees this
  // frame too.
  if (!gate_.should_draw(*ImGui::GetDrawData(), frame_width_, frame_height_) && !before_swap) return false;
  glViewport(0, 0, frame_width_, frame_height_);
  const ImVec4 bg = palette::kPanel.vec4();
  glClearColor(bg.x, bg.y, bg.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // The font texture is on the GPU after the first frame; its CPU copy (tens of MB) can go.
  if (ImGui::GetIO().Fonts->TexPixelsAlpha8 != nullptr || ImGui::GetIO().Fonts->TexPixelsRGBA32 != nullptr) {
    ImGui::GetIO().Fonts->ClearTexData();
  }
  // Called while the back buffer holds the finished picture; after the swap its contents are
  // undefined.
  if (before_swap) before_swap(frame_width_, frame_height_);
  glfwSwapBuffers(window_);
  return true;
}

// Needs the session's context current and w * h * 4 bytes at `rgba`, which are copied. The session
// owns the texture and deletes it on destruction.
unsigned WindowSession::make_texture(const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter expects mipmaps; with only level 0 uploaded, the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba);
  textures_.push_back(tex);
  return tex;
}

}  // namespace wendrill::ui

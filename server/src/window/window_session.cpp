#include "window/window_session.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "icon/app_icon.h"
#include "platform/x_errors.h"
#include "widgets/font_set.h"
#include "window/input_queue.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

// Whether the window framework is up, so other threads may post repaints.
std::mutex g_glfw_mutex;
bool g_glfw_running = false;

thread_local std::string t_glfw_error;
thread_local bool t_window_up = false;  // an open window's errors are logged
void on_glfw_error(int code, const char* description) {
  t_glfw_error = std::string(description != nullptr ? description : "unknown error") + " (GLFW error " +
                 std::to_string(code) + ")";
  // Before a window is up the error is the open's own result, told by its caller.
  if (t_window_up) {
    wendrill_core::logger("wendrill")->warn(wendrill_core::with_fields("window system error", "error", t_glfw_error));
  }
}

std::string take_glfw_error(const char* fallback) {
  std::string e = t_glfw_error.empty() ? std::string(fallback) : t_glfw_error;
  t_glfw_error.clear();
  return e;
}

}  // namespace

// The system lost the window's picture (uncovered, mapped again): draw anew.
void WindowSession::on_window_refresh(GLFWwindow* w) {
  if (auto* s = static_cast<WindowSession*>(glfwGetWindowUserPointer(w))) {
    ++s->whole_picture_asks_;
    s->gate_.force();
  }
}

// A new size is drawn at once and whole, however the window got it.
void WindowSession::on_framebuffer_size(GLFWwindow* w, int, int) {
  if (auto* s = static_cast<WindowSession*>(glfwGetWindowUserPointer(w))) {
    ++s->whole_picture_asks_;
    s->gate_.force();
    s->pacer_.input(FramePacer::Clock::now());
  }
}

// The session of a window whose input just came; the frame pacer hears of it.
WindowSession* WindowSession::session_of(GLFWwindow* w) {
  auto* s = static_cast<WindowSession*>(glfwGetWindowUserPointer(w));
  if (s != nullptr) s->pacer_.input(FramePacer::Clock::now());
  return s;
}

void request_repaint() {
  std::lock_guard<std::mutex> lock(g_glfw_mutex);
  if (g_glfw_running) glfwPostEmptyEvent();
}

wendrill_core::Result<std::unique_ptr<WindowSession>, std::string> WindowSession::open(const WindowConfig& config) {
  glfwSetErrorCallback(on_glfw_error);
  t_glfw_error.clear();
  {
    std::lock_guard<std::mutex> lock(g_glfw_mutex);
    if (g_glfw_running) return wendrill_core::fail(std::string("a window is already open"));
    if (glfwInit() == GLFW_FALSE) return wendrill_core::fail(take_glfw_error("the window system is not available"));
    g_glfw_running = true;
  }
  install_x_error_handler();
  std::unique_ptr<WindowSession> s(new WindowSession());  // its destructor ends GLFW on every path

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
  glfwSetWindowUserPointer(s->window_, s.get());
  glfwSetWindowRefreshCallback(s->window_, on_window_refresh);
  glfwSetFramebufferSizeCallback(s->window_, on_framebuffer_size);
  glfwMakeContextCurrent(s->window_);
  glfwSwapInterval(0);
  s->sub_buffer_ = SubBufferCopy::find(s->window_);
  s->pacer_.input(FramePacer::Clock::now());  // a window that opens is looked at

  std::vector<std::uint8_t> icon = load_app_icon(config.icon_size);
  if (!icon.empty()) {
    GLFWimage image{static_cast<int>(config.icon_size), static_cast<int>(config.icon_size), icon.data()};
    glfwSetWindowIcon(s->window_, 1, &image);
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  apply_theme(s->window_, *s->fonts_);
  InputQueue::configure(ImGui::GetIO());
  // Our own callbacks: input goes through the queue, one frame's worth at a time.
  ImGui_ImplGlfw_InitForOpenGL(s->window_, false);
  glfwSetKeyCallback(s->window_, [](GLFWwindow* w, int key, int, int action, int mods) {
    if (WindowSession* s = session_of(w)) s->input_.key(key, action, mods);
  });
  glfwSetCharCallback(s->window_, [](GLFWwindow* w, unsigned c) {
    if (WindowSession* s = session_of(w)) s->input_.character(c);
  });
  glfwSetMouseButtonCallback(s->window_, [](GLFWwindow* w, int button, int action, int) {
    if (WindowSession* s = session_of(w)) s->input_.mouse_button(button, action == GLFW_PRESS);
  });
  glfwSetScrollCallback(s->window_, [](GLFWwindow* w, double dx, double dy) {
    if (WindowSession* s = session_of(w)) s->input_.wheel(static_cast<float>(dx), static_cast<float>(dy));
  });
  glfwSetCursorPosCallback(s->window_, [](GLFWwindow* w, double x, double y) {
    if (WindowSession* s = session_of(w)) s->input_.mouse_move(static_cast<float>(x), static_cast<float>(y));
  });
  glfwSetCursorEnterCallback(s->window_, [](GLFWwindow* w, int entered) {
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    session_of(w);
  });
  // In the queue: keys taken before the loss are seen first.
  glfwSetWindowFocusCallback(s->window_, [](GLFWwindow* w, int focused) {
    if (WindowSession* s = session_of(w)) s->input_.focus(focused != 0);
  });
  ImGui_ImplOpenGL3_Init("#version 130");
  s->imgui_ready_ = true;
  t_window_up = true;
  return s;
}

WindowSession::WindowSession() : fonts_(std::make_unique<FontSet>()) {}

WindowSession::~WindowSession() {
  t_window_up = false;
  if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
  if (window_ != nullptr) plain_fills_.release();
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

bool WindowSession::wait(std::chrono::milliseconds timeout) {
  const auto before = std::chrono::steady_clock::now();
  // Text with characters the atlas lacks is on screen as boxes until the next frame.
  if (fonts_->pending() && shown()) timeout = std::chrono::milliseconds(0);
  // The frame after a size change fills the window's new buffer; input left
  // over from the last frame is due in the next.
  if ((whole_frame_due_ || input_.pending()) && shown()) timeout = std::chrono::milliseconds(0);
  if (const auto due = pacer_.due(); due && *due > before) {
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*due - before));
  }
  if (timeout.count() <= 0) {
    glfwPollEvents();
    return false;
  }
  glfwWaitEventsTimeout(std::chrono::duration<double>(timeout).count());
  return std::chrono::steady_clock::now() - before < timeout - std::chrono::milliseconds(2);
}

std::chrono::milliseconds WindowSession::animation_wait() const {
  return pacer_.animation_wait(FramePacer::Clock::now());
}

bool WindowSession::shown() const {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  return w > 0 && h > 0 && glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0 &&
         glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == 0;
}

bool WindowSession::begin_frame() {
  glfwGetFramebufferSize(window_, &frame_width_, &frame_height_);
  if (!shown()) {
    gate_.force();       // what was on screen is gone once the window shows again
    pacer_.unchanged();  // nothing is held for a window not shown
    return false;
  }
  if (fonts_->rebuild_if_needed(*ImGui::GetIO().Fonts)) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    gate_.force();  // the same draw lists now sample another texture
  }
  ImGui::GetIO().ConfigInputTextCursorBlink = pacer_.caret_blinks(std::chrono::steady_clock::now());
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  input_.apply(ImGui::GetIO());
  ImGui::NewFrame();
  return true;
}

bool WindowSession::end_frame(const std::function<void(int, int)>& before_swap) {
  ImGui::Render();
  ImDrawData& data = *ImGui::GetDrawData();
  const auto now = std::chrono::steady_clock::now();
  // Without a kept back buffer a reader of it needs every frame drawn whole.
  if (before_swap && !sub_buffer_) gate_.force();
  const std::vector<PixelRect>& damage = gate_.damage(data, frame_width_, frame_height_);
  bool draw = !damage.empty();
  if (!draw) {
    pacer_.unchanged();  // whatever was held back went back to the picture on screen
  } else if (!before_swap && !gate_.whole() && !pacer_.may_draw(now)) {
    draw = false;
  }
  if (!draw && !before_swap) return false;
  const std::vector<PixelRect> whole{PixelRect{0, 0, frame_width_, frame_height_}};
  const ImVec2 off = data.DisplayPos;
  // The window system may still hold a buffer of the old size until a swap: a
  // frame of a new size is drawn whole and swapped, and the next one whole again.
  const bool resized = frame_width_ != shown_width_ || frame_height_ != shown_height_;
  const bool in_parts = sub_buffer_ && !resized && data.FramebufferScale.x == 1.0f && data.FramebufferScale.y == 1.0f &&
                        off.x == std::floor(off.x) && off.y == std::floor(off.y);
  const std::vector<PixelRect>& parts = in_parts ? damage : whole;
  if (draw) {
    render(data, parts);
    last_parts_ = parts;
    gate_.take();
    pacer_.drawn(now);
  }
  // The font texture is on the GPU after the first frame; its CPU copy (tens of MB) can go.
  if (ImGui::GetIO().Fonts->TexPixelsAlpha8 != nullptr || ImGui::GetIO().Fonts->TexPixelsRGBA32 != nullptr) {
    ImGui::GetIO().Fonts->ClearTexData();
  }
  if (before_swap) before_swap(frame_width_, frame_height_);
  if (draw) present(parts, resized);
  return draw;
}

void WindowSession::render(ImDrawData& data, const std::vector<PixelRect>& damage) {
  // A few small parts cost more in switches of programs than their fills' pixels.
  long long area = 0;
  for (const PixelRect& r : damage) area += r.area();
  if (plain_fills_on_ && area * 4 >= static_cast<long long>(frame_width_) * frame_height_) {
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    plain_fills_.split(data, white.x, white.y);
  }
  glViewport(0, 0, frame_width_, frame_height_);
  const ImVec4 bg = palette::kPanel.vec4();
  glClearColor(bg.x, bg.y, bg.z, 1.0f);
  const bool whole = damage.size() == 1 && damage[0] == PixelRect{0, 0, frame_width_, frame_height_};
  if (whole) {
    glDisable(GL_SCISSOR_TEST);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    return;
  }
  // Each part is cleared and drawn with every command's scissor cut to it. The
  // cut is made on the pixel rectangle the backend would set for the whole
  // frame, so each pixel inside gets exactly the same triangles. (Parts are
  // drawn only at a framebuffer scale of 1 with the display at whole pixels.)
  clips_.clear();
  for (int i = 0; i < data.CmdListsCount; ++i) {
    for (const ImDrawCmd& c : data.CmdLists[i]->CmdBuffer) clips_.push_back(c.ClipRect);
  }
  const ImVec2 off = data.DisplayPos;
  const float fb_h = static_cast<float>(frame_height_);
  glEnable(GL_SCISSOR_TEST);
  for (const PixelRect& r : damage) {
    glScissor(r.x0, frame_height_ - r.y1, r.width(), r.height());
    glClear(GL_COLOR_BUFFER_BIT);
    std::size_t k = 0;
    for (int i = 0; i < data.CmdListsCount; ++i) {
      for (ImDrawCmd& c : data.CmdLists[i]->CmdBuffer) {
        const ImVec4 o = clips_[k++];
        const ImVec2 lo(o.x - off.x, o.y - off.y), hi(o.z - off.x, o.w - off.y);
        // The backend's scissor for the whole frame, in pixels from the top.
        const int sx0 = static_cast<int>(lo.x), sx1 = sx0 + static_cast<int>(hi.x - lo.x);
        const int sy1 = frame_height_ - static_cast<int>(fb_h - hi.y);
        const int sy0 = sy1 - static_cast<int>(hi.y - lo.y);
        const int x0 = std::max(sx0, r.x0), x1 = std::min(sx1, r.x1);
        const int y0 = std::max(sy0, r.y0), y1 = std::min(sy1, r.y1);
        if (hi.x <= lo.x || hi.y <= lo.y || x1 <= x0 || y1 <= y0) {
          c.ClipRect = ImVec4(off.x, off.y, off.x, off.y);  // drawn nowhere
        } else {
          c.ClipRect = ImVec4(static_cast<float>(x0) + off.x, static_cast<float>(y0) + off.y,
                              static_cast<float>(x1) + off.x, static_cast<float>(y1) + off.y);
        }
      }
    }
    ImGui_ImplOpenGL3_RenderDrawData(&data);
  }
  glDisable(GL_SCISSOR_TEST);
  std::size_t k = 0;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    for (ImDrawCmd& c : data.CmdLists[i]->CmdBuffer) c.ClipRect = clips_[k++];
  }
}

void WindowSession::present(const std::vector<PixelRect>& damage, bool resized) {
  whole_frame_due_ = false;
  // A GL error is told once, not on every frame that repeats it.
  if (const GLenum e = glGetError(); e != GL_NO_ERROR && e != last_gl_error_) {
    wendrill_core::logger("wendrill")->warn(wendrill_core::with_fields("OpenGL error", "code", static_cast<int>(e)));
    last_gl_error_ = e;
  }
  if (!sub_buffer_ || resized) {
    // A swap is what makes the window system take the drawable's new size.
    glfwSwapBuffers(window_);
    shown_width_ = frame_width_;
    shown_height_ = frame_height_;
    if (sub_buffer_) {
      gate_.force();
      whole_frame_due_ = true;
    }
    return;
  }
  const std::uint64_t errors = x_error_count();
  for (const PixelRect& r : damage) sub_buffer_->copy(r.x0, frame_height_ - r.y1, r.width(), r.height());
  if (x_error_count() != errors) {
    // The copy was refused: what is on screen is unknown, and copies may keep failing.
    wendrill_core::logger("wendrill")->warn("copying parts of the window failed; drawing whole frames from now on");
    sub_buffer_.reset();
    gate_.force();
    whole_frame_due_ = true;
  }
}

unsigned WindowSession::make_texture(const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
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

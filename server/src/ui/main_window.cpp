#include "ui/main_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/version.h"
#include "base/unix_time.h"
#include "icon/app_icon.h"
#include "icon/lanczos.h"
#include "ui/about_page.h"
#include "ui/folder_field.h"
#include "ui/link_expired_prompt.h"
#include "ui/modal_dialogs.h"
#include "ui/new_download_form.h"
#include "ui/page_intents.h"
#include "ui/queue_page.h"
#include "ui/settings_page.h"
#include "ui/shell_view.h"
#include "widgets/embedded_assets.h"
#include "widgets/keyboard.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefreshEvery = std::chrono::milliseconds(200);
constexpr auto kAutoCheckAfter = std::chrono::seconds(3);
constexpr float kSidePanelWidth = 220;  // points

// The publisher picture scaled to fit 256 x 256; none when it does not decode.
std::optional<RgbaImage> publisher_logo() {
  const auto png = assets::publisher_picture();
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  if (px == nullptr) return std::nullopt;
  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                std::vector<std::uint8_t>(px, px + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(px);
  if (img.width == 256 && img.height == 256) return img;
  std::uint32_t fw = 0, fh = 0;
  fit_within(img.width, img.height, 256, fw, fh);
  return resize_lanczos3(img, fw, fh);
}

void show_window(GLFWwindow* w, const MainApp& st) {
  // A window manager places a window anew when it is mapped again: it goes back to the
  // place it was hidden from.
  if (st.shell.hidden_at) glfwSetWindowPos(w, st.shell.hidden_at->x, st.shell.hidden_at->y);
  glfwShowWindow(w);
  glfwRestoreWindow(w);
  glfwFocusWindow(w);
}

// One pass of housekeeping; returns how the loop ends, if it does.
std::optional<WindowEnd> housekeeping(GLFWwindow* win, MainApp& st) {
  MainWindowHooks& hooks = st.hooks;
  const auto now = Clock::now();
  if (hooks.windows.take_show_request()) {
    st.shell.hidden_to_tray = false;
    show_window(win, st);
  }
  poll_folder_pick(st);  // before a capture can open a new Browser download dialog
  take_pending_capture(st);
  for (const UpdateMessage& m : hooks.windows.take_update_messages()) {
    UpdateStep step = apply_update_message(st.updates.status, m, st.updates.ignored_version, kVersion);
    st.updates.status = std::move(step.status);
    if (step.status_text) set_status_message(st, *step.status_text);
    if (step.drop_receiver) hooks.windows.drop_update_receiver();
  }
  if (!st.updates.auto_checked && now - st.shell.started > kAutoCheckAfter) {
    st.updates.auto_checked = true;
    start_update_check(st);
  }
  if (std::holds_alternative<update_status::Restarting>(st.updates.status)) {
    hooks.jobs.save_all_jobs();
    return WindowEnd::Restart;
  }
  const bool quit = hooks.windows.quit_requested();
  const bool close = glfwWindowShouldClose(win) != 0;
  if (quit) {
    hooks.jobs.save_all_jobs();
    return WindowEnd::Quit;
  }
  st.shell.tray_shown = hooks.windows.tray_available();
  if (st.shell.quit_agreed || take_waiting_quit(st)) {
    // The prompt said running downloads are paused: their rows say so too.
    if (st.shell.quit_agreed) hooks.jobs.pause_all_jobs();
    hooks.jobs.save_all_jobs();
    return WindowEnd::Quit;
  }
  if (close) {
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    if (!st.shell.tray_shown) {
      // Without a tray icon a hidden window could not be brought back: close quits,
      // after asking when that pauses running downloads.
      if (close_without_tray(st)) {
        hooks.jobs.save_all_jobs();
        return WindowEnd::Quit;
      }
    } else {
      WindowPlace at;
      glfwGetWindowPos(win, &at.x, &at.y);
      st.shell.hidden_at = at;
      glfwHideWindow(win);
      st.shell.hidden_to_tray = true;
    }
  }
  if (now - st.model.last_refresh >= kRefreshEvery) {
    refresh_jobs(st);
    follow_shared_settings(st);
  }
  if (st.shell.hidden_to_tray) poll_window_calls(st);  // no frame is drawn to look after them
  if (st.shell.status && status_expired(*st.shell.status, Clock::now())) st.shell.status.reset();
  st.shell.power = hooks.windows.read_power();
  st.shell.store_problem = hooks.jobs.store_problem();
  st.shell.store_notices = hooks.jobs.store_notices();
  return std::nullopt;
}

}  // namespace

namespace {

// Flattened: Tab and the arrows go on from one panel into the next.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NavFlattened;

// Side panel: full height, fixed width.
void side_panel(MainApp& st, float side_w, float height) {
  ImGui::SetCursorPos(ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, palette::kSidePanel.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(16, 16));
  ImGui::BeginChild("##side-panel", ImVec2(side_w, height), false,
                    kPanelFlags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  side_panel_contents(st.shell.page, st.shell.icon_texture, st.updates.status, st.shell.tray_shown, st.shell.api);
  ImGui::EndChild();
}

// Top bar: to the right of the side panel, as tall as its contents. True when its height
// changed, so the frame is laid out again.
bool top_bar(MainApp& st, ShellActions& actions, float side_w, float width) {
  float& top_bar_height = st.shell.top_bar_height;
  bool again = false;
  ImGui::SetCursorPos(ImVec2(side_w, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(20, 12));
  ImGui::BeginChild("##top-bar", ImVec2(width - side_w, top_bar_height), false,
                    kPanelFlags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  stats_bar(st, actions);
  const float wanted = std::max(pt(20), ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + pt(12));
  if (std::fabs(wanted - top_bar_height) > 0.5f) {
    top_bar_height = wanted;
    again = true;
  }
  ImGui::EndChild();
  return again;
}

// Central panel: the rest.
void central_panel(MainApp& st, ShellActions& actions, float side_w, float width, float height) {
  const float top_bar_height = st.shell.top_bar_height;
  ImGui::SetCursorPos(ImVec2(side_w, top_bar_height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(20, 12));
  ImGui::BeginChild("##central-panel", ImVec2(width - side_w, std::max(0.0f, height - top_bar_height)), false,
                    kPanelFlags);
  ImGui::PopStyleVar();
  central_panel_contents(st, actions);
  ImGui::EndChild();
}

// Status text, floating at the bottom-right corner; a long removal's progress in its place.
void status_corner(const MainApp& st, const ImGuiViewport* vp) {
  const std::optional<std::string> progress = removal_progress_text(st);
  if (!progress && !st.shell.status) return;
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - pt(20), vp->Pos.y + vp->Size.y - pt(20)), ImGuiCond_Always,
                          ImVec2(1, 1));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::kAccentDark.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, pt(10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(14, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##status-text", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings);
  status_text_contents(progress ? *progress : st.shell.status->text);
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

}  // namespace

bool layout_main_window(MainApp& st) {
  keyboard_frame_start();
  if (!dialog_open(st) && ctrl_key_pressed(GLFW_KEY_N)) st.new_download.open = true;
  ShellActions actions;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The window's fill, (7, 7, 10), is the colour the frame is cleared to: the
  // window and the panels in that colour paint no background of their own
  // (software OpenGL pays for every pixel painted, and these cover the window
  // twice over).
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(3);
  const float side_w = pt(kSidePanelWidth);
  side_panel(st, side_w, vp->Size.y);
  const bool again = top_bar(st, actions, side_w, vp->Size.x);
  central_panel(st, actions, side_w, vp->Size.x, vp->Size.y);
  ImGui::End();
  status_corner(st, vp);

  draw_dialogs(st, actions.pages);

  if (actions.arm_power) st.hooks.windows.arm_power(*actions.arm_power);
  apply_page_intents(st, actions.pages);
  poll_window_calls(st);
  return again || std::exchange(st.shell.relayout, false);
}

void poll_window_calls(MainApp& st) {
  poll_form_download(st);
  poll_browser_download(st);  // may start a settings change ("Keep default")
  poll_removals(st);
  poll_new_links(st);
  poll_settings_work(st);
  take_size_probe(st.new_download.size_probe);
}

void refresh_jobs(MainApp& st) {
  MainWindowHooks& hooks = st.hooks;
  JobChanges changes = hooks.jobs.take_job_changes();
  st.model.copied += changes.jobs.size();
  // Each job is looked at once, on the first change that names it.
  const std::vector<std::string> names = detect_new_downloads(changes.jobs, st.model.known, st.model.started_unix);
  // A removed job is forgotten everywhere, so a window open for long holds only live ids.
  if (changes.everything) {
    st.model.jobs.replace_all(std::move(changes.jobs));
    prune_selection(st.model.selected, st.model.jobs);
    std::erase_if(st.model.known, [&](const JobId& id) { return st.model.jobs.find(id) == nullptr; });
  } else {
    // In one pass each, so many changes at once move the list once.
    st.model.jobs.put_all(std::move(changes.jobs));
    st.model.jobs.erase_all(changes.gone);
    for (const JobId& id : changes.gone) {
      st.model.selected.erase(id);
      st.model.known.erase(id);
    }
  }
  st.model.throughput.push(st.model.jobs.stats().throughput_bps);
  if (!names.empty() && !hooks.settings.show_download_dialog()) {
    hooks.windows.request_show();
    if (st.shell.hidden_to_tray) {
      for (const std::string& n : names) set_status_message(st, "Download started: " + n);
    }
  }
  tidy_download_windows(st);
  st.model.last_refresh = Clock::now();
}

std::unique_ptr<MainApp> create_main_window(WindowSession& session, const MainWindowOptions& options,
                                            MainWindowHooks hooks) {
  auto app = std::make_unique<MainApp>();
  MainApp& st = *app;
  st.hooks = std::move(hooks);
  st.hooks.windows.on_window_ready(session.window());
  const std::vector<std::uint8_t> icon96 = load_app_icon(96);
  st.shell.icon_texture = session.make_texture(icon96.data(), 96, 96);
  if (auto logo = publisher_logo()) {
    st.shell.logo_texture = session.make_texture(logo->pixels.data(), logo->width, logo->height);
    st.shell.logo_width = logo->width;
    st.shell.logo_height = logo->height;
  }
  start_settings_edit(st, options.settings);
  st.shell.api = options.api;
  const NewDownloadDefaults form_defaults = new_download_defaults(options.settings);
  st.new_download.texts.save_dir = form_defaults.save_dir;
  st.new_download.texts.chunks = form_defaults.chunks;
  start_adapter_listing(st);  // off the UI thread: the window opens without waiting for it
  JobChanges first = st.hooks.jobs.take_job_changes();
  st.model.copied += first.jobs.size();
  for (const Job& j : first.jobs) st.model.known.insert(j.id);
  st.model.jobs.replace_all(std::move(first.jobs));
  st.model.last_refresh = Clock::now();
  st.shell.started = Clock::now();
  st.model.started_unix = wendrill_core::unix_now();
  st.shell.top_bar_height = pt(96);
  return app;
}

std::optional<WindowEnd> main_window_update(MainApp& app, WindowSession& session) {
  if (auto end = housekeeping(session.window(), app)) return end;
  if (app.shell.hidden_to_tray || !session.begin_frame()) return std::nullopt;
  app.shell.wants_frame = layout_main_window(app);
  std::optional<WindowEnd> end;
  if (!app.hooks.windows.after_render) {
    session.end_frame();
    return end;
  }
  session.end_frame([&](int w, int h) {
    if (!app.hooks.windows.after_render(w, h, app)) end = WindowEnd::Stopped;
  });
  return end;
}

void main_window_on_exit(MainApp& app) { app.hooks.jobs.save_all_jobs(); }

wendrill_core::Result<WindowEnd, std::string> run_main_window(const MainWindowOptions& options, MainWindowHooks hooks) {
  auto opened = WindowSession::open(WindowConfig{options.title, options.width, options.height, options.min_width,
                                                 options.min_height, false, 64, "Wendrill"});
  if (!opened) return wendrill_core::fail(std::move(opened).error());
  WindowSession& session = **opened;
  std::unique_ptr<MainApp> app = create_main_window(session, options, std::move(hooks));

  int extra_frames = 2;  // ImGui settles hover and layout over a frame or two after input
  while (true) {
    const auto timeout = extra_frames > 0 ? std::chrono::milliseconds(0)
                         : take_animation_request()
                             ? session.animation_wait()
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshEvery);
    if (session.wait(timeout)) extra_frames = 2;
    if (extra_frames > 0) --extra_frames;
    if (auto end = main_window_update(*app, session)) return *end;
    if (app->shell.wants_frame) extra_frames = std::max(extra_frames, 1);
  }
}

}  // namespace wendrill::ui

/*
 * Runs the download window from opening to exit. Two background threads work with a shared job
 * slot, and each pass of the main loop takes one copy of it, updates the window's state, draws,
 * and then carries out what the user clicked. Drawing only records intents, so commands, pickers
 * and launches start after the frame has ended. Slow work runs on threads of its own, which ask
 * for a repaint when there is something to show.
 */
#include "dialog/download_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/unix_time.h"
#include "dialog/job_stream.h"
#include "dialog/new_download_window.h"
#include "dialog/progress_text.h"
#include "dialog/progress_view.h"
#include "icon/app_icon.h"
#include "platform/default_handler.h"
#include "platform/folder_picker.h"
#include "widgets/keyboard.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"
#include "window/window_session.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using ui::FontFamily;
namespace palette = ui::palette;

// The longest idle wait, so rules that depend on time, such as the delayed close, are checked even
// without input.
constexpr auto kRepaintEvery = 250ms;

// Carries out the update step's wishes on the native window. restore_level ends the always-on-top
// state the window was opened with.
void apply_frame_requests(GLFWwindow* win, const FrameRequests& r) {
  if (r.focus_and_attention) {
    glfwFocusWindow(win);
    glfwRequestWindowAttention(win);
  }
  if (r.restore_level) glfwSetWindowAttrib(win, GLFW_FLOATING, GLFW_FALSE);
  if (r.title) glfwSetWindowTitle(win, r.title->c_str());
}

}  // namespace

// The central panel: the whole window, fill (7, 7, 10), 20 points inside.
void download_window_panel(const PolledJob& polled, DownloadWindowApp& app, WindowIntents& intents) {
  ui::keyboard_frame_start();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Position and size are set on every frame, so the panel follows the native window when it is
  // resized.
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ui::pt(20, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::kPanel.vec4());
  // Not NoDecoration: that takes the scroll bar too, and a small window's last rows out
  // of reach.
  ImGui::Begin("##download-window", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already taken these styles, so they are dropped before the content is drawn and do
  // not spread to it. The count of 3 must match the pushes above.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  // A scroll bar appears only when the window is smaller than its content.
  download_window_body(polled, app, wendrill_core::unix_now(), intents);
  ImGui::End();
}

// Builds the window's state and starts its two workers. They are detached and may outlive the
// state, so they receive copies of its members and never a reference to the app itself.
std::unique_ptr<DownloadWindowApp> create_download_window(ui::WindowSession& session, const DialogMode& mode,
                                                          const std::string& window_token) {
  std::string api_base = api_base_from_env();
  auto client = ApiClient::build();
  if (!client) {
    std::fprintf(stderr, "Error: %s\n", client.error().c_str());
    std::abort();
  }
  std::string download_dir;
  // Needed only by the new-download form; a window that follows a job leaves it empty. It must be
  // read before api_base is moved away below.
  if (std::holds_alternative<NewDialog>(mode)) download_dir = read_download_dir(*client, api_base);
  auto app = std::make_unique<DownloadWindowApp>(
      new_download_window_app(mode, std::move(api_base), *client, std::move(download_dir), WindowClock::now()));
  const std::vector<std::uint8_t> icon = load_app_icon(96);
  app->icon = session.make_texture(icon.data(), 96, 96);
  // Shared by both threads, so it lives until the last of them lets go of it.
  auto signal = std::make_shared<FollowSignal>();
  std::thread(follow_job_stream, app->api_base, window_token, app->job_id_slot, app->job_slot, signal, [] {
    ui::request_repaint();
  }).detach();
  std::thread(poll_job, app->api_base, app->client, app->job_id_slot, app->job_slot, signal, [] {
    ui::request_repaint();
  }).detach();
  return app;
}

// Chooses what the window shows. The two end states come first and replace every other view, even
// a form not yet sent; removal wins when both are set. Otherwise a followed job shows its
// progress, or a waiting line until the first record arrives.
void download_window_body(const PolledJob& polled, DownloadWindowApp& app, std::int64_t now_unix,
                          WindowIntents& intents) {
  if (polled.removed) {
    ui::label(ui::heading_medium("Download removed"));
    ui::text("This download was removed from Wendrill.", ui::kBodySize, palette::kMuted);
    return;
  }
  if (polled.app_closed) {
    ui::label(ui::heading_medium("Wendrill closed"));
    ui::text("The app is no longer running.", ui::kBodySize, palette::kMuted);
    return;
  }
  if (app.stage == Stage::Following) {
    if (polled.job) {
      progress_view(app, *polled.job, now_unix, intents);
    } else {
      ui::text("Connecting...", ui::kBodySize, palette::kMuted);
    }
    return;
  }
  new_download_form(app, intents);
}

// Acts on the clicks of the frame just drawn, using the same job copy that frame showed. Returns
// true when the user asked to close the window.
bool apply_window_intents(DownloadWindowApp& app, const PolledJob& polled, const WindowIntents& intents) {
  if (intents.command) post_api_command(app, *intents.command);
  // The client blocks for up to its whole time limit, so the request gets a thread with its own
  // copy of the client.
  if (intents.show_main) std::thread(post_command, app.api_base + "/api/show", app.client).detach();
  if (polled.job) {
    // Without a program to start the window says so; what a started one does is its own.
    if (intents.open_file && !open_with_default_handler(polled.job->save_path)) {
      app.launch_failure = kNoFileOpener;
    }
    // Checked after the file, so if both launches fail in one frame, the folder's message is the
    // one that stays.
    if (intents.open_folder && !open_with_default_handler(containing_folder(polled.job->save_path))) {
      app.launch_failure = kNoFileManager;
    }
    if (intents.refresh_link) submit_refresh_link(app, polled.job->id);
  }
  // One picker at a time: a further click on browse does nothing while a run exists.
  if (intents.browse && !app.folder_pick) {
    // The picker runs on a thread of its own so the window keeps drawing.
    app.folder_pick = std::make_unique<ui::FolderPickRun>(
        [](std::stop_token stop) { return pick_folder(folder_picker_setup(), std::move(stop)); },
        [] { ui::request_repaint(); });
  }
  if (app.folder_pick) {
    if (auto answer = app.folder_pick->answer()) {
      // Only a chosen folder replaces the typed text. Every answer, a cancelled one included, then
      // ends the run, so browse works again.
      if (answer->outcome == FolderChoice::Outcome::Chosen) app.form.save_dir_text = std::move(answer->folder);
      app.folder_pick.reset();
    }
  }
  // Comes after the picker's answer, so a folder that arrives in this frame is already in the form
  // that is sent.
  if (intents.start) start_submit(app);
  return intents.close;
}

// Returns 1 if the window cannot be opened and 0 after any normal close.
int run_download_window(const DialogMode& mode, const std::string& window_token) {
  ui::WindowConfig config;
  config.title = std::holds_alternative<NewDialog>(mode) ? "New download - Wendrill" : "Wendrill";
  config.width = static_cast<int>(ui::pt(560));
  config.height = static_cast<int>(ui::pt(580));
  config.min_width = static_cast<int>(ui::pt(480));
  config.min_height = static_cast<int>(ui::pt(340));
  config.always_on_top = true;
  config.icon_size = 64;
  config.app_id = "Wendrill.Download";
  auto opened = ui::WindowSession::open(config);
  if (!opened) {
    std::fprintf(stderr, "Error: %s\n", opened.error().c_str());
    return 1;
  }
  ui::WindowSession& session = **opened;
  GLFWwindow* win = session.window();
  // Declared after the session's owner and so destroyed before it, while the session that made its
  // icon texture still exists.
  std::unique_ptr<DownloadWindowApp> app = create_download_window(session, mode, window_token);

  int extra_frames = 2;  // ImGui settles hover and layout over a frame or two after input
  while (glfwWindowShouldClose(win) == 0) {
    // Frames still owed are drawn without waiting. After an event the count goes to 2, drops to 1
    // for this pass and to 0 for the next, and only then does the loop wait for an animation step
    // or 250 ms. The animation request is taken only once no frames are owed.
    const auto timeout = extra_frames > 0               ? std::chrono::milliseconds(0)
                         : ui::take_animation_request() ? session.animation_wait()
                                                        : std::chrono::milliseconds(kRepaintEvery);
    if (session.wait(timeout)) extra_frames = 2;
    if (extra_frames > 0) --extra_frames;
    // The close can arrive during the wait, so it is checked again before any work is done.
    if (glfwWindowShouldClose(win) != 0) break;

    // One copy serves the whole pass, so the update, the drawing and the intents agree even while
    // the threads store newer data.
    const PolledJob polled = app->job_slot->copy();
    const FrameRequests requests = download_window_update(*app, polled, WindowClock::now());
    apply_frame_requests(win, requests);
    if (requests.close) break;
    // The update has already run, so the close rules keep working when no frame can be drawn.
    if (!session.begin_frame()) continue;
    WindowIntents intents;
    download_window_panel(polled, *app, intents);
    session.end_frame();
    if (apply_window_intents(*app, polled, intents)) break;
    // Starting a download or a picker changes the state after it was drawn, so one more frame
    // shows it without the idle wait.
    if (intents.start || intents.browse) extra_frames = std::max(extra_frames, 1);
  }
  return 0;
}

}  // namespace wendrill

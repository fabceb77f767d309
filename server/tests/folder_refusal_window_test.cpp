// Folders that cannot hold a download, in both windows under a private Xvfb: the refusal
// names the field and the folder in the user's words, "Save to" takes the keyboard, and
// the line goes once the field changes. The main window adds through the program's own
// job operations on a real engine; the download window asks a loopback server as the API.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <fstream>

#include "dialog/download_window.h"
#include "job/job_ops.h"
#include "main/window_job_ops.h"
#include "store/store.h"
#include "support/engine_harness.h"
#include "support/headless_ui.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/window_test.h"
#include "ui/main_window.h"
#include "ui/new_download_form.h"
#include "widgets/theme.h"

namespace {

using namespace wendrill;
namespace wc = wendrill_core;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string folder;
  std::string message;  // the whole refusal
  std::string seen;     // a part of it that fits on one drawn line
};

// The text of the field that has the keyboard; empty when none has it.
std::string typing_in() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId ? std::string(g.InputTextState.TextA.Data) : "";
}

using wendrill_test::text_drawn;

class FolderRefusalWindowTest : public wendrill_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(file_) << "x";
  }
  std::vector<Case> cases() const {
    const std::string f = file_.string();
    return {
        {"/proc/wendrill-none/dl", "Save to: /proc/wendrill-none/dl cannot be created: No such file or directory",
         "cannot be created: No such file or directory"},
        {f, "Save to: " + f + " is a file, not a folder", "is a file, not a folder"},
        {f + "/inside", "Save to: " + f + " is a file, not a folder", "is a file, not a folder"},
        {"dl/here", "Save to: \"dl/here\" is not a full path: start it with / or ~/",
         "is not a full path: start it with / or ~/"},
    };
  }
  wendrill_test::TempDir temp_{"wendrill-folder-refusals"};
  std::filesystem::path file_ = temp_.path() / "a-file";
};

TEST_F(FolderRefusalWindowTest, TheMainWindowsFormNamesTheFolderAndHandsSaveToTheKeyboard) {
  wendrill_test::EngineHarness harness;
  auto store = open_store(temp_.path() / "wendrill.db");
  ASSERT_TRUE(store.ok());
  const AppState state{harness.engine(),
                       std::move(*store),
                       std::make_shared<SettingsCell>(default_settings()),
                       std::make_shared<PendingCaptures>(),
                       std::make_shared<CaptureTimes>(),
                       std::make_shared<SharedPowerState>()};
  ui::MainWindowHooks hooks;
  hooks.jobs = job_operations(state, harness.runtime());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  hooks.windows.quit_requested = [&] { return Clock::now() > deadline; };

  const std::vector<Case> table = cases();
  std::size_t next = 0;
  enum class Step { Start, Refused, Typed } step = Step::Start;
  std::vector<std::string> refusals, focused;
  std::vector<bool> cleared(table.size(), false);
  wendrill_test::Pointer pointer;
  hooks.windows.after_render = [&](int w, int h, ui::MainApp& app) {
    if (next == table.size()) return false;
    const Case& c = table[next];
    switch (step) {
      case Step::Start:
        app.new_download.open = true;
        app.new_download.texts.url = "http://127.0.0.1:9/a.bin";
        app.new_download.texts.save_dir = c.folder;
        ui::start_download_from_form(app);
        step = Step::Refused;
        break;
      case Step::Refused:
        if (app.new_download.error && text_drawn(c.seen) && typing_in() == c.folder) {
          refusals.push_back(app.new_download.error->refusal.text);
          focused.push_back(typing_in());
          wendrill_test::save_back_buffer(w, h, "folder-refusal-" + std::to_string(next) + ".png");
          // A key typed now goes into "Save to", which drops the line.
          int wx = 0, wy = 0;
          glfwGetWindowPos(glfwGetCurrentContext(), &wx, &wy);
          pointer.start({"mousemove", std::to_string(wx + w / 2), std::to_string(wy + 10), "type", "y"});
          step = Step::Typed;
        }
        break;
      case Step::Typed:
        if (pointer.busy()) break;
        if (app.new_download.texts.save_dir == c.folder + "y" && !app.new_download.error && !text_drawn(c.seen)) {
          cleared[next] = true;
          pointer.finished();
          ImGui::ClearActiveID();  // the next case sets the field's text afresh
          ++next;
          step = Step::Start;
        }
        break;
    }
    return true;
  };
  auto end = wendrill_test::run_window(ui::MainWindowOptions{}, hooks, std::chrono::seconds(90));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
  EXPECT_EQ(next, table.size()) << "the window did not get through the cases in time";
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(refusals[i], table[i].message);
    EXPECT_EQ(focused[i], table[i].folder) << "\"Save to\" did not take the keyboard";
    EXPECT_TRUE(cleared[i]) << table[i].folder << ": the error line stayed after the field changed";
  }
  EXPECT_TRUE(wc::list_jobs(harness.engine()).empty()) << "a refused folder added a job";
}

TEST_F(FolderRefusalWindowTest, TheDownloadWindowsFormNamesTheFolderAndHandsSaveToTheKeyboard) {
  wendrill_test::HttpTestServer api;
  // The API's answer when the engine cannot make the folder.
  api.on("/api/downloads", wendrill_test::status_handler(400, R"({"error":"io error: No such file or directory"})"));
  const int w = static_cast<int>(ui::pt(480)), h = static_cast<int>(ui::pt(520));
  auto opened = ui::WindowSession::open(ui::WindowConfig{"new download", w, h, w, h, false, 64, ""});
  ASSERT_TRUE(opened.ok()) << opened.error();
  ui::WindowSession& session = **opened;
  const std::vector<Case> table = cases();
  for (const Case& c : table) {
    DownloadWindowApp app =
        new_download_window_app(DialogMode{NewDialog{"http://127.0.0.1:9/a.bin", {}, {}, {}, {}, {}}}, api.url(""),
                                ApiClient(std::chrono::seconds(5)), c.folder, WindowClock::now());
    PolledJob polled;
    ImGui::ClearActiveID();  // the field of the case before is let go: this case's text is its own
    wendrill_test::Pointer pointer;
    bool started = false, refused = false, cleared = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!cleared && Clock::now() < deadline) {
      session.wait(std::chrono::milliseconds(10));
      ASSERT_TRUE(session.begin_frame());
      WindowIntents intents;
      download_window_panel(polled, app, intents);
      session.end_frame([&](int, int) {});
      if (!started) {
        start_submit(app);
        started = true;
      } else if (!refused && app.form_error && text_drawn(c.seen) && typing_in() == c.folder) {
        refused = true;
        EXPECT_EQ(app.form_error->refusal.text, c.message);
        // A key typed now goes to the end of "Save to", which drops the line.
        int wx = 0, wy = 0;
        glfwGetWindowPos(glfwGetCurrentContext(), &wx, &wy);
        pointer.start({"mousemove", std::to_string(wx + w / 2), std::to_string(wy + 10), "type", "z"});
      } else if (refused && !pointer.busy() && app.form.save_dir_text == c.folder + "z" && !app.form_error &&
                 !text_drawn(c.seen)) {
        cleared = true;
      }
    }
    pointer.wait();
    ASSERT_TRUE(pointer.ok()) << "xdotool failed (run scripts/setup.sh)";
    EXPECT_TRUE(refused) << c.folder << ": no refusal with \"Save to\" holding the keyboard";
    EXPECT_TRUE(cleared) << c.folder << ": the error line stayed after the field changed";
  }
  // Only the folder the disk could not tell about was sent; the others were refused first.
  EXPECT_EQ(api.request_count(), 1u);
}

}  // namespace

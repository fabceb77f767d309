// The main window laid out in a headless ImGui context: which frames reach
// the screen (the frame gate over the draw lists), and the keyboard through
// the dialogs and the New download form.
#include <GLFW/glfw3.h>  // key codes, as the GLFW backend fills ImGuiIO
#include <gtest/gtest.h>

#include <chrono>

#include "support/eventually.h"
#include "support/headless_ui.h"
#include "support/main_window_headless.h"
#include "support/recording_hooks.h"
#include "ui/main_window.h"
#include "ui/modal_dialogs.h"
#include "window/frame_gate.h"

namespace {

using namespace wendrill::ui;
using wendrill_test::eventually;
using wendrill_test::HeadlessUi;

// How long a wait on what the window shows may take: a deadline, not a count of frames.
constexpr auto kDeadline = std::chrono::seconds(10);

JobId id_of(int n) { return wendrill_test::numbered_job_id(n); }

Job keyboard_job(int n, JobStatus status, std::uint64_t done) { return wendrill_test::numbered_job(n, status, done); }

class FramesKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.hooks = engine_.hooks();
    app_.new_download.texts.chunks = "8";
  }
  void TearDown() override { EXPECT_TRUE(wendrill_test::size_probes_ended(app_)); }
  HeadlessUi::Draw frame() {
    return [this] { layout_main_window(app_); };
  }
  // One pass as the window makes it: the job copy, the layout, then the gate.
  bool pass() {
    refresh_jobs(app_);
    ui_.frame(frame());
    return gate_.should_draw(*ImGui::GetDrawData(), 1280, 800);
  }
  // Passes until one draws nothing new; false when the picture keeps changing.
  bool settled() {
    return eventually([&] { return !pass(); }, kDeadline);
  }
  bool settle(const std::function<bool()>& done) { return ui_.frames_until(frame(), done, kDeadline); }
  // The same with the job list copied before each frame, as the window does.
  bool passes_until(const std::function<bool()>& done) {
    return eventually(
        [&] {
          pass();
          return done();
        },
        kDeadline);
  }
  // Whether the keyboard's ring is on the control drawn with `text` (the `nth` time) in the last frame.
  bool ring_on(std::string_view text, int nth = 0) const {
    const ImGuiContext& g = *ui_.context();
    const auto at = ui_.find_text(text, nth);
    if (g.NavId == 0 || !g.NavIdIsAlive || g.NavDisableHighlight || g.NavWindow == nullptr || !at) return false;
    return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]).Contains(at->GetCenter());
  }
  // Tab until the ring is on `text`; false when it never got there.
  bool tab_to(std::string_view text, int nth = 0) {
    return eventually(
        [&] {
          if (ring_on(text, nth)) return true;
          ui_.press_key(frame(), ImGuiKey_Tab);
          return false;
        },
        kDeadline);
  }
  std::string active_text() const {
    const ImGuiContext& g = *ui_.context();
    return g.InputTextState.ID == g.ActiveId && g.ActiveId != 0 ? std::string(g.InputTextState.TextA.Data) : "";
  }

  wendrill_test::RecordingHooks engine_;
  MainApp app_;
  HeadlessUi ui_;
  FrameGate gate_;
};

TEST_F(FramesKeyboard, AFrameReachesTheScreenOnlyWhenWhatItShowsChanged) {
  engine_.jobs = {keyboard_job(1, JobStatus::Downloading, 1 << 20), keyboard_job(2, JobStatus::Completed, 4 << 20)};
  EXPECT_TRUE(pass());  // the first picture
  ASSERT_TRUE(settled());
  // Housekeeping with the same job list: laid out, not drawn.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pass()) << i;

  // A job moves on: drawn once, then quiet again.
  engine_.jobs[0].downloaded_bytes = 2 << 20;
  EXPECT_TRUE(pass());
  EXPECT_FALSE(pass());
  engine_.jobs[0].status = JobStatus::Paused;
  EXPECT_TRUE(pass());
  ASSERT_TRUE(settled());

  // A status text shows (ImGui sizes its new box in a hidden first frame), and
  // the picture is drawn again when it has gone.
  set_status_message(app_, "Download started");
  EXPECT_TRUE(pass() || pass());
  ASSERT_TRUE(settled());
  app_.shell.status.reset();
  EXPECT_TRUE(pass());
  ASSERT_TRUE(settled());

  // The pointer over a button lights it; resting there changes nothing more.
  const auto button = ui_.find_text("New download");
  ASSERT_TRUE(button);
  ImGui::GetIO().MousePos = button->GetCenter();
  EXPECT_TRUE(pass());
  ASSERT_TRUE(settled());
  EXPECT_FALSE(pass());

  // A forced frame (the window was exposed) is drawn though nothing changed.
  gate_.force();
  EXPECT_TRUE(pass());
  EXPECT_FALSE(pass());
  // Another framebuffer size is another picture.
  refresh_jobs(app_);
  ui_.frame(frame());
  EXPECT_TRUE(gate_.should_draw(*ImGui::GetDrawData(), 1280, 801));
}

TEST_F(FramesKeyboard, DialogTakesTheKeyboardTabReachesItsButtonsEnterApplies) {
  engine_.jobs = {keyboard_job(1, JobStatus::Paused, 1 << 20)};
  refresh_jobs(app_);
  ui_.frame(frame());
  ASSERT_TRUE(ui_.click_text(frame(), "Speed limit"));
  // The field has the keyboard at once.
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), "64");
  EXPECT_EQ(app_.modal.get<SpeedLimitDialog>()->text, "64");
  // Escape leaves the field, keeps what was typed and the dialog stays open.
  ui_.press_key(frame(), ImGuiKey_Escape);
  EXPECT_FALSE(ImGui::GetIO().WantTextInput);
  ASSERT_TRUE(app_.modal.get<SpeedLimitDialog>());
  EXPECT_EQ(app_.modal.get<SpeedLimitDialog>()->text, "64");
  // Tab goes on to the buttons, "Cancel" then "Apply", and Enter presses the focused one.
  ui_.press_key(frame(), ImGuiKey_Tab);
  ui_.press_key(frame(), ImGuiKey_Tab);
  EXPECT_FALSE(ImGui::GetIO().WantTextInput);
  ASSERT_TRUE(app_.modal.get<SpeedLimitDialog>());  // Tab itself presses nothing
  ui_.press_key(frame(), ImGuiKey_Enter);
  EXPECT_FALSE(app_.modal.get<SpeedLimitDialog>());
  EXPECT_EQ(engine_.limits, (decltype(engine_.limits){{id_of(1), 65536}}));

  // Enter in the field applies too; Tab from the last control wraps to the field.
  ASSERT_TRUE(ui_.click_text(frame(), "Auto-delete"));
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.press_key(frame(), ImGuiKey_Tab);  // "Cancel"
  ui_.press_key(frame(), ImGuiKey_Tab);  // "Apply"
  ui_.press_key(frame(), ImGuiKey_Tab);  // the field again
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  ui_.press_key(frame(), ImGuiKey_A, true);
  ui_.type(frame(), "3");
  ui_.press_key(frame(), ImGuiKey_Enter);
  EXPECT_FALSE(app_.modal.get<AutoDeleteDialog>());
  EXPECT_EQ(engine_.auto_deletes, (decltype(engine_.auto_deletes){{id_of(1), 10800}}));
}

// The browser's dialog shows a captured link without its password, and the download it
// starts still carries it.
TEST_F(FramesKeyboard, TheBrowsersDialogShowsNoPasswordAndStartsWithIt) {
  engine_.captures = {{"https://ann:s3cr3t@cdn.test/one.bin", "one.bin", {}, std::nullopt, std::nullopt}};
  take_pending_capture(app_);
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  EXPECT_EQ(app_.modal.get<BrowserPrompt>()->url, "https://ann@cdn.test/one.bin");
  app_.modal.get<BrowserPrompt>()->folder = "/home/user/there";
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));  // the link field
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return engine_.created.size() == 1; }));
  EXPECT_EQ(engine_.created[0].url, "https://ann:s3cr3t@cdn.test/one.bin");
}

// Enter in the "Save to" field starts the download, in the browser's dialog and in the form.
TEST_F(FramesKeyboard, EnterInTheSaveToFieldStarts) {
  engine_.captures = {{"https://cdn.test/one.bin", "one.bin", {}, std::nullopt, std::nullopt}};
  take_pending_capture(app_);
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  ui_.frame(frame());
  app_.modal.get<BrowserPrompt>()->folder = "/home/user/there";
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));  // the link field
  ui_.press_key(frame(), ImGuiKey_Tab);                              // the filename
  ui_.press_key(frame(), ImGuiKey_Tab);                              // "Save to"
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  EXPECT_EQ(active_text(), "/home/user/there");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return engine_.created.size() == 1; }));
  EXPECT_EQ(engine_.created[0].save_dir, "/home/user/there");
  ASSERT_TRUE(settle([&] { return !app_.modal.get<BrowserPrompt>() && !app_.new_download.starting; }));

  ui_.press_key_code(frame(), GLFW_KEY_N, true);
  ASSERT_TRUE(app_.new_download.open);
  app_.new_download.texts.save_dir = "/home/user/form";
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), "http://127.0.0.1:9/b.bin");
  ui_.press_key(frame(), ImGuiKey_Tab);
  ui_.press_key(frame(), ImGuiKey_Tab);
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  EXPECT_EQ(active_text(), "/home/user/form");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_EQ(engine_.created.size(), 2u) << (app_.new_download.error ? app_.new_download.error->refusal.text : "");
  EXPECT_EQ(engine_.created[1].save_dir, "/home/user/form");
  EXPECT_FALSE(app_.new_download.open);
}

TEST_F(FramesKeyboard, CtrlNOpensTheFormWhoseLinkFieldKeepsTheKeyboardAfterAnError) {
  ui_.frame(frame());
  ui_.press_key_code(frame(), GLFW_KEY_N, true);
  ASSERT_TRUE(app_.new_download.open);
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  // Enter on an empty link: the error, and the link field still takes the typing.
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return ui_.shows("Paste a file URL first."); }));
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), "http://127.0.0.1:9/a");
  EXPECT_EQ(app_.new_download.texts.url, "http://127.0.0.1:9/a");
  // A refused link: the engine's error, the field keeps the keyboard and the text.
  engine_.create_error = Refusal("Unsupported link");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return ui_.shows("Unsupported link"); }));
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  EXPECT_EQ(active_text(), "http://127.0.0.1:9/a");
  ui_.type(frame(), ".bin");
  // Escape keeps the typed text (ImGui's field would put back its old one) and the form.
  ui_.press_key(frame(), ImGuiKey_Escape);
  EXPECT_TRUE(app_.new_download.open);
  EXPECT_EQ(app_.new_download.texts.url, "http://127.0.0.1:9/a.bin");
  // Enter from another field starts it; Ctrl+N over an open dialog does nothing more.
  engine_.create_error.reset();
  ui_.press_key(frame(), ImGuiKey_Tab);
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.press_key_code(frame(), GLFW_KEY_N, true);
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_EQ(engine_.created.size(), 2u) << (app_.new_download.error ? app_.new_download.error->refusal.text
                                                                    : "");  // the refused one, then this
  EXPECT_EQ(engine_.created[1].url, "http://127.0.0.1:9/a.bin");
  EXPECT_FALSE(app_.new_download.open);
}

// Pause turns into Resume under the keyboard and back; after a Remove the row that takes
// the removed one's place has it.
TEST_F(FramesKeyboard, TheKeyboardStaysOnTheRowThroughPauseResumeAndRemove) {
  engine_.jobs = {keyboard_job(1, JobStatus::Downloading, 1 << 20), keyboard_job(2, JobStatus::Paused, 1 << 20),
                  keyboard_job(3, JobStatus::Completed, 4 << 20)};
  ASSERT_TRUE(settled());
  ASSERT_TRUE(tab_to("Pause"));
  ui_.press_key(frame(), ImGuiKey_Enter);
  EXPECT_EQ(engine_.paused, std::vector<JobId>{id_of(1)});
  engine_.jobs[0].status = JobStatus::Paused;
  ASSERT_TRUE(passes_until([&] { return ring_on("Resume", 0); }));
  ui_.press_key(frame(), ImGuiKey_Enter);
  EXPECT_EQ(engine_.resumed, std::vector<JobId>{id_of(1)});
  engine_.jobs[0].status = JobStatus::Downloading;
  ASSERT_TRUE(passes_until([&] { return ring_on("Pause"); }));

  ASSERT_TRUE(tab_to("Remove", 0));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(app_.modal.get<RemoveDialog>());
  EXPECT_EQ(app_.modal.get<RemoveDialog>()->id, id_of(1));
  ASSERT_TRUE(tab_to("List only"));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_EQ(engine_.removed.size(), 1u);
  EXPECT_EQ(engine_.removed[0].first, id_of(1));
  engine_.jobs.erase(engine_.jobs.begin());
  // The second row is now the first, and its Remove has the keyboard.
  ASSERT_TRUE(passes_until([&] { return !app_.modal.get<RemoveDialog>() && ring_on("Remove", 0); }));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(app_.modal.get<RemoveDialog>());
  EXPECT_EQ(app_.modal.get<RemoveDialog>()->id, id_of(2));
  // Removing the last row hands the keyboard to the row before it.
  ASSERT_TRUE(tab_to("Cancel"));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(passes_until([&] { return !app_.modal.get<RemoveDialog>(); }));
  ASSERT_TRUE(tab_to("Remove", 1));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(app_.modal.get<RemoveDialog>());
  EXPECT_EQ(app_.modal.get<RemoveDialog>()->id, id_of(3));
  ASSERT_TRUE(tab_to("List only"));
  ui_.press_key(frame(), ImGuiKey_Enter);
  engine_.jobs.pop_back();
  ASSERT_TRUE(passes_until([&] { return !app_.modal.get<RemoveDialog>() && ring_on("Remove", 0); }));
}

// A folder refused as relative: "Save to" takes the keyboard, in the form and in the
// Browser download dialog.
TEST_F(FramesKeyboard, ARefusedFolderTakesTheKeyboard) {
  ui_.frame(frame());
  ui_.press_key_code(frame(), GLFW_KEY_N, true);
  ASSERT_TRUE(app_.new_download.open);
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), "http://127.0.0.1:9/a.bin");
  app_.new_download.texts.save_dir = "dl/form";
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return ui_.shows("is not a full path: start it with / or ~/"); }));
  ASSERT_TRUE(settle([&] { return active_text() == "dl/form"; }));
  EXPECT_TRUE(engine_.created.empty());
  ui_.press_key(frame(), ImGuiKey_Escape);
  ASSERT_TRUE(tab_to("Cancel"));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_FALSE(app_.new_download.open);

  engine_.captures = {{"https://cdn.test/one.bin", "one.bin", {}, std::nullopt, std::nullopt}};
  take_pending_capture(app_);
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  app_.modal.get<BrowserPrompt>()->folder = "dl/prompt";
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));  // the link field
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return ui_.shows("is not a full path: start it with / or ~/"); }));
  ASSERT_TRUE(settle([&] { return active_text() == "dl/prompt"; }));
  EXPECT_TRUE(engine_.created.empty());
}

}  // namespace

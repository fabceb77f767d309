// The download window's keyboard, laid out in a headless ImGui context against a small
// local API of our test server: Enter in the form starts it, the field to mend takes the
// keyboard after a refusal, Enter in the fresh-link field sends the link, and the button
// that replaces Pause keeps the keyboard; the New form's size line under the link.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <string>

#include "dialog/download_window.h"
#include "support/headless_ui.h"
#include "support/http_test_server.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using wendrill_core::DownloadJob;
using wendrill_core::JobStatus;
using wendrill_test::HeadlessUi;

const auto kId = *wendrill_core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

DownloadJob job(JobStatus status) {
  DownloadJob j;
  j.id = kId;
  j.url = "http://127.0.0.1/a.bin";
  j.filename = "a.bin";
  j.save_path = "/tmp/dl/a.bin";
  j.status = status;
  j.total_bytes = 1 << 20;
  j.downloaded_bytes = 1 << 18;
  return j;
}

class DownloadWindowKeyboard : public ::testing::Test {
 protected:
  void open(const DialogMode& mode) {
    app_ = std::make_unique<DownloadWindowApp>(
        new_download_window_app(mode, api_.url(""), ApiClient(), "/home/user/dl", WindowClock::now()));
  }
  // One frame as the window runs it: the slot's copy, the panel, then what it asked for.
  HeadlessUi::Draw frame() {
    return [this] {
      if (!polled_.job) polled_ = app_->job_slot->copy();
      WindowIntents intents;
      download_window_panel(polled_, *app_, intents);
      if (intents.command) commands_.push_back(*intents.command);
      intents.command.reset();
      (void)apply_window_intents(*app_, polled_, intents);
    };
  }
  bool settle(const std::function<bool()>& done) { return ui_.frames_until(frame(), done); }
  bool wait(const std::function<bool()>& done) { return ui_.wait_until(frame(), done, 10s); }
  // The text of the field that has the keyboard, none when no field has it.
  std::optional<std::string> typing_in() const {
    const ImGuiContext& g = *ui_.context();
    if (g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId) return std::nullopt;
    return std::string(g.InputTextState.TextA.Data);
  }
  // Whether the keyboard's ring is on the control drawn with `text` in the last frame.
  bool ring_on(std::string_view text) const {
    const ImGuiContext& g = *ui_.context();
    const auto at = ui_.find_text(text);
    if (g.NavId == 0 || !g.NavIdIsAlive || g.NavDisableHighlight || g.NavWindow == nullptr || !at) return false;
    return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]).Contains(at->GetCenter());
  }

  wendrill_test::HttpTestServer api_;
  std::unique_ptr<DownloadWindowApp> app_;
  PolledJob polled_;
  std::vector<std::string> commands_;
  HeadlessUi ui_{ImVec2(560, 580)};
};

TEST_F(DownloadWindowKeyboard, EnterInTheFormStartsAndTheFieldToMendTakesTheKeyboard) {
  api_.on("/api/downloads", wendrill_test::status_handler(400, R"({"error":"unsupported link"})"));
  NewDialog fresh;
  open(DialogMode{fresh});
  // The link field has the keyboard at once; Enter on an empty link: the error, and it keeps it.
  ASSERT_TRUE(settle([&] { return typing_in().has_value(); }));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return ui_.shows("Paste a file URL first."); }));
  ASSERT_TRUE(settle([&] { return typing_in() == ""; }));
  ui_.type(frame(), "http://127.0.0.1:9/a.bin");
  // Tab to "Save to"; a relative folder is refused, and "Save to" keeps the keyboard.
  ui_.press_key(frame(), ImGuiKey_Tab);
  ui_.press_key(frame(), ImGuiKey_Tab);
  ASSERT_TRUE(settle([&] { return typing_in() == "/home/user/dl"; }));
  ui_.press_key(frame(), ImGuiKey_A, true);
  ui_.type(frame(), "dl/here");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return ui_.shows("is not a full path: start it with / or ~/"); }));
  ASSERT_TRUE(settle([&] { return typing_in() == "dl/here"; }));
  EXPECT_EQ(api_.request_count(), 0u);
  // Enter from the mended folder starts it; the API's refusal hands the keyboard to the link.
  ui_.press_key(frame(), ImGuiKey_A, true);
  ui_.type(frame(), "/home/user/here");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(wait([&] { return ui_.shows(R"({"error":"unsupported link"})"); }));
  ASSERT_TRUE(settle([&] { return typing_in() == "http://127.0.0.1:9/a.bin"; }));
  const auto sent = api_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_NE(sent[0].body.find(R"("save_dir":"/home/user/here")"), std::string::npos) << sent[0].body;
}

// The size line comes from the window's own probe runtime; the window's end stops a probe
// whose server holds its answer, before the probe would go on to its one-byte GET.
TEST_F(DownloadWindowKeyboard, TheNewFormShowsTheLinksSizeAndItsEndStopsAHeldProbe) {
  wendrill_test::HttpTestServer web;  // not the API, which the probe never asks
  web.on("/f.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.body = std::string(1536, 'f');
    return r;
  });
  web.on("/held.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.delay = 30s;
    return r;
  });
  open(DialogMode{NewDialog{}});
  ASSERT_TRUE(settle([&] { return typing_in().has_value(); }));
  ui_.type(frame(), web.url("/f.bin"));
  ASSERT_TRUE(wait([&] { return ui_.shows("Size: 1.5 KB"); }));
  ui_.press_key(frame(), ImGuiKey_A, true);
  ui_.type(frame(), web.url("/held.bin"));
  ASSERT_TRUE(wait([&] { return ui_.shows("Checking size..."); }));
  ASSERT_TRUE(web.wait_for_requests(2, 10s));
  EXPECT_EQ(app_->probes->running(), 1u);
  app_.reset();  // the window's end
  EXPECT_EQ(web.request_count(), 2u);
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST_F(DownloadWindowKeyboard, EnterInTheFreshLinkFieldSendsTheLink) {
  const std::string refresh = "/api/downloads/" + kId.to_string() + "/refresh";
  api_.on(refresh, wendrill_test::status_handler(200, "{}"));
  open(DialogMode{DownloadDialog{kId}});
  polled_.job = job(JobStatus::Paused);
  polled_.job->link_expired = true;
  polled_.job->error = "The download link expired. Waiting for a fresh link to continue.";
  // The field takes the keyboard as the panel shows.
  ASSERT_TRUE(settle([&] { return typing_in() == ""; }));
  ui_.type(frame(), "  https://cdn.test/a.bin?fresh=1 ");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(api_.wait_for_requests(1, 10s));
  const auto sent = api_.requests();
  EXPECT_EQ(sent[0].path, refresh);
  EXPECT_EQ(sent[0].body, R"({"url":"https://cdn.test/a.bin?fresh=1"})");
}

TEST_F(DownloadWindowKeyboard, TheButtonThatReplacesPauseKeepsTheKeyboard) {
  open(DialogMode{DownloadDialog{kId}});
  polled_.job = job(JobStatus::Downloading);
  ui_.frame(frame());
  // Tab from the top reaches "Pause".
  for (int i = 0; i < 10 && !ring_on("Pause"); ++i) ui_.press_key(frame(), ImGuiKey_Tab);
  ASSERT_TRUE(ring_on("Pause"));
  ui_.press_key(frame(), ImGuiKey_Enter);
  EXPECT_EQ(commands_, std::vector<std::string>{"pause"});
  // The job is paused: "Resume" stands in its place with the ring, and Enter presses it.
  polled_.job->status = JobStatus::Paused;
  ASSERT_TRUE(settle([&] { return ring_on("Resume"); }));
  ui_.press_key(frame(), ImGuiKey_Enter);
  EXPECT_EQ(commands_, (std::vector<std::string>{"pause", "resume"}));
  polled_.job->status = JobStatus::Downloading;
  ASSERT_TRUE(settle([&] { return ring_on("Pause"); }));
}

}  // namespace
}  // namespace wendrill

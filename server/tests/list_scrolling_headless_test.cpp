// The Queue page's list of a long history, scrolled by the wheel and the keys in a
// headless ImGui context: each moves a share of what the list shows, not a few lines.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

#include "support/headless_ui.h"
#include "support/main_window_headless.h"
#include "support/recording_hooks.h"
#include "ui/main_window.h"

namespace {

using namespace wendrill::ui;

ImGuiWindow* window_named(std::string_view part) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (std::string_view(w->Name).find(part) != std::string_view::npos) return w;
  }
  return nullptr;
}

TEST(ListScrollingHeadless, WheelNotchesAndKeysMoveThroughTheList) {
  wendrill_test::RecordingHooks engine;
  MainApp app;
  app.hooks = engine.hooks();
  std::vector<Job> jobs;
  for (int n = 1; n <= 1000; ++n) {
    Job j;
    j.id = wendrill_test::numbered_job_id(n);
    j.filename = "file" + std::to_string(n) + ".bin";
    j.url = "https://example.com/" + j.filename;
    j.save_path = "/home/user/Downloads/" + j.filename;
    j.status = JobStatus::Completed;
    j.created_at = 2000 - n;
    j.total_bytes = j.downloaded_bytes = 1 << 20;
    jobs.push_back(j);
  }
  engine.jobs = jobs;
  app.model.jobs.replace_all(jobs);
  wendrill_test::HeadlessUi ui;
  const auto frame = [&] { layout_main_window(app); };
  // Laid out once the list shows its rows and two frames in a row give it the same place.
  ImGuiWindow* list = nullptr;
  ImRect last_place;
  float last_max = -1;
  ASSERT_TRUE(ui.frames_until(frame, [&] {
    list = window_named("##queue-list");
    if (list == nullptr) return false;
    const ImRect& r = list->InnerRect;
    const bool same = r.Min.x == last_place.Min.x && r.Min.y == last_place.Min.y && r.Max.x == last_place.Max.x &&
                      r.Max.y == last_place.Max.y && list->ScrollMax.y == last_max;
    last_place = list->InnerRect;
    last_max = list->ScrollMax.y;
    return same && last_max > 0;
  }));
  const float view = list->InnerRect.GetHeight();
  ASSERT_GT(view, 200);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = list->InnerRect.GetCenter();
  ui.frame(frame);
  ASSERT_EQ(list->Scroll.y, 0);

  // One notch down, then one back up: each moves the list once, by a sixth of the view.
  io.MouseWheel = -1;
  ASSERT_TRUE(ui.frames_until(frame, [&] { return list->Scroll.y != 0; }));
  EXPECT_NEAR(list->Scroll.y, view / 6, 1.0f);
  ui.frame(frame);
  EXPECT_NEAR(list->Scroll.y, view / 6, 1.0f) << "one notch moves the list once";
  const float one_notch = list->Scroll.y;
  io.MouseWheel = 1;
  ASSERT_TRUE(ui.frames_until(frame, [&] { return list->Scroll.y != one_notch; }));
  EXPECT_EQ(list->Scroll.y, 0);

  ui.press_key(frame, ImGuiKey_PageDown);
  EXPECT_NEAR(list->Scroll.y, view, 1.0f);
  ui.press_key(frame, ImGuiKey_End);
  EXPECT_GT(list->Scroll.y, 100 * view) << "the end of 1000 rows";
  EXPECT_NEAR(list->Scroll.y, list->ScrollMax.y, view / 4);
  const float at_end = list->Scroll.y;
  ui.press_key(frame, ImGuiKey_PageUp);
  // About a view up (the keyboard's place may move the list a little further).
  EXPECT_GE(at_end - list->Scroll.y, view * 3 / 4);
  EXPECT_LE(at_end - list->Scroll.y, view * 3 / 2);
  ui.press_key(frame, ImGuiKey_Home);
  EXPECT_EQ(list->Scroll.y, 0);
}

}  // namespace

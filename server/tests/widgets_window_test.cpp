// The drawing helpers in a real window under Xvfb: their colours as painted.
#include <gtest/gtest.h>
#include <imgui.h>

#include "support/window_test.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"
#include "window/window_session.h"

namespace {

using namespace wendrill::ui;

using WidgetsWindow = wendrill_test::WindowTest;
using wendrill_test::Pixels;

TEST_F(WidgetsWindow, HelpersPaintTheThemeColours) {
  auto opened = WindowSession::open(WindowConfig{"widgets", 900, 600, 0, 0, false, 64, ""});
  ASSERT_TRUE(opened.ok()) << opened.error();
  WindowSession& session = **opened;

  Job job;
  job.phase = "Verifying checksum";
  job.checksum_state = "verified";
  job.scan_state = "threat";
  job.note = "Saved to Videos";
  std::vector<Chunk> chunks(4);
  for (int i = 0; i < 4; ++i) {
    chunks[i].start = i * 100;
    chunks[i].end = i * 100 + 99;
  }
  chunks[0].written = 100;
  chunks[1].written = 50;
  chunks[3].end = UINT64_MAX - 1;  // open-ended, nothing written yet

  Pixels shot;
  std::uint8_t page = 1;
  for (int frame = 0; frame < 4; ++frame) {
    session.wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(session.begin_frame());
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar(3);
    ImGui::SetCursorPos(ImVec2(10, 10));
    progress_bar(1.0f, 400);
    ImGui::SetCursorPos(ImVec2(10, 40));
    progress_bar(0.25f, 400);
    ImGui::SetCursorPos(ImVec2(10, 70));
    progress_bar(0.001f, 400);  // narrower than a point: the track alone
    ImGui::SetCursorPos(ImVec2(10, 100));
    chunk_bar(chunks, 400);
    ImGui::SetCursorPos(ImVec2(10, 130));
    for (int s = 0; s <= 6; ++s) {
      status_badge(static_cast<JobStatus>(s));
      ImGui::SameLine();
    }
    ImGui::SetCursorPos(ImVec2(10, 180));
    ImGui::BeginGroup();
    caption(job);
    ImGui::EndGroup();
    ImGui::SetCursorPos(ImVec2(10, 280));
    card("Throughput", "1.5 MB/s");
    ImGui::SetCursorPos(ImVec2(500, 280));
    label(heading_medium("Settings"));
    ImGui::SetCursorPos(ImVec2(500, 330));
    ImGui::BeginGroup();
    nav_button(page, 1, "Files", true);
    ImGui::EndGroup();
    ImGui::End();
    session.end_frame([&](int w, int h) { shot = Pixels::read(w, h); });
  }
  wendrill_test::save_screenshot(shot, "widgets.png");

  // The display face falls back to the text font for glyphs it lacks.
  ImFont* display = font(FontFamily::Display, 24);
  ASSERT_NE(display, font(FontFamily::Proportional, 24));
  EXPECT_NE(display->FindGlyphNoFallback(U'A'), nullptr);
  EXPECT_NE(display->FindGlyphNoFallback(0x25B6), nullptr);  // a shape only the text font has
  EXPECT_NE(font(FontFamily::Proportional, kBodySize)->FindGlyphNoFallback(0x0416), nullptr);  // Cyrillic

  const int r = static_cast<int>(pt(4));
  // Full bar: the start colour in the left dot, the end colour in the right one.
  EXPECT_EQ(shot.at(10 + r, 10 + r), palette::kAccentLight);
  EXPECT_EQ(shot.at(410 - r, 10 + r), (Rgba{255, 106, 0}));
  // A quarter: filled on the left, track on the right.
  EXPECT_EQ(shot.at(300, 40 + r), palette::kRecessed);
  EXPECT_EQ(shot.at(10 + r, 40 + r), palette::kAccentLight);
  // Almost nothing: no fill at all.
  EXPECT_EQ(shot.count(palette::kAccentLight, 0, 70, 450, 70 + 2 * r), 0);
  EXPECT_EQ(shot.at(10 + r, 70 + r), palette::kRecessed);
  // Chunks: segment width (400 - 3 * 3pt) / 4; the first full, the second half, the rest empty.
  const float seg = (400 - 3 * pt(3)) / 4;
  const int cy = 100 + static_cast<int>(pt(3));
  EXPECT_EQ(shot.at(10 + static_cast<int>(seg / 2), cy), palette::kAccent);
  EXPECT_EQ(shot.at(10 + static_cast<int>(seg + pt(3) + seg * 0.25f), cy), palette::kAccent);
  EXPECT_EQ(shot.at(10 + static_cast<int>(seg + pt(3) + seg * 0.75f), cy), palette::kOutline);
  EXPECT_EQ(shot.at(10 + static_cast<int>(3 * (seg + pt(3)) + seg / 2), cy), palette::kOutline);
  // Status pills in their fills.
  for (Rgba fill : {palette::kWaitingFill, palette::kAccentDark, palette::kSuccessFill, palette::kDangerFill}) {
    EXPECT_GT(shot.count(fill, 0, 125, 900, 170), 200) << int(fill.r) << "," << int(fill.g) << "," << int(fill.b);
  }
  // Caption: the verified and threat badges.
  EXPECT_GT(shot.count(palette::kSuccessFill, 0, 175, 900, 260), 300);
  EXPECT_GT(shot.count(palette::kDangerFill, 0, 175, 900, 260), 300);
  // Card and navigation entry.
  EXPECT_GT(shot.count(palette::kWindow, 0, 275, 450, 400), 5000);
  EXPECT_GT(shot.count(palette::kAccentDark, 500, 330, 900, 400), 5000);
  EXPECT_GT(shot.count(palette::kAccent, 500, 330, 900, 400), 100);  // accent bar, text and dot
}

}  // namespace

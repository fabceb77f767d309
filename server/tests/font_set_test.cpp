// Names in any script, drawn headless in the program's theme: characters the
// embedded faces lack are loaded between frames (from the text face where it
// has them, else from the fallback face) at every text size, a character no
// face has is asked for once, and long names are cut with an ellipsis.
#include "ui/font_set.h"

#include <gtest/gtest.h>

#include "support/headless_ui.h"
#include "json/utf8.h"
#include "ui/widgets.h"

namespace {

using namespace wendrill::ui;

bool has_glyph(float size, ImWchar c) {
  return font(FontFamily::Proportional, size)->FindGlyphNoFallback(c) != nullptr;
}

TEST(FontSet, CharactersOfNamesAreLoadedBetweenFrames) {
  wendrill_test::HeadlessUi ui;
  const struct {
    const char* name;
    ImWchar c;
  } names[] = {
      {"\u6620\u753b\u306e\u4e88\u544a.mp4", 0x6620},  // Japanese: from the fallback face
      {"\u4e2d\u6587\u6587\u4ef6.zip", 0x6587},        // Chinese
      {"\u05e9\u05dc\u05d5\u05dd.txt", 0x05e9},        // Hebrew: the text face has it
  };
  for (const auto& n : names) EXPECT_FALSE(has_glyph(15, n.c)) << n.name;
  ui.window_frame([&] {
    for (const auto& n : names) text(n.name, 15);
  });
  ui.window_frame([] {});  // the atlas is built again before this frame
  for (const auto& n : names) {
    for (float size : {15.0f, kBodySize, 11.0f, 9.0f}) EXPECT_TRUE(has_glyph(size, n.c)) << n.name << " " << size;
  }

  // A character no face has is asked for once, not in every frame.
  const std::string none = "\ue000.bin";
  ui.window_frame([&] { text(none, 12); });
  EXPECT_TRUE(ui.fonts().extra_characters().contains(0xE000));
  ui.window_frame([&] { text(none, 12); });
  EXPECT_FALSE(ui.fonts().rebuild_if_needed(*ImGui::GetIO().Fonts));
}

TEST(FontSet, LongNamesAreCutWithAnEllipsis) {
  wendrill_test::HeadlessUi ui;
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "\u00e9t\u00e9-\u0434\u0430\u0447\u0430-";
  long_name += ".mkv";
  ui.window_frame([&] {
    ImGui::PushFont(font(FontFamily::Proportional, 15));
    const struct {
      std::string text;
      float width;
    } cases[] = {{long_name, 300}, {long_name, 2}, {"short.bin", 300}};
    for (const auto& c : cases) {
      const std::string cut = fit_with_ellipsis(c.text, c.width);
      EXPECT_TRUE(wendrill_core::json::is_valid_utf8(cut)) << c.width;
      if (c.text == "short.bin") {
        EXPECT_EQ(cut, c.text);
        continue;
      }
      EXPECT_TRUE(cut.ends_with("\u2026"));
      const std::string kept = cut.substr(0, cut.size() - 3);
      EXPECT_TRUE(c.text.starts_with(kept));
      if (c.width > 100) {
        EXPECT_LE(ImGui::CalcTextSize(cut.c_str()).x, c.width);
        EXPECT_GT(ImGui::CalcTextSize(cut.c_str()).x, c.width - 30);  // not cut more than it must
      }
    }
    ImGui::PopFont();

    // Drawn in a narrow column, the line ends inside it.
    ImGui::BeginChild("##column", ImVec2(300, 100));
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    one_line_text(long_name, -1, 15);
    EXPECT_LE(ImGui::GetItemRectMax().x, right + 0.5f);
    ImGui::EndChild();
  });
}

}  // namespace

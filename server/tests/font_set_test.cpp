// Names in any script, drawn headless in the program's theme: characters the
// embedded faces lack are loaded between frames (from the text face where it
// has them, else from the fallback face) at every text size, a character no
// face has is asked for once, emoji beyond U+FFFF are drawn in colour from the
// emoji face, and long names are cut with an ellipsis.
#include "widgets/font_set.h"

#include <gtest/gtest.h>

#include "support/headless_ui.h"
#include "json/utf8.h"
#include "widgets/emoji_face.h"
#include "widgets/widgets.h"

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
    for (float size : {15.0f, kBodySize, 11.0f, 10.5f}) EXPECT_TRUE(has_glyph(size, n.c)) << n.name << " " << size;
  }

  // A character no face has is asked for once, not in every frame.
  const std::string none = "\ue000.bin";
  ui.window_frame([&] { text(none, 12); });
  EXPECT_TRUE(ui.fonts().extra_characters().contains(0xE000));
  ui.window_frame([&] { text(none, 12); });
  EXPECT_FALSE(ui.fonts().rebuild_if_needed(*ImGui::GetIO().Fonts));
}

TEST(FontSet, EmojiOfNamesAreDrawnInColourFromTheEmojiFace) {
  wendrill_test::HeadlessUi ui;
  const std::string name = "\U0001F4E6 parcel.zip";
  EXPECT_FALSE(has_glyph(15, 0x1F4E6));
  ui.window_frame([&] { text(name, 15); });
  ui.window_frame([&] { text(name, 15); });  // the atlas now has the picture
  // Drawn as its own glyph, not as the fallback box.
  EXPECT_TRUE(ui.shows(name));

  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ASSERT_NE(atlas.TexPixelsRGBA32, nullptr);
  for (float size : {15.0f, kBodySize, 11.0f, 10.5f}) {
    const ImFont* f = font(FontFamily::Proportional, size);
    const ImFontGlyph* g = f->FindGlyphNoFallback(0x1F4E6);
    ASSERT_NE(g, nullptr) << size;
    EXPECT_TRUE(g->Colored) << size;  // not tinted with the text's colour
    // It fills the text's line and no more.
    EXPECT_NEAR(g->Y1 - g->Y0, f->FontSize, 1.0f) << size;
    EXPECT_GE(g->Y0, 0.0f) << size;
    EXPECT_GT(g->AdvanceX, f->FontSize * 0.8f) << size;
    // Its pixels in the atlas are the picture's colours, not the white of text glyphs.
    int opaque = 0, coloured = 0;
    const int x0 = static_cast<int>(g->U0 * atlas.TexWidth), x1 = static_cast<int>(g->U1 * atlas.TexWidth);
    const int y0 = static_cast<int>(g->V0 * atlas.TexHeight), y1 = static_cast<int>(g->V1 * atlas.TexHeight);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const ImU32 px = atlas.TexPixelsRGBA32[y * atlas.TexWidth + x];
        const unsigned r = px & 0xFF, gr = (px >> 8) & 0xFF, b = (px >> 16) & 0xFF, a = px >> 24;
        if (a < 128) continue;
        ++opaque;
        coloured += r != gr || gr != b;
      }
    }
    EXPECT_GT(opaque, (x1 - x0) * (y1 - y0) / 4) << size;
    EXPECT_GT(coloured, opaque / 2) << size;
  }
  // The characters the other faces draw still come from them.
  EXPECT_FALSE(ui.fonts().rebuild_if_needed(*ImGui::GetIO().Fonts));
  EXPECT_FALSE(font(FontFamily::Proportional, 15)->FindGlyphNoFallback('p')->Colored);
}

TEST(FontSet, FacesWithoutColourPicturesGiveNoEmoji) {
  const std::string text_face = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  for (const std::string& path : {std::string("/nonexistent/emoji.ttf"), text_face}) {
    const EmojiFace face(path);
    EXPECT_FALSE(face.is_open()) << path;
    EXPECT_FALSE(face.load(0x1F4E6).has_value()) << path;
  }
  const EmojiFace emoji(FontSet::default_emoji_font());
  ASSERT_TRUE(emoji.is_open());
  EXPECT_FALSE(emoji.load(0x10FFFD).has_value());  // a character it lacks
  const auto strike = emoji.load(0x1F4E6);
  ASSERT_TRUE(strike.has_value());
  for (std::uint32_t height : {1u, 13u, 21u}) {
    const EmojiPicture fitted = fit_emoji(*strike, height);
    EXPECT_EQ(fitted.image.height, height);
    EXPECT_EQ(fitted.image.pixels.size(), std::size_t{fitted.image.width} * height * 4);
  }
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

// Characters beyond U+FFFF in the window's text fields, drawn headless: an
// emoji typed or pasted stays itself in the field's text and on screen.
#include <gtest/gtest.h>

#include "support/headless_ui.h"
#include "widgets/form_widgets.h"

namespace {

using wendrill_test::HeadlessUi;

TEST(EmojiField, KeepsAnEmojiTypedOrPasted) {
  const std::string link = "https://example.test/\U0001F4E6/box-\U0001F600.zip";
  for (const bool paste : {false, true}) {
    SCOPED_TRACE(paste ? "pasted" : "typed");
    HeadlessUi ui;
    std::string value;
    const HeadlessUi::Draw draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##form", nullptr, ImGuiWindowFlags_NoDecoration);
      wendrill::ui::text_field("##link", value, "https://", 440);
      ImGui::End();
    };
    ui.frame(draw);
    ASSERT_TRUE(ui.click_text(draw, "https://"));
    ASSERT_TRUE(ui.frames_until(draw, [] { return ImGui::GetIO().WantTextInput; }));
    if (paste) {
      ImGui::SetClipboardText(("x" + link).c_str());
      ui.press_key(draw, ImGuiKey_V, true);
      ui.press_key(draw, ImGuiKey_Home);
      ui.press_key(draw, ImGuiKey_Delete);  // edited after the paste: the emoji stay
    } else {
      ui.type(draw, link);
    }
    EXPECT_EQ(value, link);
    // Once the atlas has the emoji, the field shows them rather than boxes.
    EXPECT_TRUE(ui.holds_within(
        draw, [&] { return ui.shows(link); }, 10));
  }
}

}  // namespace

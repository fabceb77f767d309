// Right-to-left text in the order it is drawn: a line's letters as its reader sees them,
// left to right on screen, and text of left-to-right scripts untouched.
#include "widgets/bidi_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/headless_ui.h"
#include "widgets/field_text.h"
#include "widgets/form_widgets.h"
#include "widgets/widgets.h"

namespace {

using wendrill::ui::display_order;
using wendrill::ui::display_order_lines;
using wendrill::ui::field_layout;
using wendrill::ui::FieldLayout;

// Every character ten wide: edges fall on the tens.
FieldLayout tens(std::u32string_view stored) {
  return field_layout(stored, [](char32_t) { return 10.0f; });
}

TEST(BidiText, LinesComeInDisplayOrder) {
  struct Case {
    const char* stored;
    const char* drawn;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"", ""},
      {"\u05e9\u05dc\u05d5\u05dd", "\u05dd\u05d5\u05dc\u05e9"},                    // Hebrew word
      {"\u05e9\u05dc\u05d5\u05dd.txt", "txt.\u05dd\u05d5\u05dc\u05e9"},            // a Hebrew name leads
      {"file-\u05e9\u05dc\u05d5\u05dd.bin", "file-\u05dd\u05d5\u05dc\u05e9.bin"},  // a Latin name leads
      {"\u05d0\u05d1 12 \u05d2", "\u05d2 12 \u05d1\u05d0"},                        // numbers keep their order
      {"caf\u00e9 \u00fcber \u4e2d\u6587", "caf\u00e9 \u00fcber \u4e2d\u6587"},    // no right-to-left letter
  };
  for (const Case& c : cases) EXPECT_EQ(display_order(c.stored), c.drawn) << c.stored;
  // Arabic letters are joined as well as turned: meem drawn first (leftmost), alone,
  // then lam-alef as one form, then seen's initial form.
  EXPECT_EQ(display_order("\u0633\u0644\u0627\u0645"), "\ufee1\ufefc\ufeb3");
  EXPECT_EQ(display_order_lines("\u05d0\u05d1\nab\n\u05d2\u05d3"), "\u05d1\u05d0\nab\n\u05d3\u05d2");
  // A title the desktop lays out: the name is a unit of its own direction, in stored order.
  EXPECT_EQ(wendrill::ui::isolated("\u05e9\u05dc\u05d5\u05dd.txt"), "\u2068\u05e9\u05dc\u05d5\u05dd.txt\u2069");
  EXPECT_EQ(wendrill::ui::isolated("report.pdf"), "report.pdf");
}

TEST(BidiText, DrawnTextReadsLeftToRightOnScreen) {
  wendrill_test::HeadlessUi ui;
  const auto draw = [] {
    wendrill::ui::text("\u05e9\u05dc\u05d5\u05dd.txt");
    wendrill::ui::one_line_text("\u05d0\u05d1\u05d2 file");
  };
  ASSERT_TRUE(ui.frames_until(draw, [&] { return ui.shows("txt.\u05dd\u05d5\u05dc\u05e9"); }));
  EXPECT_TRUE(ui.shows("file \u05d2\u05d1\u05d0"));
  EXPECT_FALSE(ui.shows("\u05e9\u05dc\u05d5\u05dd"));
}

// The caret goes through the text as stored and stands where its character is drawn:
// before a right-to-left letter on its right side, after the last one on its left.
TEST(BidiText, ACaretInRightToLeftTextStandsWhereItsLetterIsDrawn) {
  struct Case {
    std::u32string stored;
    std::vector<float> caret;  // at cursor 0 .. length
  };
  const Case cases[] = {
      {U"abc", {0, 10, 20, 30}},
      {U"\u05d0\u05d1\u05d2", {30, 20, 10, 0}},  // drawn gimel, bet, alef
      // Hebrew then a Latin word, in a right-to-left line: "ab" drawn leftmost.
      {U"\u05d0\u05d1 ab", {50, 40, 30, 0, 10, 20}},
      // A Hebrew word inside a Latin line.
      {U"x \u05d0\u05d1 y", {0, 10, 40, 30, 40, 50, 60}},
  };
  for (const Case& c : cases) {
    const FieldLayout f = tens(c.stored);
    std::vector<float> got;
    for (int i = 0; i <= static_cast<int>(c.stored.size()); ++i) got.push_back(f.caret_x(i));
    EXPECT_EQ(got, c.caret) << c.stored.size();
  }
  EXPECT_EQ(tens(U"").caret_x(0), 0.0f);
  // A selection of the first two stored letters of a Hebrew word covers the two drawn rightmost.
  const FieldLayout f = tens(U"\u05d0\u05d1\u05d2");
  EXPECT_EQ(f.spans(0, 2), (std::vector<std::pair<float, float>>{{10.0f, 30.0f}}));
  const FieldLayout mixed = tens(U"x \u05d0\u05d1 y");
  EXPECT_EQ(mixed.spans(0, 3), (std::vector<std::pair<float, float>>{{0.0f, 20.0f}, {30.0f, 40.0f}}));
}

// Typed into a field, Hebrew and Arabic are drawn as a label draws them, while the
// field is edited and after; the field keeps the text as typed.
TEST(BidiText, TextTypedIntoAFieldIsDrawnInDisplayOrder) {
  wendrill_test::HeadlessUi ui;
  std::string value;
  bool focus = false, active = false;
  const auto draw = [&] {
    if (focus) ImGui::SetKeyboardFocusHere();
    focus = false;
    wendrill::ui::text_field("##typed", value, nullptr, 400);
    active = ImGui::IsItemActive();
  };
  for (const std::string typed : {"\u05e9\u05dc\u05d5\u05dd.txt", "\u0633\u0644\u0627\u0645 12"}) {
    SCOPED_TRACE(typed);
    ImGui::SetCurrentContext(ui.context());
    ImGui::ClearActiveID();
    value.clear();
    focus = true;
    ui.frame(draw);
    ASSERT_TRUE(ui.frames_until(draw, [&] { return active; }));
    ui.type(draw, typed);
    ASSERT_TRUE(ui.frames_until(draw, [&] { return value == typed && ui.shows(display_order(typed)); }))
        << "the field holds " << value;
    EXPECT_FALSE(ui.shows(typed)) << "not drawn as stored";
  }
  // Left alone, the field draws it the same way.
  ImGui::ClearActiveID();
  EXPECT_TRUE(ui.frames_until(draw, [&] { return !active && ui.shows(display_order(value)); }));
}

}  // namespace

// Right-to-left text in the order it is drawn: a line's letters as its reader sees them,
// left to right on screen, and text of left-to-right scripts untouched.
#include "widgets/bidi_text.h"

#include <gtest/gtest.h>

#include "support/headless_ui.h"
#include "widgets/widgets.h"

namespace {

using wendrill::ui::display_order;
using wendrill::ui::display_order_lines;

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

}  // namespace

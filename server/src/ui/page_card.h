#pragma once
// The card that frames the blocks of the Extensions and About pages, and
// their section captions.
#include <string_view>

#include "widgets/widgets.h"

namespace wendrill::ui {

// Fill (16, 16, 22), a 1-point (38, 38, 50) outline, radius 12, 14 points
// inside on every side; `width` pixels wide in all (0: as wide as its contents).
class PageCard {
 public:
  explicit PageCard(float width = 0);
  // The room inside a card `width` pixels wide.
  static float content_width(float width);

 private:
  Frame frame_;
};

// The caption in upper case, 10.5 points, muted.
void section_caption(std::string_view caption);

}  // namespace wendrill::ui

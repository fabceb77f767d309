#pragma once
// One line of text that may not fit: cut with an ellipsis, whole on hover.
// Draws into the current ImGui window; keeps no state.
#include <string>
#include <string_view>

#include "ui/theme.h"

namespace wendrill::ui {

// The text cut (with an ellipsis) to one line of `width` pixels in the
// current font; whole code points are dropped.
std::string cut_to_width(std::string_view s, float width);
// One line of text cut to the available width; the whole text shows on hover.
void one_line_text(std::string_view s, float size, Rgba colour);

}  // namespace wendrill::ui

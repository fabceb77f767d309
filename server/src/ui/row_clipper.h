#pragma once
// Draws only the rows of a long list that the current scrolling window shows, so the
// cost of a frame does not grow with the list. Rows may differ in height (an error
// line, a prompt): each row drawn is measured and remembered by its job's id, and a row
// not drawn yet counts as tall as the rows measured so far on average (or the guess
// given). The rows just above and below the view are drawn too, so Tab and the arrow
// keys reach the next row and the window scrolls it into view. Window's thread only.
#include <functional>
#include <unordered_map>
#include <span>

#include "widgets/job_view.h"

namespace wendrill::ui {

// Lists of up to this many rows are drawn whole.
inline constexpr std::size_t kClipRowsAbove = 24;

// Draws `draw(i)` for the rows i of `ids` that show, in order, at the places the rows
// before them leave; the cursor ends below the last row, the scroll range covers them all.
// `heights` keeps each drawn row's height (pixels, with the space after it). True when a
// row measured other than it was counted: the next frame places the rows anew.
bool draw_clipped_rows(std::span<const JobId> ids, std::unordered_map<JobId, float>& heights, float guess,
                       const std::function<void(std::size_t)>& draw);

// The user's scrolling of the list window being drawn: a wheel notch moves a sixth
// of what the list shows (ImGui's own step is a few lines, a fraction of one job's
// card), PageUp and PageDown a whole view, Home and End to the ends, while the
// pointer is over the list or the keyboard is in its page and no field is edited.
// Call inside the list's child window, opened with ImGuiWindowFlags_NoScrollWithMouse,
// before its rows.
void scroll_list_by_user();

}  // namespace wendrill::ui

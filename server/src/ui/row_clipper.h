#pragma once
// Draws only the rows of a long list that the current scrolling window shows, so the
// cost of a frame does not grow with the list. Rows may differ in height (an error
// line, a prompt): each row drawn is measured and remembered by its job's id, and a row
// not drawn yet counts as tall as the rows measured so far on average (or the guess
// given). The rows' places are worked out once and kept until the rows or a measure
// change, so a frame that changes nothing looks at the rows it draws and no others. The
// rows just above and below the view are drawn too, so Tab and the arrow keys reach the
// next row and the window scrolls it into view. Window's thread only.
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "widgets/job_view.h"

namespace wendrill::ui {

// Lists of up to this many rows are drawn whole.
inline constexpr std::size_t kClipRowsAbove = 24;

// What the clipper keeps of one list between frames.
struct RowPlaces {
  std::unordered_map<JobId, float> heights;  // pixels, each row as last drawn, with the space after it
  std::vector<float> starts;                 // each row's top from the list's top, then the list's end
  bool stale = true;                         // set when the list's rows change: `starts` is made anew
};

// Draws `draw(i)` for the rows i of `ids` that show, in order, at the places the rows
// before them leave; the cursor ends below the last row, the scroll range covers them all.
// The caller sets `places.stale` whenever `ids` changes. True when a row measured other
// than it was counted: the next frame places the rows anew.
bool draw_clipped_rows(std::span<const JobId> ids, RowPlaces& places, float guess,
                       const std::function<void(std::size_t)>& draw);

// The user's scrolling of the list window being drawn: a wheel notch moves a sixth
// of what the list shows (ImGui's own step is a few lines, a fraction of one job's
// card), PageUp and PageDown a whole view, Home and End to the ends, while the
// pointer is over the list or the keyboard is in its page and no field is edited.
// Call inside the list's child window, opened with ImGuiWindowFlags_NoScrollWithMouse,
// before its rows.
void scroll_list_by_user();

}  // namespace wendrill::ui

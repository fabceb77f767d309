#include "ui/row_clipper.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace wendrill::ui {

namespace {

// Every row's top from the measures kept; rows not measured yet count as the average.
void place_rows(std::span<const JobId> ids, RowPlaces& places, float guess) {
  std::unordered_map<JobId, float>& heights = places.heights;
  const std::size_t n = ids.size();
  // Rows gone from the list leave their measure behind.
  if (heights.size() > 2 * n) {
    std::unordered_map<JobId, float> kept;
    for (const JobId& id : ids) {
      if (auto it = heights.find(id); it != heights.end()) kept.insert(*it);
    }
    heights.swap(kept);
  }
  float sum = 0;
  for (const auto& [id, h] : heights) sum += h;
  const float unknown = heights.empty() ? guess : sum / static_cast<float>(heights.size());
  std::vector<float>& starts = places.starts;
  starts.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = heights.find(ids[i]);
    starts[i + 1] = starts[i] + (it == heights.end() ? unknown : it->second);
  }
  places.stale = false;
}

}  // namespace

bool draw_clipped_rows(std::span<const JobId> ids, RowPlaces& places, float guess,
                       const std::function<void(std::size_t)>& draw) {
  const std::size_t n = ids.size();
  if (n <= kClipRowsAbove) {
    for (std::size_t i = 0; i < n; ++i) draw(i);
    return false;
  }
  if (places.stale || places.starts.size() != n + 1) place_rows(ids, places, guess);
  const std::vector<float>& starts = places.starts;
  const float top = ImGui::GetCursorPosY();
  const float view_top = ImGui::GetScrollY() - top;
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  // The first row that ends below the view's top, the first that starts below its bottom.
  auto first =
      static_cast<std::size_t>(std::upper_bound(starts.begin() + 1, starts.end(), view_top) - starts.begin()) - 1;
  auto last =
      static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end() - 1, view_bottom) - starts.begin());
  if (first > 0) --first;
  last = std::min(n, last + 1);
  first = std::min(first, last);

  bool moved = false;
  bool remeasured = false;
  float drawn_shift = 0;  // measured minus counted, over the rows drawn
  ImGui::SetCursorPosY(top + starts[first]);
  for (std::size_t i = first; i < last; ++i) {
    const float before = ImGui::GetCursorPosY();
    draw(i);
    const float measured = ImGui::GetCursorPosY() - before;
    const float counted = starts[i + 1] - starts[i];
    if (std::fabs(measured - counted) > 0.5f) moved = true;
    drawn_shift += measured - counted;
    // A new measure moves the rows after it and the average: the places are made anew.
    auto [it, added] = places.heights.try_emplace(ids[i], measured);
    if (added || std::fabs(it->second - measured) > 0.5f) {
      it->second = measured;
      remeasured = true;
    }
  }
  // Room for the rows below, so the scroll range stays the whole list's.
  ImGui::SetCursorPosY(top + starts[n] + drawn_shift);
  if (remeasured) places.stale = true;
  return moved;
}

void scroll_list_by_user() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* list = ImGui::GetCurrentWindow();
  const float view = list->InnerRect.GetHeight();
  if (view <= 0) return;
  const ImGuiIO& io = g.IO;
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
  // The list's window leaves the wheel to us (ImGuiWindowFlags_NoScrollWithMouse).
  if (hovered && io.MouseWheel != 0 && !io.KeyCtrl) {
    ImGui::SetScrollY(list->Scroll.y - io.MouseWheel * std::floor(view / 6));
  }
  if (g.ActiveId != 0) return;  // a field being edited keeps Home and End
  const bool in_page = g.NavWindow != nullptr && g.NavWindow->RootWindow == list->RootWindow;
  if (!hovered && !in_page) return;
  const auto pressed = [&](ImGuiKey key) { return ImGui::IsKeyPressed(io.KeyMap[key], true); };
  if (pressed(ImGuiKey_PageUp)) {
    ImGui::SetScrollY(list->Scroll.y - view);
  } else if (pressed(ImGuiKey_PageDown)) {
    ImGui::SetScrollY(list->Scroll.y + view);
  } else if (pressed(ImGuiKey_Home)) {
    ImGui::SetScrollY(0);
  } else if (pressed(ImGuiKey_End)) {
    ImGui::SetScrollY(list->ScrollMax.y);
  }
}

}  // namespace wendrill::ui

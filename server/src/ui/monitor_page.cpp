/*
 * Draws the link monitor page: the throughput chart in a frame, then a line and a chunk bar for
 * each live transfer. The list of rows is kept in `live` between frames and made anew only when
 * the order of the jobs differs from the one it was made for.
 */
#include "ui/monitor_page.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "widgets/font_set.h"
#include "widgets/format.h"
#include "widgets/widgets.h"

namespace wendrill::ui {

void monitor_page(const JobModel& model, LiveRows& live) {
  label(heading_large("Link monitor"));
  text("Live throughput across every parallel chunk.", kBodySize, palette::kMuted);
  space(12);
  FrameStyle st;
  st.fill = palette::kWindow;
  st.outline = palette::kOutline;
  st.outline_width = 1;
  st.radius = 12;
  st.margin = ImVec4(14, 14, 14, 14);
  // The 28 points are the frame's left and right margins of 14 each; a window narrower than that
  // gives 0, not a negative width.
  const float chart_w = std::max(0.0f, ImGui::GetContentRegionAvail().x - pt(28));
  {
    Frame f(st);
    throughput_chart(model.throughput, chart_w);
  }
  space(12);
  // The rows are indexes into `model.jobs`, so they hold only for the order they were made with.
  if (live.order != model.jobs.order()) {
    live.rows = live_transfers(model.jobs);
    live.order = model.jobs.order();
  }
  for (std::size_t i : live.rows) {
    const Job& j = model.jobs[i];
    // The name gives way so that the speed stays in sight.
    const std::string speed = " \u00b7 " + format_rate(j.speed_bps);
    // Measured in the size the line is drawn in, or the name would be cut at the wrong place. With
    // 600 available and a speed 90 wide, the name gets 510.
    ImGui::PushFont(font(FontFamily::Proportional, kBodySize));
    const float speed_w = ImGui::CalcTextSize(speed.c_str()).x;
    note_glyphs(j.filename);
    const std::string name = fit_with_ellipsis(j.filename, ImGui::GetContentRegionAvail().x - speed_w);
    ImGui::PopFont();
    text(name + speed, kBodySize, palette::kStrong);
    chunk_bar(j.chunks);
    space(8);
  }
  if (live.rows.empty()) text("No active transfers.", kBodySize, palette::kMuted);
}

void throughput_chart(const ThroughputHistory& history, float width) {
  text(format_rate(history.newest()), 22, palette::kAccent);
  const float h = pt(160);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  // Drawing through the draw list does not move the cursor, so this item reserves the chart's
  // room; `p0` has to be read before it.
  ImGui::Dummy(ImVec2(width, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(p0, ImVec2(p0.x + width, p0.y + h), true);
  dl->AddRectFilled(p0, ImVec2(p0.x + width, p0.y + h), palette::kRecessed.u32(), pt(8));
  const auto points = chart_points(history.samples(), p0.x, p0.y, width, h, pt(4));
  // A line needs two points; with fewer, only the background shows.
  if (points.size() >= 2) {
    std::vector<ImVec2> line;
    line.reserve(points.size());
    for (const auto& q : points) line.emplace_back(q.x, q.y);
    dl->AddPolyline(line.data(), static_cast<int>(line.size()), palette::kAccent.u32(), ImDrawFlags_None, pt(2));
  }
  dl->PopClipRect();
}

}  // namespace wendrill::ui

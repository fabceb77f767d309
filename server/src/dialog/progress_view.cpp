/*
 * Lays out one frame of a followed job from top to bottom. progress_view hands the job to a helper
 * for each section, and the helpers take their wording and figures from the progress_text
 * functions, so no job state is kept between frames here. Clicks leave as fields set in the
 * intents, while the fresh-link text and the close-when-done box are edited directly in the app.
 * Sizes are written in points and go through pt() for ImGui's pixels; widths measured in pixels
 * are divided by kPixelsPerPoint where a widget expects points.
 */
#include "dialog/progress_view.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

#include "dialog/progress_text.h"
#include "widgets/badges.h"
#include "widgets/form_widgets.h"
#include "widgets/format.h"
#include "widgets/keyboard.h"
#include "widgets/text_case.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

namespace wendrill {
namespace {

using namespace wendrill::ui;
using wendrill_core::DownloadJob;
using wendrill_core::JobStatus;
using wendrill_core::LinkStat;

constexpr const char* kExpiredText = "The download link expired. Paste a fresh link to the same file to continue.";

ImTextureID texture_id(unsigned name) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name)); }

// Measures with the font the text will be drawn in, which must be pushed first because
// CalcTextSize uses the current font. The explicit end pointer is needed as a string_view need not
// end in a null character.
float text_width(std::string_view s, float size, FontFamily family = FontFamily::Proportional) {
  ImGui::PushFont(font(family, size));
  const float w = ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
  ImGui::PopFont();
  return w;
}

float line_height(float size, FontFamily family = FontFamily::Proportional) {
  ImGui::PushFont(font(family, size));
  const float h = ImGui::GetTextLineHeight();
  ImGui::PopFont();
  return h;
}

void progress_header(const DownloadWindowApp& app, const DownloadJob& job) {
  ImGui::Image(texture_id(app.icon), pt(44, 44));
  ImGui::SameLine(0, pt(4));
  ImGui::BeginGroup();
  // Only the vertical gap is tightened, to bring the path line close under the file name; the
  // horizontal spacing is passed through as it was.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, pt(2)));
  one_line_text(job.filename, -1, 16, palette::kText);
  status_path_line(job);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void percent_row(const DownloadJob& job) {
  const std::string percent = percent_text(job);
  const Rgba colour = job.status == JobStatus::Completed ? palette::kSuccess : palette::kText;
  const float row_top = ImGui::GetCursorPosY();
  const float row_h = line_height(40, FontFamily::Display);
  text(percent, 40, colour, FontFamily::Display);
  // Remembers where the line below the large figure begins. Drawing the smaller transfer text
  // moves the cursor, so the position is put back at the end; otherwise the next section would
  // start too high and overlap the percentage.
  const float after = ImGui::GetCursorPosY();
  // The transfer text sits at the right edge, centred on the percentage.
  const std::string transfer = transfer_text(job);
  const float w = text_width(transfer, 13);
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Right-aligned unless that would run into the percentage: with the right edge at 500 and a text
  // 120 wide it starts at 380, but if the cursor already stands at 400 it stays there.
  ImGui::SetCursorPos(ImVec2(std::max(ImGui::GetCursorPosX(), right - w), row_top + (row_h - line_height(13)) / 2));
  text(transfer, 13, palette::kMuted);
  ImGui::SetCursorPosY(after);
}

// The dot, name and bar are painted through the draw list, which uses screen coordinates and does
// not advance the layout. Each therefore gets a Dummy of its size first to reserve the space, and
// the position is read before that Dummy moves the cursor.
void link_row(const LinkStat& link, const LinkTotals& totals) {
  const LinkState state = link_state(link);
  const Rgba dot = state == LinkState::Active ? palette::kAccent
                   : state == LinkState::Idle ? palette::kMuted
                                              : palette::kDanger;
  const float row_h = std::max(pt(20), line_height(13));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float mid = origin.y + row_h / 2;
  // Status dot in a 10 x 10 area.
  ImGui::Dummy(ImVec2(pt(10), row_h));
  dl->AddCircleFilled(ImVec2(origin.x + pt(5), mid), pt(4), dot.u32(), 16);
  ImGui::SameLine();
  // The name, centred in a 110 x 18 box.
  const ImVec2 name_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(pt(110), row_h));
  ImGui::PushFont(font(FontFamily::Proportional, 13));
  const std::string name = fit_with_ellipsis(link.name, pt(110));
  const ImVec2 size = ImGui::CalcTextSize(name.c_str());
  dl->AddText(ImVec2(name_at.x + (pt(110) - size.x) / 2, mid - size.y / 2), palette::kText.u32(), name.c_str());
  ImGui::PopFont();
  // The hover test refers to the last item laid out, which is the name's Dummy, so it must stay
  // ahead of the bar's Dummy. The tooltip appears only when the name was shortened.
  if (name != link.name && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", link.name.c_str());
  ImGui::SameLine();
  // The share bar.
  const float bar_w = std::max(pt(40), ImGui::GetContentRegionAvail().x - pt(170));
  const ImVec2 bar_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(bar_w, row_h));
  const float bar_top = mid - pt(3);
  dl->AddRectFilled(ImVec2(bar_at.x, bar_top), ImVec2(bar_at.x + bar_w, bar_top + pt(6)), palette::kRecessed.u32(),
                    pt(3));
  const float filled = bar_w * link_share(link, totals);
  if (filled > 0) {
    dl->AddRectFilled(ImVec2(bar_at.x, bar_top), ImVec2(bar_at.x + filled, bar_top + pt(6)), dot.u32(), pt(3));
  }
  ImGui::SameLine();
  const std::string figures = format_rate(link.speed_bps) + "  " + format_size(link.bytes);
  // Moves the smaller figures down by half the spare height, so they line up with the dot and the
  // bar.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (row_h - line_height(11)) / 2);
  text(figures, 11, palette::kMuted);
}

void stats_card(const DownloadJob& job, std::int64_t now_unix) {
  FrameStyle st;
  st.fill = palette::kWindow;
  st.outline = palette::kOutline;
  st.outline_width = 1;
  st.radius = 12;
  st.margin = ImVec4(14, 14, 14, 14);
  // The 28 points are the card's left and right margins of 14 each; changing st.margin means
  // changing this too.
  const float inner = ImGui::GetContentRegionAvail().x - pt(28);
  st.min_width = inner / kPixelsPerPoint;
  Frame f(st);
  // Four equal columns.
  const float col = inner / 4;
  const std::string values[4] = {format_rate(job.speed_bps), format_duration(ui::shown_eta(job)),
                                 elapsed_text(job, now_unix), std::to_string(connection_count(job))};
  const char* titles[4] = {"Speed", "Time left", "Elapsed", "Connections"};
  for (int i = 0; i < 4; ++i) {
    // The first cell is skipped because an offset of 0 tells SameLine to continue after the
    // previous item, not to go to the left edge. With an inner width of 400 the others start at
    // 100, 200 and 300.
    if (i > 0) ImGui::SameLine(col * static_cast<float>(i));  // from the group's left edge
    stat_cell(titles[i], values[i]);
  }
  // Without links the heading is left out as well, and the card ends after the four figures.
  if (job.links.empty()) return;
  space(8);
  text(to_upper("Network links"), 10.5f, palette::kMuted);
  const LinkTotals totals = link_totals(job);
  ImGui::PushID("links");
  for (std::size_t i = 0; i < job.links.size(); ++i) {
    // The index makes the ids distinct even when two links share a name.
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(inner);
    link_row(job.links[i], totals);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    if (const std::string stopped = link_stopped_text(job.links[i]); !stopped.empty()) {
      text(stopped, 11, palette::kDanger, FontFamily::Proportional, true);
    }
    ImGui::PopID();
  }
  ImGui::PopID();
}

void link_refresh_panel(DownloadWindowApp& app, WindowIntents& intents) {
  // Sets aside 150 points for the Continue button beside the field.
  const float w = ImGui::GetContentRegionAvail().x - pt(150);
  focus_when_shown("fresh-link-focus");
  const bool enter = text_field("##fresh-link", app.refresh_link_text, "https://",
                                std::max(pt(40), w) / kPixelsPerPoint, ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SameLine();
  if (coloured_button("Continue", palette::kAccent, palette::kOnAccent) || enter) intents.refresh_link = true;
}

// Buttons placed left to right, each on the next line when it would not fit.
class WrappingRow {
 public:
  // The right edge is fixed in screen coordinates before any button is placed, since the available
  // width shrinks as the cursor moves along the row.
  WrappingRow() : right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}
  bool plain(const char* label) {
    place(label);
    return button(label);
  }
  bool accent(const char* label) {
    place(label);
    return coloured_button(label, palette::kAccent, palette::kOnAccent);
  }

 private:
  void place(const char* label) {
    // The true argument leaves out everything from "##" on, so "###first-action" adds nothing to
    // the measured width.
    const float w = ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
    if (!first_) {
      ImGui::SameLine();
      // SameLine has already moved the cursor back up beside the previous button, so NewLine
      // undoes that when the button would cross the edge. With the edge at 400, a button 80 wide
      // at 350 would end at 430 and wraps.
      if (ImGui::GetCursorScreenPos().x + w > right_) ImGui::NewLine();
    }
    first_ = false;
  }
  float right_;
  bool first_ = true;
};

void download_actions(const DownloadJob& job, WindowIntents& intents) {
  const JobActions actions = job_actions(job.status);
  WrappingRow row;
  switch (actions.first) {
    // One id for whichever button comes first: when Pause turns into Resume the
    // keyboard stays on it.
    case FirstAction::Resume:
      if (row.accent("Resume###first-action")) intents.command = "resume";
      break;
    case FirstAction::Pause:
      if (row.plain("Pause###first-action")) intents.command = "pause";
      break;
    case FirstAction::OpenFile:
      if (row.accent("Open file###first-action")) intents.open_file = true;
      break;
    case FirstAction::None: break;
  }
  // When stop is false the short-circuit skips plain() altogether, so no gap is left in the row.
  if (actions.stop && row.plain("Stop")) intents.command = "cancel";
  if (row.plain("Open folder")) intents.open_folder = true;
  if (row.plain("Show in Wendrill")) intents.show_main = true;
}

void close_row(bool& close_when_done, WindowIntents& intents) {
  ImGui::Checkbox("Close this window when done", &close_when_done);
  ImGui::SameLine();
  const char* label = "Close";
  const float w = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
  // Pushes Close to the right edge, but never back over the checkbox's label in a narrow window.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  if (button(label)) intents.close = true;
}

}  // namespace

void progress_view(DownloadWindowApp& app, const DownloadJob& job, std::int64_t now_unix, WindowIntents& intents) {
  progress_header(app, job);
  space(14);
  percent_row(job);
  // The bar wants a fraction, so 75 becomes 0.75. A stream without a byte total still moves the
  // bar by its segments while the text above reads "--".
  progress_bar(static_cast<float>(job_percentage(job) / 100.0));
  space(6);
  chunk_bar(job.chunks);
  space(12);
  stats_card(job, now_unix);
  // An expired link's own error is held back; the plain explanation below takes its place once the
  // job is paused.
  if (job.error && !job.link_expired) {
    space(6);
    text(*job.error, 12, palette::kDanger, FontFamily::Proportional, true);
  }
  space(6);
  caption(job);
  if (job.link_expired && job.status == JobStatus::Paused) {
    space(6);
    text(kExpiredText, 12, palette::kAccent, FontFamily::Proportional, true);
    link_refresh_panel(app, intents);
    // get() returns a copy made under the slot's lock, so the text stays valid here even if the
    // worker writes a new outcome meanwhile.
    if (const auto refused = app.refresh_result->get()) {
      text(*refused, 11, palette::kDanger, FontFamily::Proportional, true);
    }
  }
  space(8);
  one_line_text(job.url, -1, 11, palette::kMuted);
  space(10);
  download_actions(job, intents);
  if (app.launch_failure) text(*app.launch_failure, 11, palette::kDanger, FontFamily::Proportional, true);
  space(6);
  close_row(app.close_when_done, intents);
}

}  // namespace wendrill

/*
 * Draws the side panel, the stat row, the banners and the chosen page with ImGui, anew each frame
 * from the state passed in. Input leaves as a changed page, as the New download form being opened,
 * or as a request in ShellActions; arming or cancelling a power action is only requested here, not
 * carried out. The helpers measure texts before they are drawn, since stats_bar must choose
 * between one row and a wrapping layout first. Measured sizes and drawn sizes therefore have to
 * change together.
 */
#include "ui/shell_view.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "ui/about_page.h"
#include "ui/extensions_page.h"
#include "ui/files_page.h"
#include "ui/monitor_page.h"
#include "ui/queue_page.h"
#include "ui/settings_page.h"
#include "widgets/bidi_text.h"
#include "widgets/font_set.h"
#include "widgets/format.h"
#include "widgets/text_case.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

// Needs exactly one pop_text after it in the same window, or the font and colour carry over to
// whatever is drawn next.
void push_text(float size, Rgba colour, FontFamily family = FontFamily::Proportional) {
  ImGui::PushFont(font(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
}
void pop_text() {
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Measures without touching ImGui's font stack. A negative `wrap` becomes 0, which CalcTextSizeA
// takes as no wrapping; the end pointer is passed because a string_view need not end in a null.
ImVec2 measure(std::string_view s, float size, FontFamily family = FontFamily::Proportional, float wrap = -1) {
  ImFont* f = font(family, size);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap < 0 ? 0 : wrap, s.data(), s.data() + s.size());
}

// The size a card takes, for laying out the bar before drawing it.
ImVec2 card_size(std::string_view title, std::string_view value) {
  // The title is measured in upper case because capitals are wider. The width grows with the
  // value, so a long figure can change the layout chosen in stats_bar.
  const float w = std::max({pt(140), measure(to_upper(title), 10.5f).x, measure(value, 24, FontFamily::Display).x});
  const float h = measure("A", 10.5f).y + measure("0", 24, FontFamily::Display).y;
  return ImVec2(w + pt(28), h + pt(20));
}

ImVec2 new_download_button_size() {
  // The spaces around the words are measured too and so widen the button.
  const ImVec2 t = measure("  New download  ", kBodySize);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return ImVec2(std::max(pt(140), t.x + 2 * pad.x), std::max(pt(36), t.y + 2 * pad.y));
}

void power_label() { text(to_upper("When downloads finish"), 10.5f, palette::kMuted); }

// Wide enough for the longest label and the arrow.
float power_combo_width() {
  float w = 0;
  for (std::uint8_t i = 0; i < kPowerActionCount; ++i) {
    w = std::max(w, measure(power_action_label(static_cast<PowerAction>(i)), kBodySize).x);
  }
  // Room for the padding on both sides and for the square arrow button, which is as wide as the
  // frame is high. Measuring every label keeps the width the same whichever action is armed.
  return w + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();
}

void power_combo(const PowerView& power, ShellActions& actions) {
  const PowerAction armed = power.available ? power.armed : PowerAction::None;
  ImGui::SetNextItemWidth(power_combo_width());
  // BeginCombo needs null-terminated text, which a string_view does not promise.
  const std::string current(power_action_label(armed));
  const bool open = ImGui::BeginCombo("##when-downloads-finish", current.c_str());
  // The last action done is told by the menu itself: a line above the pages would
  // push their controls down.
  const std::optional<std::string> last =
      power.available && power.last_executed ? std::optional("Last action: " + *power.last_executed) : std::nullopt;
  if (!open && ImGui::IsItemHovered()) {
    // The theme's hover outline, as buttons have it.
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), palette::kAccent.u32(),
                                        ImGui::GetStyle().FrameRounding, 0, pt(1.0f));
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    if (last && armed == PowerAction::None) ImGui::SetTooltip("%s", last->c_str());
  }
  if (open) {
    for (std::uint8_t i = 0; i < kPowerActionCount; ++i) {
      const auto a = static_cast<PowerAction>(i);
      const std::string item(power_action_label(a));
      // Selectable must stay first in the condition, because calling it is what draws the entry.
      // Picking the action already armed, or any while the power state is unavailable, requests
      // nothing.
      if (ImGui::Selectable(item.c_str(), a == armed) && a != armed && power.available) actions.arm_power = a;
    }
    if (last) {
      ImGui::Separator();
      text(*last, 11, palette::kMuted);
    }
    ImGui::EndCombo();
  }
}

// Must add up to what power_label, SameLine and power_combo take in a row; stats_bar and the
// wrapping layout decide by it.
float power_menu_width() {
  return measure(to_upper("When downloads finish"), 10.5f).x + ImGui::GetStyle().ItemSpacing.x + power_combo_width();
}

// A lasting banner about the database, above every page.
void store_banner(const std::string& message) {
  FrameStyle st;
  st.fill = palette::kDangerFill;
  st.outline = palette::kDanger;
  st.outline_width = 1;
  st.radius = 10;
  st.margin = ImVec4(12, 8, 12, 8);
  {
    Frame f(st);
    text(message, kBodySize, palette::kDanger, FontFamily::Proportional, true);
  }
  space(8);
}

}  // namespace

void side_panel_contents(Page& page, std::optional<unsigned> icon_texture, const UpdateStatus& update, bool tray,
                         const std::optional<ApiEndpoint>& api) {
  space(4);
  if (icon_texture) {
    // ImGui's texture id is opaque, so the OpenGL name is widened to pointer size before the cast.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*icon_texture)), pt(44, 44));
    ImGui::SameLine(0, pt(4));
  }
  ImGui::BeginGroup();
  // Without spacing between the two lines, their height is just the sum measured below.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // Centre the two lines on the icon.
  const float lines = measure("W", 18, FontFamily::Display).y + measure("D", 10.5f).y;
  // With an icon of 44 and lines of 34 in total, the text moves down by 5.
  if (icon_texture && lines < pt(44)) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (pt(44) - lines) * 0.5f);
  text("WENDRILL", 18, palette::kAccent, FontFamily::Display);
  text(to_upper("Download manager"), 10.5f, palette::kMuted);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  space(18);

  static constexpr const char* kLabels[] = {"Queue", "Files", "Monitor", "Extensions", "Settings", "About"};
  const bool update_available = std::holds_alternative<update_status::Available>(update);
  // Runs parallel to kLabels, so a new page needs an entry at the same index in both and a higher
  // loop bound.
  static constexpr Page kPages[] = {Page::kQueue,      Page::kFiles,    Page::kMonitor,
                                    Page::kExtensions, Page::kSettings, Page::kAbout};
  for (int i = 0; i < 6; ++i) {
    const Page entry = kPages[i];
    // `page` can change inside the loop: entries after the clicked one already compare with the
    // new page, while the clicked one gets its highlight in the next frame.
    if (nav_button(page == entry, i, kLabels[i], entry == Page::kAbout && update_available)) page = entry;
  }

  // Footer against the bottom edge, laid out from the bottom upwards.
  const std::string note = footer_note(tray, api);
  const float width = ImGui::GetContentRegionAvail().x;
  // CalcTextSize uses the current font, so the note's size of 11 must be pushed for its wrapped
  // height to come out right.
  ImGui::PushFont(font(FontFamily::Proportional, 11));
  const float note_h = ImGui::CalcTextSize(break_at_spaces(note, width).c_str(), nullptr, false, width).y;
  ImGui::PopFont();
  const float row_h = std::max(pt(10), measure("E", 12).y);
  const float footer_h = row_h + pt(6) + note_h + ImGui::GetStyle().ItemSpacing.y;
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
  const float top = bottom - footer_h;
  // In a window too short for everything, the footer follows the entries instead of being drawn
  // over them.
  if (top > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(top);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + pt(5), p.y + row_h * 0.5f), pt(4), palette::kSuccess.u32(),
                                              16);
  // Drawing through the draw list does not move the cursor; this reserves the dot's place so that
  // the text lands beside it.
  ImGui::Dummy(ImVec2(pt(10), row_h));
  ImGui::SameLine();
  text("Engine running", 12, palette::kSuccess);
  space(6);
  text(note, 11, palette::kMuted, FontFamily::Proportional, true);
}

void power_menu(const PowerView& power, ShellActions& actions) {
  power_label();
  ImGui::SameLine();
  power_combo(power, actions);
}

namespace {

constexpr const char* kStatTitles[4] = {"Throughput", "Active", "Completed", "Transferred"};
using StatValues = std::array<std::string, 4>;

// One row: cards from the left; button, then the power menu, from the right. True when
// "New download" was clicked.
bool stats_in_one_row(const StatValues& values, const PowerView& power, ShellActions& actions, float gap) {
  const float row_top = ImGui::GetCursorPosY();
  float row_h = 0;
  for (int i = 0; i < 4; ++i) {
    card(kStatTitles[i], values[i]);
    row_h = std::max(row_h, ImGui::GetItemRectSize().y);
    ImGui::SameLine(0, gap);
  }
  // Cursor plus remaining width is the right content edge, wherever the cards ended.
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const ImVec2 b = new_download_button_size();
  const float label_h = measure("W", 10.5f).y;
  const float combo_h = ImGui::GetFrameHeight();
  ImGui::SetCursorPos(ImVec2(right - b.x, row_top + (row_h - b.y) * 0.5f));
  const bool clicked = new_download_button();
  const float label_w = measure(to_upper("When downloads finish"), 10.5f).x;
  // From here x steps leftwards: label first, then the combo to its left. With right 1000, button
  // 140, gap 10 and label 150, the label starts at 700; spacing 8 and a combo of 180 put the combo
  // at 512.
  float x = right - b.x - gap - label_w;
  ImGui::SetCursorPos(ImVec2(x, row_top + (row_h - label_h) * 0.5f));
  power_label();
  x -= ImGui::GetStyle().ItemSpacing.x + power_combo_width();
  ImGui::SetCursorPos(ImVec2(x, row_top + (row_h - combo_h) * 0.5f));
  power_combo(power, actions);
  // The items above were placed by hand, so the cursor is set to the row's bottom, and the empty
  // item makes ImGui count that height and start the next line there.
  ImGui::SetCursorPosY(row_top + row_h);
  ImGui::Dummy(ImVec2(0, 0));
  return clicked;
}

// A row that wraps: each item goes on the current line when it fits. True when "New
// download" was clicked.
bool stats_wrapped(const StatValues& values, const PowerView& power, ShellActions& actions, float gap, float avail) {
  const float left = ImGui::GetCursorPosX();
  const float right = left + avail;
  bool first = true;
  // Call just before drawing an item of width w. It tries the current line and breaks if the item
  // would pass the right edge: at x 420 with w 100 and right 500, 520 is too far.
  const auto place = [&](float w, float spacing) {
    if (!first) {
      ImGui::SameLine(0, spacing);
      if (ImGui::GetCursorPosX() + w > right) ImGui::NewLine();
    }
    first = false;
  };
  for (int i = 0; i < 4; ++i) {
    place(card_size(kStatTitles[i], values[i]).x, gap);
    card(kStatTitles[i], values[i]);
  }
  // Items shorter than the cards sit on the middle of the line.
  const float line_h = card_size(kStatTitles[0], values[0]).y;
  const ImVec2 b = new_download_button_size();
  place(b.x, gap);
  // At the left edge, with half a pixel for rounding, the button has begun a new line and has no
  // cards to be centred against.
  const bool button_wrapped = ImGui::GetCursorPosX() <= left + 0.5f;
  if (!button_wrapped) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (line_h - b.y) * 0.5f));
  const float button_y = ImGui::GetCursorPosY();
  const bool clicked = new_download_button();
  place(power_menu_width(), gap);
  if (ImGui::GetCursorPosX() > left + 0.5f) {
    // Centred on the button rather than the cards, so it also fits when the button has wrapped: a
    // button of 36 and a frame of 22 give 7 down.
    ImGui::SetCursorPosY(button_y + std::max(0.0f, (b.y - ImGui::GetFrameHeight()) * 0.5f));
  }
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  power_label();
  ImGui::SameLine();
  power_combo(power, actions);
  ImGui::EndGroup();
  return clicked;
}

}  // namespace

void stats_bar(MainApp& state, ShellActions& actions) {
  const ShellStats& s = state.model.jobs.stats();
  const StatValues values = {format_rate(s.throughput_bps), std::to_string(s.active), std::to_string(s.completed),
                             format_size(s.transferred)};
  const float avail = ImGui::GetContentRegionAvail().x;
  const float gap = pt(10);
  // One row from 900 points on, as long as the cards and the right-hand items fit side by side.
  float row_w = new_download_button_size().x + gap + power_menu_width();
  for (int i = 0; i < 4; ++i) row_w += card_size(kStatTitles[i], values[i]).x + gap;
  // Both tests are needed: at 950 points wide, long values that make the row 960 still wrap.
  const bool clicked = avail >= pt(900) && row_w <= avail
                           ? stats_in_one_row(values, state.shell.power, actions, gap)
                           : stats_wrapped(values, state.shell.power, actions, gap, avail);
  if (clicked) {
    state.new_download.open = true;
    // An error left from an earlier attempt must not greet the user in the newly opened form.
    state.new_download.error.reset();
  }
}

void central_panel_contents(MainApp& state, ShellActions& actions) {
  // Last for the session: a file set aside, rows not listed.
  for (const std::string& notice : state.shell.store_notices) store_banner(notice);
  // Lasts while saves fail: what the user does meanwhile would be lost at the next start.
  if (state.shell.store_problem) store_banner(store_problem_text(*state.shell.store_problem));
  const PowerView& p = state.shell.power;
  if (p.available) {
    // A running countdown replaces the line for the armed action, so one Cancel shows at a time.
    if (p.countdown_action) {
      FrameStyle st;
      st.fill = palette::kAccentDark;
      st.outline = palette::kAccent;
      st.outline_width = 1;
      st.radius = 10;
      st.margin = ImVec4(12, 8, 12, 8);
      {
        Frame f(st);
        // Adding 1 keeps the display from reaching 0: 9.4 left shows 10 and 0 shows 1. Clamping
        // first matters because converting a negative double to unsigned is undefined.
        const auto secs = static_cast<std::uint64_t>(std::floor(std::max(0.0, p.countdown_seconds_left))) + 1;
        ImGui::AlignTextToFramePadding();
        text(std::string(power_action_label(*p.countdown_action)) + " in " + std::to_string(secs) + " s", kBodySize,
             palette::kAccent);
        ImGui::SameLine();
        if (button("Cancel##power-countdown")) actions.arm_power = PowerAction::None;
      }
      space(8);
    } else if (p.armed != PowerAction::None) {
      ImGui::AlignTextToFramePadding();
      text("When downloads finish: " + std::string(power_action_label(p.armed)), 12, palette::kAccent);
      ImGui::SameLine();
      if (button("Cancel##power-armed")) actions.arm_power = PowerAction::None;
      space(6);
    }
  }
  // Without a default case, a page number outside the six draws nothing.
  switch (state.shell.page) {
    case Page::kQueue: queue_page(state, actions.pages); break;
    case Page::kFiles: files_page(state, actions.pages); break;
    case Page::kMonitor: monitor_page(state.model, state.monitor); break;
    case Page::kExtensions: extensions_page(state.shell.api); break;
    case Page::kSettings:
      // Size 0 by 0 takes all remaining room, so the page scrolls below the banners, which stay
      // put. EndChild is due whatever BeginChild returns; NavFlattened lets keyboard navigation
      // cross the child's border.
      ImGui::BeginChild("##page-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
      settings_page(state);
      ImGui::EndChild();
      break;
    case Page::kAbout:
      ImGui::BeginChild("##page-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
      about_page(state);
      ImGui::EndChild();
      break;
  }
}

void status_text_contents(std::string_view s) {
  push_text(kBodySize, palette::kText);
  // The wrap position counts from the window's left edge, not from the cursor.
  ImGui::PushTextWrapPos(pt(420));
  const std::string shown = display_order_lines(s);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
  pop_text();
}

}  // namespace wendrill::ui

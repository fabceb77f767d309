/*
 * Draws text, badges, bars, buttons and cards at the ImGui cursor, taking layout sizes in points
 * and turning them into pixels with pt(). Text helpers push their font first, because measuring,
 * cutting and wrapping depend on the current font, and reorder right-to-left text only after that.
 * Bars and the spinner reserve room with a Dummy item and paint over it through the window's draw
 * list, while pills and cards let Frame paint behind their content. The state kept between calls
 * is a per-thread flag that spinner raises and take_animation_request clears.
 */
#include "widgets/widgets.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "widgets/badges.h"
#include "widgets/bidi_text.h"
#include "widgets/font_set.h"
#include "widgets/text_case.h"

namespace wendrill::ui {
namespace {

// The caller owes one ImGui::PopFont for each call.
void push_font(FontFamily family, float size) { ImGui::PushFont(font(family, size)); }

// A small pill: text on a rounded fill, as the status and finishing badges use.
void pill(const Badge& b, float size, ImVec4 margin, float radius) {
  // The fill appears when `f` goes out of scope, after the text has been measured, yet lies behind
  // it.
  FrameStyle st;
  st.fill = b.fill;
  st.radius = radius;
  st.margin = margin;
  Frame f(st);
  text(b.text, size, b.text_colour);
}

}  // namespace

StyledText heading_large(std::string_view s) { return {to_upper(s), FontFamily::Display, 26, palette::kText}; }
StyledText heading_medium(std::string_view s) { return {to_upper(s), FontFamily::Display, 20, palette::kText}; }

void label(const StyledText& t, bool wrap) { text(t.text, t.size, t.colour, t.family, wrap); }

std::string cut_to_width(std::string_view s, float width) {
  std::string shown(s);
  if (ImGui::CalcTextSize(shown.c_str()).x <= width) return shown;
  const float ell = ImGui::CalcTextSize("\u2026").x;
  while (!shown.empty() && ImGui::CalcTextSize(shown.c_str()).x + ell > width) {
    // Drop one whole code point: its continuation bytes, then its first byte.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    if (!shown.empty()) shown.pop_back();
  }
  return shown + "\u2026";
}

// The whole of a shortened text, wrapped to fit the window: a long name never makes a
// tooltip wider than the window it belongs to.
void whole_text_tooltip(std::string_view s) {
  // The wrap width is the text's own width, held between 120 points and the window less four
  // paddings. With a window of 800 px and a padding of 8, a 300 px text wraps at 300, a 2000 px
  // text at 768 and a 50 px text at 138. The measure uses the font current at the call, so callers
  // pop theirs afterwards.
  const float widest = ImGui::GetMainViewport()->Size.x - 4 * ImGui::GetStyle().WindowPadding.x;
  const float wrap = std::max(pt(120), std::min(widest, ImGui::CalcTextSize(s.data(), s.data() + s.size()).x));
  ImGui::BeginTooltip();
  // The wrap position is an x coordinate inside the tooltip window, not a width, so the cursor's x
  // is added.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  const std::string shown = display_order_lines(s);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void one_line_text(std::string_view s, float size, Rgba colour) {
  push_font(FontFamily::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  const std::string shown = cut_to_width(s, ImGui::GetContentRegionAvail().x);
  ImGui::TextUnformatted(display_order(shown).c_str());
  ImGui::PopStyleColor();
  if (shown != s && ImGui::IsItemHovered()) whole_text_tooltip(s);
  ImGui::PopFont();
}

// Fills lines greedily: a word joins the current line while the result still fits, else it starts
// the next one. If five characters fit, "aa bb cc" becomes "aa bb\ncc". Line breaks already in the
// text stay, blank lines included, and the width is measured in the font the caller has pushed.
std::string break_at_spaces(std::string_view s, float width) {
  std::string out;
  std::string line;
  std::size_t i = 0;
  // `<=` lets one more round run when the text ends in a separator; the last word sets `end` to
  // the size, so `i` then passes it and the loop stops. Empty input takes one round and gives an
  // empty string.
  while (i <= s.size()) {
    const std::size_t end = std::min(s.find_first_of(" \n", i), s.size());
    const std::string_view word = s.substr(i, end - i);
    std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
    // An empty line accepts its word without a check, so a word wider than the area cannot cause
    // an endless run of empty lines.
    if (!line.empty() && ImGui::CalcTextSize(candidate.c_str()).x > width) {
      out += line + "\n";
      line = std::string(word);
    } else {
      line = std::move(candidate);
    }
    if (end < s.size() && s[end] == '\n') {
      out += line + "\n";
      line.clear();
    }
    i = end + 1;
  }
  return out + line;
}

void text(std::string_view s, float size, Rgba colour, FontFamily family, bool wrap) {
  push_font(family, size);
  note_glyphs(s);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  if (wrap) {
    // Breaking comes before reordering: each line must hold consecutive words of the text as it is
    // read, and only then is turned into display order. The other way round, a right-to-left
    // paragraph could begin with its last words.
    const std::string broken = display_order_lines(break_at_spaces(s, ImGui::GetContentRegionAvail().x));
    if (has_right_to_left(s)) note_glyphs(broken);  // joined Arabic forms
    ImGui::PushTextWrapPos(0.0f);                   // a single word wider than the area still wraps
    ImGui::TextUnformatted(broken.data(), broken.data() + broken.size());
    ImGui::PopTextWrapPos();
  } else if (has_right_to_left(s)) {
    const std::string shown = display_order_lines(s);
    note_glyphs(shown);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  } else {
    // Begin and end are both passed because a string_view need not end in a null character.
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The ellipsis is measured first and its width taken off: with 100 px and an ellipsis of 10, the
// text may fill 90. If no room is left the result is the ellipsis alone, even when that is wider
// than `width`.
std::string fit_with_ellipsis(std::string_view s, float width) {
  if (ImGui::CalcTextSize(s.data(), s.data() + s.size()).x <= width) return std::string(s);
  static constexpr std::string_view kEllipsis = "\u2026";
  const float room = width - ImGui::CalcTextSize(kEllipsis.data(), kEllipsis.data() + kEllipsis.size()).x;
  const char* fits = s.data();
  if (room > 0) {
    // Stops before the first character that would pass the room, on a character boundary.
    ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), room, 0.0f, s.data(), s.data() + s.size(), &fits);
  }
  return std::string(s.data(), fits) + std::string(kEllipsis);
}

// Cuts the text in reading order and reorders it for display afterwards, so it is the end of the
// name that is lost, also in right-to-left text.
void one_line_text(std::string_view s, float width, float size, Rgba colour, FontFamily family) {
  push_font(family, size);
  note_glyphs(s);
  // Line breaks would make a second line; they show as spaces.
  std::string line(s);
  // Byte for byte, so "a\r\nb" shows two spaces. This has to precede the fitting, which would
  // otherwise measure each line on its own.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string shown = fit_with_ellipsis(line, width < 0 ? ImGui::GetContentRegionAvail().x : width);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  const std::string drawn = display_order(shown);
  if (drawn != shown) note_glyphs(drawn);
  ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
  ImGui::PopStyleColor();
  // Compared with `line`, not `s`: replaced line breaks alone must not count as a cut. The hover
  // test refers to the last item, so it has to follow the text directly, and the tooltip gets the
  // original with its breaks.
  if (shown != line && ImGui::IsItemHovered()) whole_text_tooltip(s);
  ImGui::PopFont();
}

// ImGui adds ItemSpacing.y after the Dummy, so that much is taken off its height. space(10) is
// 11.5 px; with a spacing of 4 the Dummy is 7.5 px high. A request smaller than the spacing gives
// a Dummy of height zero.
void space(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, pt(points) - ImGui::GetStyle().ItemSpacing.y))); }

// The box's size is unknown until its content is drawn, so content goes to channel 1 and channel 0
// is kept for the background. The inner group measures the content, the outer one makes the whole
// box a single item. Construction and destruction must happen in the same ImGui window, with
// groups opened in between closed again.
Frame::Frame(const FrameStyle& style) : style_(style), draw_list_(ImGui::GetWindowDrawList()) {
  splitter_.Split(draw_list_, 2);
  splitter_.SetCurrentChannel(draw_list_, 1);
  origin_ = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(origin_.x + pt(style_.margin.x), origin_.y + pt(style_.margin.y)));
  ImGui::BeginGroup();
  if (style_.min_width > 0) ImGui::Dummy(ImVec2(pt(style_.min_width), 0));
}

// Closes the inner group to learn the content's extent, then adds the right and bottom margins.
// Content of 40 by 12 px in margins of 8, 3, 8, 3 points gives a box of 58.4 by 18.9 px.
Frame::~Frame() {
  ImGui::EndGroup();
  const ImVec2 inner_max = ImGui::GetItemRectMax();
  const ImVec2 outer_max(inner_max.x + pt(style_.margin.z), inner_max.y + pt(style_.margin.w));
  ImGui::SetCursorScreenPos(origin_);
  // Covers the full box from its origin, so that the outer group includes the margins and the next
  // item is placed clear of them.
  ImGui::Dummy(ImVec2(outer_max.x - origin_.x, outer_max.y - origin_.y));
  ImGui::EndGroup();
  splitter_.SetCurrentChannel(draw_list_, 0);
  draw_list_->AddRectFilled(origin_, outer_max, style_.fill.u32(), pt(style_.radius));
  if (style_.outline_width > 0 && style_.outline.a > 0) {
    draw_list_->AddRect(origin_, outer_max, style_.outline.u32(), pt(style_.radius), 0, pt(style_.outline_width));
  }
  // Merging puts channel 0 first, which is what places fill and outline under the content.
  splitter_.Merge(draw_list_);
}

bool button(const char* label, ImVec2 size) {
  const bool clicked = ImGui::Button(label, size);
  // Both queries concern the last item, so nothing may be submitted between them and the button. A
  // held button gets a white edge, which takes precedence over the accent of a hovered one.
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    const Rgba edge = ImGui::IsItemActive() ? Rgba{255, 255, 255} : palette::kAccent;
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), edge.u32(),
                                        ImGui::GetStyle().FrameRounding, 0, pt(1.0f));
  }
  return clicked;
}

void status_badge(JobStatus status) { pill(status_pill(status), 10, ImVec4(8, 3, 8, 3), 10); }

void status_path_line(const Job& job) {
  status_badge(job.status);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // The width of -1 means what is left beside the badge, so a long path is shortened on this line.
  one_line_text(job.save_path, -1, 11, palette::kMuted);
}

void progress_bar(float fraction, float width) {
  // Written as a negation so that NaN, for which every comparison is false, also becomes 0.
  if (!(fraction >= 0.0f)) fraction = 0.0f;
  fraction = std::min(fraction, 1.0f);
  const float w_total = width >= 0 ? width : ImGui::GetContentRegionAvail().x;
  const float h = pt(8);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w_total, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, ImVec2(p0.x + w_total, p0.y + h), palette::kRecessed.u32(), h * 0.5f);
  const float w = w_total * fraction;
  // Below one point of progress only the track shows.
  if (w < pt(1.0f)) return;
  const float r = h * 0.5f;
  const ImU32 start = palette::kAccentLight.u32();
  const ImU32 end = progress_end_colour(fraction).u32();
  const float mid = p0.y + r;
  // The gradient rectangle cannot have rounded corners, so circles form the ends. At 200 px wide,
  // r is 4.6: a fraction of 0.5 fills 100 px, with circles centred at 4.6 and 95.4 and the
  // gradient between them. At 0.03 the fill would be 6 px, less than one circle's width, and just
  // the left circle is drawn.
  dl->AddCircleFilled(ImVec2(p0.x + r, mid), r, start, 24);
  if (w > 2 * r) {
    dl->AddCircleFilled(ImVec2(p0.x + w - r, mid), r, end, 24);
    dl->AddRectFilledMultiColor(ImVec2(p0.x + r, p0.y), ImVec2(p0.x + w - r, p0.y + h), start, end, end, start);
  }
}

void chunk_bar(std::span<const Chunk> chunks, float width) {
  // Also keeps the division by `n` below from dividing by zero.
  if (chunks.empty()) return;
  const float w_total = width >= 0 ? width : ImGui::GetContentRegionAvail().x;
  const float h = pt(6);
  const float gap = pt(3);
  const float n = static_cast<float>(chunks.size());
  // The gaps are taken off before sharing out the width: ten chunks in 115 px leave 83.95 px,
  // about 8.4 each. The lower limit of two points keeps the segment width positive when the gaps
  // alone use up the strip.
  const float seg = std::max(pt(2), (w_total - (n - 1) * gap) / n);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w_total, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const float x = p0.x + static_cast<float>(i) * (seg + gap);
    dl->AddRectFilled(ImVec2(x, p0.y), ImVec2(x + seg, p0.y + h), palette::kOutline.u32(), pt(3));
    const float filled = seg * chunk_fill(chunks[i]);
    if (filled > 0) dl->AddRectFilled(ImVec2(x, p0.y), ImVec2(x + filled, p0.y + h), palette::kAccent.u32(), pt(3));
  }
}

bool new_download_button() {
  // All three button states share one colour, so the pointer's effect shows only in the outline
  // that button() draws.
  ImGui::PushStyleColor(ImGuiCol_Button, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, palette::kOnAccent.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, pt(8));
  push_font(FontFamily::Proportional, kBodySize);
  const char* label = "  New download  ";
  const ImVec2 text_size = ImGui::CalcTextSize(label);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // 140 by 36 points, 161 by 41.4 px, is a minimum; a larger label or padding makes the button
  // grow.
  const ImVec2 size(std::max(pt(140), text_size.x + 2 * pad.x), std::max(pt(36), text_size.y + 2 * pad.y));
  const bool clicked = button(label, size);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}

void card(std::string_view title, std::string_view value) {
  FrameStyle st;
  st.fill = palette::kWindow;
  st.outline = palette::kOutline;
  st.outline_width = 1;
  st.radius = 12;
  st.margin = ImVec4(14, 10, 14, 10);
  st.min_width = 140;
  Frame f(st);
  // Pushed after the Frame is built and popped before it is destroyed. Zero vertical spacing sets
  // the value directly under its title.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  text(to_upper(title), 10.5f, palette::kMuted);
  text(value, 24, palette::kText, FontFamily::Display);
  ImGui::PopStyleVar();
}

void stat_cell(std::string_view title, std::string_view value) {
  // The group makes title and value one item, so a caller can put cells side by side with
  // SameLine.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, pt(2)));
  text(to_upper(title), 10.5f, palette::kMuted);
  text(value, 15, palette::kText);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

bool nav_button(bool selected, int index, std::string_view label, bool dot) {
  // ImGui hides what follows "##" but includes it in the button's ID, so entries with equal labels
  // stay distinct: "Queue" with index 2 becomes "    QUEUE##nav2". The leading spaces leave room
  // for the selection mark.
  const std::string shown = "    " + to_upper(label) + "##nav" + std::to_string(index);
  const Rgba fill = selected ? palette::kAccentDark : Rgba{0, 0, 0, 0};
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, (selected ? palette::kAccent : palette::kMuted).vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, pt(8));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
  push_font(FontFamily::Display, 15);
  const bool clicked = ImGui::Button(shown.c_str(), pt(188, 40));
  ImGui::PopFont();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(4);
  // Read before space(), whose Dummy would become the last item and replace this rectangle.
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (selected) {
    // A slanted bar three points wide, its top edge three points further right than its bottom
    // edge.
    dl->AddQuadFilled(ImVec2(a.x + pt(7.5f), a.y + pt(10)), ImVec2(a.x + pt(10.5f), a.y + pt(10)),
                      ImVec2(a.x + pt(7.5f), b.y - pt(10)), ImVec2(a.x + pt(4.5f), b.y - pt(10)),
                      palette::kAccent.u32());
  }
  if (dot) dl->AddCircleFilled(ImVec2(b.x - pt(16), (a.y + b.y) * 0.5f), pt(5), palette::kAccent.u32(), 20);
  space(4);
  return clicked;
}

namespace {
// Per thread, so a request is seen only by a take on the same thread.
thread_local bool t_animation_requested = false;
}  // namespace

void request_animation_frame() { t_animation_requested = true; }

// Reading clears the flag, so an animation lasts only as long as something asks again in each
// frame.
bool take_animation_request() {
  const bool r = t_animation_requested;
  t_animation_requested = false;
  return r;
}

bool animation_requested() { return t_animation_requested; }

void spinner(float radius_points, Rgba colour) {
  request_animation_frame();
  const float r = pt(radius_points);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(2 * r, 2 * r));
  const float t = static_cast<float>(ImGui::GetTime());
  // The angle follows the clock at 6 radians a second, about 1.05 s a turn, so the speed does not
  // depend on the frame rate.
  const float start = t * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The arc spans 4.4 radians, about 252 degrees. The factor 0.8 leaves room for the stroke: for 6
  // points, r is 6.9 px and the outer edge lies near 6.7.
  dl->PathArcTo(ImVec2(p0.x + r, p0.y + r), r * 0.8f, start, start + 4.4f, 24);
  dl->PathStroke(colour.u32(), 0, pt(2));
}

void caption(const Job& job) {
  if (!job.phase && !job.checksum_state && !job.scan_state && !job.note) return;
  // A wrapping row: each piece goes on when it fits, else on the next line.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // Stays true until a piece is placed, as for a job that has just a note.
  bool first = true;
  const auto place = [&](float width) {
    if (!first) {
      // SameLine is tried first to learn where the piece would start; NewLine then undoes it if
      // the piece would pass `right`. Starting at 258 with a width of 60 and a right edge of 300,
      // it moves down.
      ImGui::SameLine();
      if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
    }
    first = false;
  };
  if (job.phase) {
    // pt(12) is the diameter of the spinner(6) below, so the two change together.
    place(pt(12) + ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(job.phase->c_str()).x);
    ImGui::BeginGroup();
    spinner(6);
    ImGui::SameLine();
    text(*job.phase, 12, palette::kAccent);
    ImGui::EndGroup();
  }
  for (const auto& b : {checksum_badge(job.checksum_state, job.checksum), scan_badge(job.scan_state)}) {
    if (!b) continue;
    // Measured in the font size the pill draws with; pt(16) stands for its left and right margins
    // of 8 points.
    ImGui::PushFont(font(FontFamily::Proportional, 11));
    const float w = ImGui::CalcTextSize(b->text.c_str()).x + pt(16);
    ImGui::PopFont();
    place(w);
    pill(*b, 11, ImVec4(8, 2, 8, 2), 8);
  }
  if (first) ImGui::NewLine();  // the row exists even when it holds nothing
  if (job.note) text(*job.note, 11, palette::kMuted, FontFamily::Proportional, true);
}

}  // namespace wendrill::ui

/*
 * Draws single-line fields in display order on top of ImGui's own. ImGui still handles input,
 * caret movement and selection, with its text made transparent where this code draws instead. The
 * stored characters then go through field_layout, which gives each shown character its edges;
 * caret_x and spans turn ImGui's stored indices into positions on them. Drawing runs from
 * selection to text to caret, so the later ones stay on top. The scroll of right-to-left fields is
 * kept in ImGui's window storage between frames.
 */
#include "widgets/field_text.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "widgets/font_set.h"

namespace wendrill::ui {
namespace {

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    unsigned c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    out.push_back(static_cast<char32_t>(c));
    p += n;
  }
  return out;
}

std::string utf8_of(const std::u32string& shown) {
  std::string out;
  char buf[5];
  for (char32_t c : shown) {
    if (c == 0xFEFF) continue;  // the second half of two joined letters
    out += ImTextCharToUtf8(buf, static_cast<unsigned>(c));
  }
  return out;
}

// A right-to-left field's own horizontal scroll, which keeps the caret in sight as
// ImGui's does for text drawn as stored.
float own_scroll(ImGuiID id, const FieldLayout& f, float caret, float visible, bool active) {
  ImGuiStorage* kept = ImGui::GetStateStorage();
  // Hashed with the field's id, so each field in the window has its own scroll.
  const ImGuiID key = ImHashStr("shaped-scroll", 0, id);
  // An inactive field goes back to the start of its text.
  float scroll = active ? kept->GetFloat(key, 0.0f) : 0.0f;
  if (f.width() <= visible) {
    scroll = 0;
  } else if (active) {
    // The caret moves a quarter of the width inside when it leaves the view. With 100 visible and
    // scroll 0, a caret at 130 gives 130 - 100 + 25 = 55; going back to 40 then gives 40 - 25 =
    // 15.
    const float step = visible * 0.25f;
    if (caret < scroll) scroll = std::floor(std::max(0.0f, caret - step));
    if (caret - visible >= scroll) scroll = std::floor(caret - visible + step);
    // The upper limit leaves that quarter free after the text, so a caret at its end is not
    // pressed against the border.
    scroll = std::clamp(scroll, 0.0f, std::max(0.0f, f.width() - visible + step));
  }
  kept->SetFloat(key, scroll);
  return scroll;
}

}  // namespace

float FieldLayout::caret_x(int cursor) const {
  const int n = static_cast<int>(line.place.size());
  if (n == 0) return 0;
  const bool at_end = cursor >= n;
  // At the end there is no character to stand before, so the last stored one is used, from its
  // other side.
  const auto i = static_cast<std::size_t>(std::clamp(at_end ? n - 1 : cursor, 0, n - 1));
  const auto k = static_cast<std::size_t>(line.place[i]);
  // Before a character: on its reading start; after the last: on its reading end.
  return line.right_to_left[i] != at_end ? edges[k + 1] : edges[k];
}

std::vector<std::pair<float, float>> FieldLayout::spans(int from, int to) const {
  std::vector<bool> covered(line.shown.size(), false);
  const int n = static_cast<int>(line.place.size());
  // Marks shown positions, because neighbours in the stored text can be apart on screen: one
  // selection across mixed directions may give several spans.
  for (int i = std::max(0, from); i < std::min(to, n); ++i) covered[static_cast<std::size_t>(line.place[i])] = true;
  std::vector<std::pair<float, float>> out;
  for (std::size_t k = 0; k < covered.size(); ++k) {
    if (!covered[k]) continue;
    // Exact comparison works, as both values are copies of the same entry in edges.
    if (!out.empty() && out.back().second == edges[k]) {
      out.back().second = edges[k + 1];
    } else {
      out.emplace_back(edges[k], edges[k + 1]);
    }
  }
  return out;
}

bool shaped_input(const char* id, const char* hint, std::string& value, ImGuiInputTextFlags flags,
                  ImGuiInputTextCallback callback, void* user_data) {
  note_glyphs(value);  // pasted or picked names may be in any script
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID item = ImGui::GetID(id);
  // ActiveId is read before the field runs, because the colours must be pushed first. In the frame
  // where a field gains focus ImGui therefore still draws it, unless its text has right-to-left
  // letters.
  const bool own = g.ActiveId == item || has_right_to_left(value);
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 selection_colour = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
  if (own) {
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, IM_COL32(0, 0, 0, 0));
  }
  const bool result = ImGui::InputTextWithHint(id, hint != nullptr ? hint : "", &value, flags, callback, user_data);
  // Nothing was pushed in this case, so it must return before the pop.
  if (!own) return result;
  ImGui::PopStyleColor(2);

  const bool active = ImGui::IsItemActive();
  ImGuiInputTextState* state = active ? ImGui::GetInputTextState(item) : nullptr;
  // While editing, the characters come from ImGui's state, since its cursor and selection count in
  // that buffer.
  const std::u32string stored =
      state != nullptr ? std::u32string(state->TextW.Data, state->TextW.Data + state->CurLenW) : code_points(value);
  // An active empty field goes on, as its caret must still be drawn.
  if (stored.empty() && state == nullptr) return result;  // the hint, drawn by ImGui
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // Advances are stored at the font's own size: 16 shown at 24 scales them by 1.5.
  const float scale = size / font->FontSize;
  const FieldLayout f =
      field_layout(stored, [&](char32_t c) { return font->GetCharAdvance(static_cast<ImWchar>(c)) * scale; });
  const bool rtl = f.line.shown != stored || has_right_to_left(value);

  const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const ImVec4 clip(frame.Min.x, frame.Min.y, frame.Max.x, frame.Max.y);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 at(frame.Min.x + pad.x, frame.Min.y + pad.y);
  const int cursor = state != nullptr ? state->Stb.cursor : 0;
  const float caret = f.caret_x(cursor);
  // Text drawn as stored scrolls as ImGui scrolls it; else the field keeps its own.
  const float scroll =
      !rtl ? (state != nullptr ? state->ScrollX : 0.0f) : own_scroll(item, f, caret, frame.GetWidth() - pad.x, active);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (state != nullptr && state->HasSelection()) {
    // Selecting backwards leaves the start after the end, so the two are sorted.
    const int a = std::min(state->Stb.select_start, state->Stb.select_end);
    const int b = std::max(state->Stb.select_start, state->Stb.select_end);
    for (auto [x0, x1] : f.spans(a, b)) {
      // A span without width, such as a lone U+FEFF, is shown half a space wide so that the
      // selection stays visible.
      if (x1 <= x0) x1 = x0 + std::floor(font->GetCharAdvance(' ') * scale * 0.5f);
      ImRect r(ImVec2(at.x + x0 - scroll, at.y - 1.0f), ImVec2(at.x + x1 - scroll, at.y + size + 2.0f));
      r.ClipWith(frame);
      if (r.Overlaps(frame)) dl->AddRectFilled(r.Min, r.Max, selection_colour);
    }
  }
  // What ImGui would have drawn: its own copy while the field is edited.
  const bool from_state = state != nullptr && state->TextAIsValid && state->TextA.Data != nullptr;
  const std::string drawn = rtl          ? utf8_of(f.line.shown)
                            : from_state ? std::string(state->TextA.Data, static_cast<std::size_t>(state->CurLenA))
                                         : value;
  if (rtl) note_glyphs(drawn);  // the joined forms
  // The clip rectangle cuts off text that is scrolled past the frame.
  dl->AddText(font, size, ImVec2(at.x - scroll, at.y), text_colour, drawn.c_str(), nullptr, 0.0f, &clip);
  if (state != nullptr) {
    // Visible for the first 0.8 s of each 1.2 s: at 1.5 the remainder 0.3 shows the caret, at 2.1
    // the remainder 0.9 hides it.
    const bool blink_on =
        !g.IO.ConfigInputTextCursorBlink || state->CursorAnim <= 0.0f || std::fmod(state->CursorAnim, 1.20f) <= 0.80f;
    const ImVec2 p(std::floor(at.x + caret - scroll), std::floor(at.y + size));
    const ImRect r(p.x, p.y - size + 0.5f, p.x + 1.0f, p.y - 1.5f);
    if (blink_on && r.Overlaps(frame)) dl->AddLine(r.Min, r.GetBL(), text_colour);
  }
  return result;
}

}  // namespace wendrill::ui

#pragma once
// Single-line text fields that show right-to-left text as labels do. ImGui's field
// draws its characters in the order they are stored, so Hebrew or Arabic reads
// backwards while it is typed. A field whose text holds a right-to-left letter, and
// the field being edited, has its own text, selection and caret drawn transparent;
// they are drawn again over it in display order (widgets/bidi_text.h), the caret
// still moving through the text as stored, as ImGui moves it. Text without
// right-to-left letters is drawn where ImGui would draw it. UI thread only.
#include <imgui.h>

#include <string>
#include <utility>
#include <vector>

#include "widgets/bidi_text.h"

namespace wendrill::ui {

// ImGui's InputTextWithHint on a std::string (imgui_stdlib), drawn as above.
bool shaped_input(const char* id, const char* hint, std::string& value, ImGuiInputTextFlags flags = 0,
                  ImGuiInputTextCallback callback = nullptr, void* user_data = nullptr);

// Where a line's characters are drawn, from the left edge of its text.
struct FieldLayout {
  DisplayLine line;
  std::vector<float> edges;  // edges[k] .. edges[k + 1]: the shown character k
  float width() const { return edges.back(); }
  // The caret before stored character `cursor` (at the end when it is the length):
  // on the side of the character it stands before that its direction reads from.
  float caret_x(int cursor) const;
  // The spans [x0, x1) that the stored characters [from, to) cover, left to right.
  std::vector<std::pair<float, float>> spans(int from, int to) const;
};
// `advance` gives a character's width at the field's font.
template <class Advance>
FieldLayout field_layout(std::u32string_view stored, Advance advance) {
  FieldLayout f{display_line(stored), {0.0f}};
  for (char32_t c : f.line.shown) f.edges.push_back(f.edges.back() + (c == 0xFEFF ? 0.0f : advance(c)));
  return f;
}

}  // namespace wendrill::ui

/*
 * Thin wrappers over ImGui items: widths and gaps come in points and go through pt(), and colours
 * pushed for a button are popped again before it returns.
 */
#include "widgets/form_widgets.h"

#include <imgui.h>

#include "widgets/field_text.h"
#include "widgets/font_set.h"
#include "widgets/widgets.h"

namespace wendrill::ui {

bool text_field(const char* id, std::string& value, const char* hint, float width_points, ImGuiInputTextFlags flags) {
  ImGui::SetNextItemWidth(pt(width_points));
  return shaped_input(id, hint, value, flags);
}

void beside_last_item(float top, float gap_points) {
  // Reads the rectangle of the item drawn last, so no other item may come between that one and
  // this call.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMax().x + pt(gap_points), top));
}

bool coloured_button(const char* label, Rgba fill, Rgba text_colour, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  // Hover and press reuse the fill, so the button keeps one colour under the mouse.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour.vec4());
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = button(label);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(4);
  return clicked && enabled;
}

bool text_coloured_button(const char* label, Rgba text_colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour.vec4());
  const bool clicked = button(label);
  ImGui::PopStyleColor();
  return clicked;
}

}  // namespace wendrill::ui

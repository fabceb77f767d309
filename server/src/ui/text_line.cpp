/*
 * Fits text into a single line by measuring it in the current ImGui font, so the font has to be
 * pushed before the cut is computed.
 */
#include "ui/text_line.h"

#include <imgui.h>

namespace wendrill::ui {

std::string cut_to_width(std::string_view s, float width) {
  std::string shown(s);
  if (ImGui::CalcTextSize(shown.c_str()).x <= width) return shown;
  const float ell = ImGui::CalcTextSize("\u2026").x;
  // Room for the ellipsis is reserved on each pass; if even that does not fit, the ellipsis alone
  // is returned.
  while (!shown.empty() && ImGui::CalcTextSize(shown.c_str()).x + ell > width) {
    // Drop one whole code point: its continuation bytes, then its first byte.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    if (!shown.empty()) shown.pop_back();
  }
  return shown + "\u2026";
}

void one_line_text(std::string_view s, float size, Rgba colour) {
  ImGui::PushFont(font(FontFamily::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  const std::string shown = cut_to_width(s, ImGui::GetContentRegionAvail().x);
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  // The tooltip appears only for cut text, in the same font but the normal text colour.
  if (shown != s && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::EndTooltip();
  }
  ImGui::PopFont();
}

}  // namespace wendrill::ui

#include "ui/page_card.h"

#include <algorithm>

#include "widgets/text_case.h"

namespace wendrill::ui {
namespace {

constexpr float kMargin = 14;  // points

FrameStyle card_style(float width) {
  FrameStyle st;
  st.fill = palette::kWindow;
  st.outline = palette::kOutline;
  st.outline_width = 1;
  st.radius = 12;
  st.margin = ImVec4(kMargin, kMargin, kMargin, kMargin);
  if (width > 0) st.min_width = std::max(0.0f, width / kPixelsPerPoint - 2 * kMargin - 1);
  return st;
}

}  // namespace

PageCard::PageCard(float width) : frame_(card_style(width)) {
  // The frame's width holder is an empty item: its spacing must not push the contents down.
  if (width > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

float PageCard::content_width(float width) { return std::max(0.0f, width - pt(2 * kMargin) - pt(1)); }

void section_caption(std::string_view caption) { text(to_upper(caption), 10.5f, palette::kMuted); }

}  // namespace wendrill::ui

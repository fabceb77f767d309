/*
 * Shows fixed installation steps for two browser families side by side, then one line on the API
 * endpoint. It keeps no state: each frame is drawn from the optional endpoint passed in.
 */
#include "ui/extensions_page.h"

#include <imgui.h>

#include <algorithm>

#include "ui/page_card.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

// The array reference fixes the length at three, so a list of another length does not compile.
void steps_card(float width, const char* title, const char* const (&steps)[3]) {
  PageCard card(width);
  text(title, kBodySize, palette::kStrong);
  for (const char* s : steps) text(s, kBodySize, palette::kText, FontFamily::Proportional, false);
}

}  // namespace

void extension_steps() {
  static constexpr const char* kChromium[3] = {"1. Open chrome://extensions (or edge://extensions).",
                                               "2. Enable Developer mode.",
                                               "3. Load unpacked from extensions/chromium."};
  static constexpr const char* kFirefox[3] = {"1. Open about:debugging#/runtime/this-firefox.",
                                              "2. Load Temporary Add-on.",
                                              "3. Select extensions/firefox/manifest.json."};
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Half of what remains after the gap: 608 wide with a gap of 8 gives two columns of 300. The
  // lower bound keeps a very narrow window from yielding a negative width.
  const float column = std::max(0.0f, (ImGui::GetContentRegionAvail().x - gap) * 0.5f);
  // Grouping turns the whole card into one item, so SameLine places the second card beside it and
  // not beside its last text line.
  ImGui::BeginGroup();
  steps_card(column, "Chrome / Edge / Brave", kChromium);
  ImGui::EndGroup();
  ImGui::SameLine(0, gap);
  ImGui::BeginGroup();
  steps_card(column, "Firefox", kFirefox);
  ImGui::EndGroup();
}

void extensions_page(const std::optional<ApiEndpoint>& api) {
  label(heading_large("Browser capture"));
  text("Intercept downloads and send them to this Linux app over localhost.", kBodySize, palette::kMuted);
  space(12);
  extension_steps();
  space(10);
  text(endpoint_line(api), kBodySize, api ? palette::kAccent : palette::kDanger);
}

}  // namespace wendrill::ui

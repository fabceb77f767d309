/*
 * Sets up the look of an ImGui context and finds its fonts. apply_theme() writes colours and sizes
 * into the style, scales the sizes to pixels, then makes the given font set current and has it
 * fill the atlas. After that, font() and font_loaded() search the atlas by the name stored with
 * each font: its first character tells the family and the number from the third character on is
 * the size in points. Both need a current ImGui context.
 */
#include "widgets/theme.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "widgets/font_set.h"

namespace wendrill::ui {
namespace {

void set_colours(ImGuiStyle& st) {
  using namespace palette;
  ImVec4* c = st.Colors;
  c[ImGuiCol_Text] = kText.vec4();
  c[ImGuiCol_TextDisabled] = kMuted.vec4();
  c[ImGuiCol_WindowBg] = kWindow.vec4();
  // Fully transparent, so a child region shows the window behind it.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = kWindow.vec4();
  c[ImGuiCol_Border] = kOutline.vec4();
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = kRecessed.vec4();
  c[ImGuiCol_FrameBgHovered] = kHovered.vec4();
  c[ImGuiCol_FrameBgActive] = kAccentDark.vec4();
  c[ImGuiCol_TitleBg] = kWindow.vec4();
  c[ImGuiCol_TitleBgActive] = kWindow.vec4();
  c[ImGuiCol_TitleBgCollapsed] = kWindow.vec4();
  c[ImGuiCol_MenuBarBg] = kWindow.vec4();
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = kOutline.vec4();
  c[ImGuiCol_ScrollbarGrabHovered] = Rgba{60, 60, 76}.vec4();
  c[ImGuiCol_ScrollbarGrabActive] = kAccent.vec4();
  c[ImGuiCol_CheckMark] = Rgba{240, 240, 240}.vec4();
  c[ImGuiCol_SliderGrab] = Rgba{180, 180, 180}.vec4();
  c[ImGuiCol_SliderGrabActive] = Rgba{255, 255, 255}.vec4();
  c[ImGuiCol_Button] = kControl.vec4();
  c[ImGuiCol_ButtonHovered] = kHovered.vec4();
  c[ImGuiCol_ButtonActive] = kPressed.vec4();
  c[ImGuiCol_Header] = kSelection.vec4();
  c[ImGuiCol_HeaderHovered] = kHovered.vec4();
  c[ImGuiCol_HeaderActive] = kPressed.vec4();
  c[ImGuiCol_Separator] = Rgba{60, 60, 60}.vec4();
  c[ImGuiCol_SeparatorHovered] = kAccent.vec4();
  c[ImGuiCol_SeparatorActive] = kAccent.vec4();
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = kAccent.vec4();
  c[ImGuiCol_ResizeGripActive] = kAccent.vec4();
  c[ImGuiCol_Tab] = kControl.vec4();
  c[ImGuiCol_TabHovered] = kHovered.vec4();
  c[ImGuiCol_TabActive] = kAccentDark.vec4();
  c[ImGuiCol_TabUnfocused] = kControl.vec4();
  c[ImGuiCol_TabUnfocusedActive] = kAccentDark.vec4();
  c[ImGuiCol_PlotLines] = kAccent.vec4();
  c[ImGuiCol_PlotLinesHovered] = kAccentLight.vec4();
  c[ImGuiCol_PlotHistogram] = kAccent.vec4();
  c[ImGuiCol_PlotHistogramHovered] = kAccentLight.vec4();
  c[ImGuiCol_TableHeaderBg] = kControl.vec4();
  c[ImGuiCol_TableBorderStrong] = kOutline.vec4();
  c[ImGuiCol_TableBorderLight] = kOutline.vec4();
  c[ImGuiCol_TextSelectedBg] = kSelection.vec4();
  c[ImGuiCol_DragDropTarget] = kAccent.vec4();
  c[ImGuiCol_NavHighlight] = kAccent.vec4();
  c[ImGuiCol_NavWindowingHighlight] = kAccent.vec4();
  // An alpha of 100 out of 255 darkens what lies behind by about 39 percent.
  c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 100 / 255.0f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 100 / 255.0f);
}

}  // namespace

// Returns the font of the family whose size is nearest. With 12 and 15 loaded, asking for 13 gives
// gaps of 1 and 2 and picks 12; on a tie the font earlier in the atlas wins. The pointer belongs
// to the atlas, so don't keep it across a rebuild.
ImFont* font(FontFamily family, float size_points) {
  const char want = family == FontFamily::Display ? 'D' : 'P';
  ImFont* best = nullptr;
  float best_gap = 0;
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    if (f->ConfigData == nullptr || f->ConfigData->Name[0] != want) continue;
    const float size = static_cast<float>(std::atof(f->ConfigData->Name + 2));
    const float gap = std::fabs(size - size_points);
    if (best == nullptr || gap < best_gap) {
      best = f;
      best_gap = gap;
    }
  }
  if (best == nullptr || best_gap > 0.01f) {
    // A size that is not baked is a fault of the caller: say so once, then
    // draw with the nearest one rather than not at all.
    static std::mutex reported_mutex;
    // Keyed by family and size, so each missing pair is reported once per process however often it
    // is drawn; the lock covers calls from several threads.
    static std::set<std::pair<char, float>> reported;
    std::lock_guard lock(reported_mutex);
    if (reported.insert({want, size_points}).second) {
      std::fprintf(stderr, "font size %.2f of the %s family is not loaded\n", static_cast<double>(size_points),
                   family == FontFamily::Display ? "display" : "text");
    }
  }
  // With no font of the family at all, the current ImGui font stands in.
  return best != nullptr ? best : ImGui::GetFont();
}

// Uses the same name test and 0.01 tolerance as font(), but reports nothing, so a caller can ask
// about a size before using it.
bool font_loaded(FontFamily family, float size_points) {
  const char want = family == FontFamily::Display ? 'D' : 'P';
  for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    if (f->ConfigData == nullptr || f->ConfigData->Name[0] != want) continue;
    if (std::fabs(static_cast<float>(std::atof(f->ConfigData->Name + 2)) - size_points) <= 0.01f) return true;
  }
  return false;
}

void apply_theme(GLFWwindow* /*window*/, FontSet& fonts) {
  ImGuiStyle& st = ImGui::GetStyle();
  // Gives every colour a value first; set_colours() then replaces those it names.
  ImGui::StyleColorsDark(&st);
  set_colours(st);
  st.WindowRounding = 16;
  st.WindowBorderSize = 1;
  st.WindowPadding = ImVec2(22, 22);
  st.PopupRounding = 6;
  st.PopupBorderSize = 1;
  st.ChildRounding = 0;
  st.ChildBorderSize = 0;
  st.FrameRounding = 2;
  st.FrameBorderSize = 1;
  st.FramePadding = ImVec2(12, 6);
  st.ItemSpacing = ImVec2(8, 7);
  st.ItemInnerSpacing = ImVec2(6, 6);
  st.GrabRounding = 2;
  st.ScrollbarRounding = 6;
  st.ScrollbarSize = 12;
  st.TabRounding = 4;
  st.WindowMenuButtonPosition = ImGuiDir_None;
  st.SelectableTextAlign = ImVec2(0, 0.5f);
  // Must follow the assignments above, which are in points. Border widths are not scaled by this
  // call. Sizes not assigned here are scaled from their present value, so a second run on the same
  // style would enlarge them again.
  st.ScaleAllSizes(kPixelsPerPoint);

  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the layout is fixed; nothing to remember between runs
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // arrows, Space and the focus ring
  // Passed by address, so the set must outlive its time as the current one.
  set_current_font_set(&fonts);
  fonts.build(*io.Fonts);
}

}  // namespace wendrill::ui

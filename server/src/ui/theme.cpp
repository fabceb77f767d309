#include "ui/theme.h"

#include <imgui_freetype.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "ui/embedded_assets.h"

namespace wendrill::ui {
namespace {

// Text sizes that show file names cover the scripts names commonly use; the
// others (and the display face) show fixed texts and numbers, so they keep a
// smaller set and the atlas stays small.
const ImWchar kWideRanges[] = {
    0x0020, 0x024F,  // Latin, Latin-1, Latin Extended-A/B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // punctuation: dashes, ellipsis, quotes
    0x20A0, 0x20CF,  // currency
    0x2100, 0x214F,  // letterlike
    0x2190, 0x21FF,  // arrows
    0x2200, 0x22FF,  // mathematical operators
    0x2500, 0x25FF,  // box drawing, geometric shapes
    0x2600, 0x26FF,  // symbols
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
const ImWchar kNarrowRanges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0};

// Every size a window asks font() for; the download window's 16 and 40 included.
constexpr float kProportionalSizes[] = {kBodySize, 9, 10, 10.5f, 11, 12, 13, 14, 15, 16, 18, 22};
constexpr float kDisplaySizes[] = {15, 18, 20, 24, 26, 40};

ImFontConfig font_config(char family, float size, bool merge) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the program image
  cfg.MergeMode = merge;
  cfg.OversampleH = 1;
  cfg.OversampleV = 1;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%c %.2f", family, static_cast<double>(size));
  return cfg;
}

void* font_bytes(std::span<const std::uint8_t> file) {
  // The atlas only reads the data when it does not own it.
  return const_cast<std::uint8_t*>(file.data());
}

void add_fonts(ImFontAtlas& atlas) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const auto text = assets::text_font_file();
  const auto display = assets::display_font_file();
  // The first font added is the default one: body text.
  for (float size : kProportionalSizes) {
    ImFontConfig cfg = font_config('P', size, false);
    // Sizes that show names from outside (files, paths, notes) get every script the font has.
    const bool user_text = size >= 11 && size <= 16;
    atlas.AddFontFromMemoryTTF(font_bytes(text), static_cast<int>(text.size()), pt(size), &cfg,
                               user_text ? kWideRanges : kNarrowRanges);
  }
  for (float size : kDisplaySizes) {
    ImFontConfig cfg = font_config('D', size, false);
    atlas.AddFontFromMemoryTTF(font_bytes(display), static_cast<int>(display.size()), pt(size), &cfg,
                               kNarrowRanges);
    // Glyphs the display face lacks come from the text font; present ones stay.
    ImFontConfig fallback = font_config('D', size, true);
    atlas.AddFontFromMemoryTTF(font_bytes(text), static_cast<int>(text.size()), pt(size), &fallback,
                               kNarrowRanges);
  }
}

void set_colours(ImGuiStyle& st) {
  using namespace palette;
  ImVec4* c = st.Colors;
  c[ImGuiCol_Text] = kText.vec4();
  c[ImGuiCol_TextDisabled] = kMuted.vec4();
  c[ImGuiCol_WindowBg] = kWindow.vec4();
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
  c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 100 / 255.0f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 100 / 255.0f);
}

}  // namespace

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
    static std::set<std::pair<char, float>> reported;
    std::lock_guard lock(reported_mutex);
    if (reported.insert({want, size_points}).second) {
      std::fprintf(stderr, "font size %.2f of the %s family is not loaded\n", static_cast<double>(size_points),
                   family == FontFamily::Display ? "display" : "text");
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

void apply_theme(GLFWwindow* /*window*/) {
  ImGuiStyle& st = ImGui::GetStyle();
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
  st.ScaleAllSizes(kPixelsPerPoint);

  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the layout is fixed; nothing to remember between runs
  io.LogFilename = nullptr;
  add_fonts(*io.Fonts);
}

}  // namespace wendrill::ui

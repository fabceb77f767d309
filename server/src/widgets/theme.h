#pragma once
// The shared look of both windows: palette, point scale, fonts and ImGui style.
#include <imgui.h>

#include <cstdint>

struct GLFWwindow;

namespace wendrill::ui {

// One point of the layout is 1.15 physical pixels.
inline constexpr float kPixelsPerPoint = 1.15f;
constexpr float pt(float points) { return points * kPixelsPerPoint; }
inline ImVec2 pt(float x, float y) { return ImVec2(pt(x), pt(y)); }

struct Rgba {
  std::uint8_t r, g, b, a = 255;
  constexpr ImU32 u32() const {
    return (static_cast<ImU32>(a) << IM_COL32_A_SHIFT) | (static_cast<ImU32>(b) << IM_COL32_B_SHIFT) |
           (static_cast<ImU32>(g) << IM_COL32_G_SHIFT) | (static_cast<ImU32>(r) << IM_COL32_R_SHIFT);
  }
  ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
  constexpr bool operator==(const Rgba&) const = default;
};

namespace palette {
inline constexpr Rgba kPanel{7, 7, 10};
inline constexpr Rgba kSidePanel{10, 10, 14};
inline constexpr Rgba kWindow{16, 16, 22};    // windows, pop-ups, cards
inline constexpr Rgba kRecessed{20, 20, 27};  // text fields, progress track
inline constexpr Rgba kControl{26, 26, 34};   // control at rest, neutral badges
inline constexpr Rgba kOutline{38, 38, 50};   // outlines, chunk-bar background
inline constexpr Rgba kHovered{40, 30, 20};
inline constexpr Rgba kPressed{255, 106, 0};
inline constexpr Rgba kAccent{255, 150, 0};
inline constexpr Rgba kAccentLight{255, 216, 0};  // left end of the progress bar
inline constexpr Rgba kSelection{120, 60, 0};
inline constexpr Rgba kAccentDark{44, 26, 8};
inline constexpr Rgba kText{246, 244, 239};
inline constexpr Rgba kMuted{154, 152, 163};
inline constexpr Rgba kOnAccent{10, 10, 12};
inline constexpr Rgba kStrong{255, 255, 255};
inline constexpr Rgba kSuccess{70, 214, 150};
inline constexpr Rgba kSuccessFill{14, 40, 30};
inline constexpr Rgba kDanger{255, 84, 84};
inline constexpr Rgba kDangerFill{58, 20, 20};
inline constexpr Rgba kWaiting{128, 168, 255};
inline constexpr Rgba kWaitingFill{18, 26, 48};
}  // namespace palette

// Proportional text (DejaVu Sans) or the heavy italic display face (Roboto
// Black Italic, falling back to the proportional font for missing glyphs).
enum class FontFamily { Proportional, Display };

// Body text size in points.
inline constexpr float kBodySize = 12.5f;

// The loaded font of the family at the size in points. Sizes loaded:
// proportional 10, 10.5, 11, 12, 12.5, 13, 14, 15, 16, 18, 22; display 15,
// 18, 20, 24, 26, 40. Any other size is reported on standard error (once) and
// drawn with the nearest one.
ImFont* font(FontFamily family, float size_points);

class FontSet;

// Installs style, colours and fonts on the current ImGui context; call once
// after ImGui::CreateContext and before the first frame. The window (may be
// null) is asked for a dark frame; `fonts` (kept by the caller for the
// context's life) fills the atlas now and whenever names need more characters.
void apply_theme(GLFWwindow* window, FontSet& fonts);

}  // namespace wendrill::ui

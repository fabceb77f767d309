#pragma once
// Drawing helpers shared by both windows. Each draws into the current ImGui
// window at the cursor and keeps no state between frames.
#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "widgets/job_view.h"
#include "widgets/theme.h"

namespace wendrill::ui {

// A text with its look, for the caller to show with `label`.
struct StyledText {
  std::string text;
  FontFamily family = FontFamily::Proportional;
  float size = kBodySize;
  Rgba colour = palette::kText;
};

StyledText heading_large(std::string_view text);   // upper case, display, 26
StyledText heading_medium(std::string_view text);  // upper case, display, 20

void label(const StyledText& text, bool wrap = false);
void text(std::string_view s, float size = kBodySize, Rgba colour = palette::kText,
          FontFamily family = FontFamily::Proportional, bool wrap = false);

// A tooltip with the whole text, wrapped to fit inside the window.
void whole_text_tooltip(std::string_view s);

// Names from outside on one line: `s` cut on a character boundary and ended
// with "…" so that it fits `width` pixels in the current font (whole when it
// fits), and the helper that shows it (the available width when `width` is
// negative), so a long name never pushes what follows it out of sight; a cut
// text shows whole on hover.
std::string fit_with_ellipsis(std::string_view s, float width);
void one_line_text(std::string_view s, float width = -1, float size = kBodySize, Rgba colour = palette::kText,
                   FontFamily family = FontFamily::Proportional);

// The text with line breaks at spaces so that each line fits `width` pixels
// in the current font (a single longer word keeps its own line).
std::string break_at_spaces(std::string_view s, float width);

// Vertical space in points before the next item.
void space(float points);

// A filled, optionally outlined box around what is drawn between begin and end.
struct FrameStyle {
  Rgba fill = palette::kWindow;
  Rgba outline{0, 0, 0, 0};
  float outline_width = 0;
  float radius = 0;
  ImVec4 margin{0, 0, 0, 0};  // left, top, right, bottom in points
  float min_width = 0;        // content width in points
};
class Frame {
 public:
  explicit Frame(const FrameStyle& style);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  FrameStyle style_;
  ImDrawList* draw_list_;
  ImDrawListSplitter splitter_;
  ImVec2 origin_;
};

// A button in the theme whose outline turns to the accent under the pointer.
bool button(const char* label, ImVec2 size = ImVec2(0, 0));

void status_badge(JobStatus status);
void status_path_line(const Job& job);
// Full available width (or `width` pixels), 8 points high.
void progress_bar(float fraction, float width = -1);
// One segment per chunk in a strip 6 points high; nothing at all without chunks.
void chunk_bar(std::span<const Chunk> chunks, float width = -1);
// The orange "New download" button; true when clicked.
bool new_download_button();
// A stat card: muted upper-case title over a large value.
void card(std::string_view title, std::string_view value);
void stat_cell(std::string_view title, std::string_view value);
// A side-panel entry; `index` tells the entries apart. True when clicked.
bool nav_button(bool selected, int index, std::string_view label, bool dot);
// The job's finishing line (phase, checksum and Defender badges) and its note.
void caption(const Job& job);
// A turning arc; while one is drawn the window repaints about 30 times a second
// while the user works it, else at most 5 (the frame pacer).
void spinner(float radius_points, Rgba colour = palette::kAccent);

// Animation frames: helpers that move ask for the next frame soon; the window
// loop takes the request once per frame. UI thread only.
void request_animation_frame();
bool take_animation_request();
// Whether the frame being laid out asked for one (without taking the request).
bool animation_requested();

}  // namespace wendrill::ui

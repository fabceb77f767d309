#include "ui/font_set.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>

#include "base/log.h"
#include "ui/embedded_assets.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace wendrill::ui {
namespace {

// Text sizes that show file names cover the scripts names commonly use; the
// others (and the display face) show fixed texts and numbers, so they keep a
// smaller set and the atlas stays small.
constexpr ImWchar kWideRanges[] = {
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
};
constexpr ImWchar kNarrowRanges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD};

constexpr float kProportionalSizes[] = {kBodySize, 9, 10, 10.5f, 11, 12, 13, 14, 15, 16, 18, 22};
constexpr float kDisplaySizes[] = {15, 18, 20, 24, 26, 40};

ImFontConfig font_config(char family, float size, bool merge) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the program image or in the font set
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

// `base` then one range per run of consecutive extra characters, 0-terminated.
std::vector<ImWchar> ranges_with(std::span<const ImWchar> base, const std::set<ImWchar>& extra) {
  std::vector<ImWchar> out(base.begin(), base.end());
  for (auto it = extra.begin(); it != extra.end();) {
    const ImWchar first = *it;
    ImWchar last = first;
    for (++it; it != extra.end() && *it == last + 1; ++it) last = *it;
    out.push_back(first);
    out.push_back(last);
  }
  out.push_back(0);
  return out;
}

}  // namespace

FontSet::FontSet(std::string fallback_path) : fallback_path_(std::move(fallback_path)) {}

std::string FontSet::default_fallback_font() { return WENDRILL_FALLBACK_FONT; }

void FontSet::build(ImFontAtlas& atlas) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const auto text = assets::text_font_file();
  const auto display = assets::display_font_file();
  if (!extra_.empty() && !fallback_read_) {
    fallback_read_ = true;
    std::ifstream in(fallback_path_, std::ios::binary);
    fallback_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (fallback_.empty()) {
      wendrill_core::logger("wendrill")
          ->warn(wendrill_core::with_fields("fallback font not readable", "path", fallback_path_));
    }
  }
  wide_ranges_ = ranges_with(kWideRanges, extra_);
  narrow_ranges_ = ranges_with(kNarrowRanges, extra_);
  extra_ranges_ = ranges_with({}, extra_);
  // The first font added is the default one: body text.
  for (float size : kProportionalSizes) {
    ImFontConfig cfg = font_config('P', size, false);
    // Sizes that show names from outside (files, paths, notes) get every script the font has.
    const bool user_text = size >= 11 && size <= 16;
    atlas.AddFontFromMemoryTTF(font_bytes(text), static_cast<int>(text.size()), pt(size), &cfg,
                               user_text ? wide_ranges_.data() : narrow_ranges_.data());
    // What the text face lacks of the characters met so far; present glyphs stay.
    if (!extra_.empty() && !fallback_.empty()) {
      ImFontConfig merged = font_config('P', size, true);
      atlas.AddFontFromMemoryTTF(fallback_.data(), static_cast<int>(fallback_.size()), pt(size), &merged,
                                 extra_ranges_.data());
    }
  }
  for (float size : kDisplaySizes) {
    ImFontConfig cfg = font_config('D', size, false);
    atlas.AddFontFromMemoryTTF(font_bytes(display), static_cast<int>(display.size()), pt(size), &cfg, kNarrowRanges);
    // Glyphs the display face lacks come from the text font; present ones stay.
    ImFontConfig fallback = font_config('D', size, true);
    atlas.AddFontFromMemoryTTF(font_bytes(text), static_cast<int>(text.size()), pt(size), &fallback, kNarrowRanges);
  }
  pending_ = false;
}

bool FontSet::note(std::string_view text, const ImFont& font) {
  bool found = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {  // ASCII is always loaded
      ++p;
      continue;
    }
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    p += n > 0 ? n : 1;
    // Beyond the Basic Multilingual Plane the atlas has no room (16-bit characters).
    if (c > 0xFFFF || c == IM_UNICODE_CODEPOINT_INVALID) continue;
    const auto w = static_cast<ImWchar>(c);
    if (font.FindGlyphNoFallback(w) != nullptr || extra_.contains(w)) continue;
    extra_.insert(w);
    found = true;
  }
  pending_ = pending_ || found;
  return found;
}

bool FontSet::rebuild_if_needed(ImFontAtlas& atlas) {
  if (!pending_) return false;
  build(atlas);
  return true;
}

FontSet* current_font_set() { return static_cast<FontSet*>(ImGui::GetIO().UserData); }
void set_current_font_set(FontSet* fonts) { ImGui::GetIO().UserData = fonts; }

void note_glyphs(std::string_view text) {
  FontSet* fonts = current_font_set();
  if (fonts == nullptr || ImGui::GetFont() == nullptr) return;
  if (fonts->note(text, *ImGui::GetFont())) request_animation_frame();
}

}  // namespace wendrill::ui

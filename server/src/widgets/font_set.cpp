#include "widgets/font_set.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "widgets/embedded_assets.h"
#include "widgets/emoji_face.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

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

constexpr float kProportionalSizes[] = {kBodySize, 10, 10.5f, 11, 12, 13, 14, 15, 16, 18, 22};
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

// The noted characters beyond U+FFFF that the emoji face draws, with their
// pictures at its strike's size.
std::map<ImWchar, EmojiPicture> emoji_pictures(const std::string& path, const std::set<ImWchar>& extra) {
  std::map<ImWchar, EmojiPicture> out;
  if (extra.empty() || *extra.rbegin() <= 0xFFFF) return out;
  const EmojiFace face(path);
  if (!face.is_open()) {
    wendrill_core::logger("wendrill")->warn(wendrill_core::with_fields("emoji font not readable", "path", path));
    return out;
  }
  for (auto it = extra.upper_bound(0xFFFF); it != extra.end(); ++it) {
    if (auto picture = face.load(*it)) out.emplace(*it, std::move(*picture));
  }
  return out;
}

using Font = std::span<const std::uint8_t>;
using PlacedPictures = std::vector<std::pair<int, EmojiPicture>>;  // atlas rectangle, picture

// The glyph ranges of the text sizes: names from outside, fixed texts, and the noted
// characters the fallback face fills in.
struct TextRanges {
  const ImWchar* wide;
  const ImWchar* narrow;
  const ImWchar* extra;
};

// The text face at every size, the fallback face (when given) merged in for the noted
// characters, and a rectangle for each emoji picture at each size.
PlacedPictures add_text_fonts(ImFontAtlas& atlas, Font text, std::span<std::uint8_t> fallback, const TextRanges& ranges,
                              const std::map<ImWchar, EmojiPicture>& emoji) {
  PlacedPictures placed;
  // The first font added is the default one: body text.
  for (float size : kProportionalSizes) {
    ImFontConfig cfg = font_config('P', size, false);
    // Sizes that show names from outside (files, paths, notes, errors) get every
    // script the font has; 13 and 14 show fixed texts and figures.
    const bool user_text = size >= 11 && size <= 16 && size != 13 && size != 14;
    ImFont* font = atlas.AddFontFromMemoryTTF(font_bytes(text), static_cast<int>(text.size()), pt(size), &cfg,
                                              user_text ? ranges.wide : ranges.narrow);
    // What the text face lacks of the characters met so far; present glyphs stay.
    if (!fallback.empty()) {
      ImFontConfig merged = font_config('P', size, true);
      atlas.AddFontFromMemoryTTF(fallback.data(), static_cast<int>(fallback.size()), pt(size), &merged, ranges.extra);
    }
    // An emoji fills the text's line, top to bottom, as the text face's glyphs are sized.
    for (const auto& [c, strike] : emoji) {
      EmojiPicture picture = fit_emoji(strike, static_cast<std::uint32_t>(std::lround(pt(size))));
      if (picture.image.empty()) continue;
      const int rect = atlas.AddCustomRectFontGlyph(font, c, static_cast<int>(picture.image.width),
                                                    static_cast<int>(picture.image.height), picture.advance,
                                                    ImVec2(picture.offset_x, 0));
      placed.emplace_back(rect, std::move(picture));
    }
  }
  return placed;
}

void add_display_fonts(ImFontAtlas& atlas, Font display, Font text) {
  for (float size : kDisplaySizes) {
    ImFontConfig cfg = font_config('D', size, false);
    atlas.AddFontFromMemoryTTF(font_bytes(display), static_cast<int>(display.size()), pt(size), &cfg, kNarrowRanges);
    // Glyphs the display face lacks come from the text font; present ones stay.
    ImFontConfig fallback = font_config('D', size, true);
    atlas.AddFontFromMemoryTTF(font_bytes(text), static_cast<int>(text.size()), pt(size), &fallback, kNarrowRanges);
  }
}

// The pictures go in once the atlas is laid out, into its colour texture, and are drawn as
// they are, not in the text's colour.
void paint_pictures(ImFontAtlas& atlas, const PlacedPictures& placed, const std::map<ImWchar, EmojiPicture>& emoji) {
  unsigned char* pixels = nullptr;
  int width = 0;
  if (!atlas.Build()) return;
  atlas.GetTexDataAsRGBA32(&pixels, &width, nullptr);
  if (pixels == nullptr) return;
  for (const auto& [rect, picture] : placed) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(rect);
    const std::size_t row_bytes = std::size_t{picture.image.width} * 4;
    for (std::uint32_t y = 0; y < picture.image.height; ++y) {
      std::memcpy(pixels + ((std::size_t{r->Y} + y) * static_cast<std::size_t>(width) + r->X) * 4,
                  &picture.image.pixels[y * row_bytes], row_bytes);
    }
  }
  for (ImFont* font : atlas.Fonts) {
    for (ImFontGlyph& glyph : font->Glyphs) {
      if (emoji.contains(static_cast<ImWchar>(glyph.Codepoint))) glyph.Colored = 1;
    }
  }
}

}  // namespace

FontSet::FontSet(std::string fallback_path, std::string emoji_path)
    : fallback_path_(std::move(fallback_path)), emoji_path_(std::move(emoji_path)) {}

std::string FontSet::default_fallback_font() { return WENDRILL_FALLBACK_FONT; }
std::string FontSet::default_emoji_font() { return WENDRILL_EMOJI_FONT; }

void FontSet::read_fallback_once() {
  if (fallback_read_) return;
  fallback_read_ = true;
  std::ifstream in(fallback_path_, std::ios::binary);
  fallback_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (fallback_.empty()) {
    wendrill_core::logger("wendrill")
        ->warn(wendrill_core::with_fields("fallback font not readable", "path", fallback_path_));
  }
}

void FontSet::build(ImFontAtlas& atlas) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  // As tall as its glyphs need, not the next power of two: the texture is kept
  // in memory by a software renderer.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  const Font text = assets::text_font_file();
  const Font display = assets::display_font_file();
  // The emoji face's pictures are placed in the atlas by hand; the other faces
  // are asked for the rest of the noted characters.
  const auto emoji = emoji_pictures(emoji_path_, extra_);
  std::set<ImWchar> plain;
  for (ImWchar c : extra_) {
    if (!emoji.contains(c)) plain.insert(c);
  }
  if (!plain.empty()) read_fallback_once();
  wide_ranges_ = ranges_with(kWideRanges, plain);
  narrow_ranges_ = ranges_with(kNarrowRanges, plain);
  extra_ranges_ = ranges_with({}, plain);
  const std::span<std::uint8_t> fallback = plain.empty() ? std::span<std::uint8_t>{} : std::span(fallback_);
  const PlacedPictures placed =
      add_text_fonts(atlas, text, fallback, {wide_ranges_.data(), narrow_ranges_.data(), extra_ranges_.data()}, emoji);
  add_display_fonts(atlas, display, text);
  pending_ = false;
  if (placed.empty()) return;  // built when the texture is made
  paint_pictures(atlas, placed, emoji);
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
    if (c == IM_UNICODE_CODEPOINT_INVALID) continue;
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

#pragma once
// The fonts of one window's ImGui context. Text from outside (file names,
// paths, notes) may use characters the embedded faces lack; the text helpers
// note them while they draw, and between frames the atlas is built again with
// those characters added at every text size, taken from the embedded text face
// where it has them and else from a fallback face installed with the system;
// characters beyond U+FFFF that the colour emoji face has are drawn in colour
// from it. UI thread only.
#include <imgui.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendrill::ui {

class FontSet {
 public:
  // `fallback_path`: a TrueType face read (once, when first needed) for the
  // characters the embedded faces lack; missing, those characters stay boxes.
  // The default is the face the build was told of (Droid Sans Fallback).
  // `emoji_path`: the colour emoji face, opened while the atlas is built when a
  // character beyond U+FFFF was noted; missing, those characters come from the
  // other faces or stay boxes.
  explicit FontSet(std::string fallback_path = default_fallback_font(), std::string emoji_path = default_emoji_font());
  static std::string default_fallback_font();
  static std::string default_emoji_font();

  // Fills the atlas with every font at every size (the current extra characters included).
  void build(ImFontAtlas& atlas);
  // Notes the characters of `text` that `font` (a text-size font) lacks and that
  // were never asked for before. Returns true when there is something new.
  bool note(std::string_view text, const ImFont& font);
  // Between frames: when characters were noted, fills the atlas again with them
  // and returns true (the caller uploads the new texture).
  bool rebuild_if_needed(ImFontAtlas& atlas);
  // Whether characters were noted since the atlas was last built.
  bool pending() const { return pending_; }

  const std::set<ImWchar>& extra_characters() const { return extra_; }

 private:
  void read_fallback_once();

  std::string fallback_path_;
  std::string emoji_path_;
  std::vector<std::uint8_t> fallback_;  // the face's bytes; the atlas reads them
  bool fallback_read_ = false;
  std::set<ImWchar> extra_;  // every character ever noted (loaded, or found in no face)
  bool pending_ = false;     // noted since the last build
  std::vector<ImWchar> wide_ranges_, narrow_ranges_, extra_ranges_;  // read by the atlas while it builds
};

// The window's font set (none in contexts without one).
FontSet* current_font_set();
void set_current_font_set(FontSet* fonts);

// Notes `text` against the current font when the window has a font set; asks
// for another frame soon when it found characters to load.
void note_glyphs(std::string_view text);

}  // namespace wendrill::ui

#pragma once
// The pictures of a colour emoji face. Debian's emoji face (Noto Color Emoji)
// holds one strike of colour bitmaps at 109 pixels per em, which the atlas's
// FreeType builder cannot scale to text sizes: this opens the face with
// FreeType, takes a character's bitmap from the strike and resamples it to the
// height of the text it sits in. Opened for one atlas build and closed after;
// FreeType maps the file, so only the glyphs read are paged in. UI thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "icon/lanczos.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace wendrill::ui {

// One character's picture, at the strike's size or fitted to a text height.
struct EmojiPicture {
  RgbaImage image;     // premultiplied alpha at the strike's size, straight once fitted
  float offset_x = 0;  // from the pen to the picture's left edge
  float advance = 0;   // from this pen to the next
};

class EmojiFace {
 public:
  // A face that is missing, unreadable or without a colour strike has no characters.
  explicit EmojiFace(const std::string& path);
  ~EmojiFace();
  EmojiFace(const EmojiFace&) = delete;
  EmojiFace& operator=(const EmojiFace&) = delete;

  bool is_open() const { return face_ != nullptr; }
  // The picture of `c` at the strike's size; none when the face lacks it.
  std::optional<EmojiPicture> load(char32_t c) const;

 private:
  FT_LibraryRec_* library_ = nullptr;
  FT_FaceRec_* face_ = nullptr;
};

// `strike` (from EmojiFace::load) resampled to `height` pixels, keeping its shape,
// with straight alpha as the atlas keeps it.
EmojiPicture fit_emoji(const EmojiPicture& strike, std::uint32_t height);

}  // namespace wendrill::ui

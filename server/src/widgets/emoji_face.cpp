/*
 * Reads colour bitmaps from a font with FreeType and scales them to text height. The constructor
 * either leaves a face with its largest strike selected or a null face_, which is_open and load
 * test. load copies a glyph out as premultiplied RGBA; fit_emoji then resamples that copy and
 * needs no open face.
 */
#include "widgets/emoji_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

namespace wendrill::ui {

EmojiFace::EmojiFace(const std::string& path) {
  if (FT_Init_FreeType(&library_) != 0) {
    library_ = nullptr;
    return;
  }
  if (FT_New_Face(library_, path.c_str(), 0, &face_) != 0) {
    face_ = nullptr;
    return;
  }
  // A colour bitmap face: pick its strike (the largest, should there be several).
  if (!FT_HAS_COLOR(face_) || face_->num_fixed_sizes < 1 || FT_Select_Charmap(face_, FT_ENCODING_UNICODE) != 0) {
    // Only the face is released here; library_ stays for the destructor. Clearing face_ marks the
    // object as closed and prevents a second release.
    FT_Done_Face(face_);
    face_ = nullptr;
    return;
  }
  int best = 0;
  for (int i = 1; i < face_->num_fixed_sizes; ++i) {
    if (face_->available_sizes[i].height > face_->available_sizes[best].height) best = i;
  }
  if (FT_Select_Size(face_, best) != 0) {
    FT_Done_Face(face_);
    face_ = nullptr;
  }
}

EmojiFace::~EmojiFace() {
  // The face goes first: FT_Done_FreeType also destroys the library's faces, so releasing one
  // after it would touch freed memory.
  if (face_ != nullptr) FT_Done_Face(face_);
  if (library_ != nullptr) FT_Done_FreeType(library_);
}

std::optional<EmojiPicture> EmojiFace::load(char32_t c) const {
  if (face_ == nullptr) return std::nullopt;
  const FT_UInt index = FT_Get_Char_Index(face_, c);
  // Index 0 is the font's missing-glyph entry, so it counts as no picture.
  if (index == 0 || FT_Load_Glyph(face_, index, FT_LOAD_COLOR) != 0) return std::nullopt;
  // The slot belongs to the face and is overwritten by the next load, hence the copy of its pixels
  // below.
  const FT_GlyphSlot slot = face_->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP || bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 ||
      bitmap.rows == 0) {
    return std::nullopt;
  }
  EmojiPicture out;
  out.image.width = bitmap.width;
  out.image.height = bitmap.rows;
  out.image.pixels.resize(std::size_t{bitmap.width} * bitmap.rows * 4);
  for (unsigned y = 0; y < bitmap.rows; ++y) {
    // Rows are stepped by pitch, not by width * 4, since FreeType may pad them; the output has no
    // padding.
    const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
    std::uint8_t* dst = &out.image.pixels[std::size_t{y} * bitmap.width * 4];
    for (unsigned x = 0; x < bitmap.width; ++x, row += 4, dst += 4) {
      dst[0] = row[2];  // FreeType's order is B, G, R, A
      dst[1] = row[1];
      dst[2] = row[0];
      dst[3] = row[3];
    }
  }
  out.offset_x = static_cast<float>(slot->bitmap_left);
  // FreeType gives advances in 1/64 pixel: 8704 is 136 pixels.
  out.advance = static_cast<float>(slot->advance.x) / 64.0f;
  return out;
}

EmojiPicture fit_emoji(const EmojiPicture& strike, std::uint32_t height) {
  EmojiPicture out;
  if (strike.image.empty() || height == 0) return out;
  const double scale = static_cast<double>(height) / strike.image.height;
  // A 136 by 128 picture at height 16 has scale 0.125 and width 17. A very narrow one keeps at
  // least one pixel.
  const auto width = static_cast<std::uint32_t>(std::max(1.0, std::round(strike.image.width * scale)));
  // Filtered with premultiplied alpha, so the transparent border's black does
  // not bleed into the edges; straight alpha after.
  out.image = resize_lanczos3(strike.image, width, height);
  auto& px = out.image.pixels;
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    const unsigned a = px[i + 3];
    for (std::size_t k = 0; k < 3; ++k) {
      // Divides the alpha back out, with a / 2 for rounding: 64 at alpha 128 becomes (16320 + 64)
      // / 128 = 128. Resampling can leave a colour above its alpha, so the result is capped at
      // 255; alpha 0 has no colour to recover.
      px[i + k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (px[i + k] * 255u + a / 2) / a));
    }
  }
  out.offset_x = static_cast<float>(strike.offset_x * scale);
  out.advance = static_cast<float>(std::round(strike.advance * scale));
  return out;
}

}  // namespace wendrill::ui

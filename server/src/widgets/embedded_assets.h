#pragma once
// Fonts and pictures compiled into the program (see server/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <span>

namespace wendrill::assets {
extern const unsigned char display_font[];  // Roboto Black Italic
extern const std::size_t display_font_size;
extern const unsigned char text_font[];  // DejaVu Sans
extern const std::size_t text_font_size;
extern const unsigned char publisher_png[];
extern const std::size_t publisher_png_size;

inline std::span<const std::uint8_t> display_font_file() { return {display_font, display_font_size}; }
inline std::span<const std::uint8_t> text_font_file() { return {text_font, text_font_size}; }
inline std::span<const std::uint8_t> publisher_picture() { return {publisher_png, publisher_png_size}; }
}  // namespace wendrill::assets

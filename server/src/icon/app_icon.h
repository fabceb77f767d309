#pragma once
// The application icon at any square size, for the tray, window icons and textures.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "icon/lanczos.h"

namespace wendrill {

// size x size RGBA pixels (straight alpha, rows top to bottom) of the embedded
// icon: its best image, resampled with Lanczos-3 unless it already has that
// size. Never fails: an icon file that does not decode gives the drawn
// replacement. 0 gives an empty vector. Keeps no state; callable from any thread.
std::vector<std::uint8_t> load_app_icon(std::uint32_t size);

// The same, from any icon file's bytes.
std::vector<std::uint8_t> load_app_icon_from(std::span<const std::uint8_t> ico, std::uint32_t size);

// The image of an icon file with the most bits per pixel and, among those, the
// largest area, as 8-bit RGBA; none when the file or that image does not decode.
std::optional<RgbaImage> decode_best_icon_image(std::span<const std::uint8_t> ico);

// The teal disc with a white arrow over a bar, drawn directly at size x size.
std::vector<std::uint8_t> replacement_icon(std::uint32_t size);

}  // namespace wendrill

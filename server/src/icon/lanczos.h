#pragma once
// Lanczos-3 resampling of 8-bit RGBA images (straight alpha).
#include <cstdint>
#include <vector>

namespace wendrill {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom

  bool empty() const { return width == 0 || height == 0; }
};

// Resamples to width x height with a radius-3 Lanczos filter applied along
// each axis in turn; the support widens by the scale factor when shrinking and
// every output sample's weights sum to 1. Each channel is filtered on its own,
// then clamped to 0..255 and rounded. An empty source gives a transparent image.
RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

// Largest size that fits in box x box keeping the aspect ratio (each side
// rounded to the nearest pixel, at least 1).
void fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box, std::uint32_t& out_width,
                std::uint32_t& out_height);

}  // namespace wendrill

/*
 * Turns icon file bytes into square RGBA pixels of a requested size. The loaders have
 * decode_best_icon_image pick one directory entry and pass its bytes to decode_png; the result is
 * returned as it is when the size matches and goes through resize_lanczos3 otherwise. Decoding
 * failures come back as an empty optional, which is answered with the picture replacement_icon
 * draws. Only the picked entry is tried, and only PNG data decodes.
 */
#include "icon/app_icon.h"

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "icon/embedded_icon.h"

namespace wendrill {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
  // The upper limit keeps the cast to stb's int length from overflowing, and the length test comes
  // before memcmp reads eight bytes.
  if (data.size() < sizeof kPngSignature || data.size() > 0x7fffffff ||
      std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return std::nullopt;
  }
  int w = 0, h = 0, channels = 0;
  // The final 4 makes stb expand any channel layout to RGBA, so the buffer holds w * h * 4 bytes
  // whatever channels reports.
  stbi_uc* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &channels, 4);
  if (px == nullptr) return std::nullopt;
  RgbaImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  return img;
}

}  // namespace

std::optional<RgbaImage> decode_best_icon_image(std::span<const std::uint8_t> ico) {
  // ICONDIR: reserved 0, type 1, count; then one 16-byte entry per image.
  if (ico.size() < 6 || le16(&ico[0]) != 0 || le16(&ico[2]) != 1) return std::nullopt;
  const std::size_t count = le16(&ico[4]);
  if (count == 0 || ico.size() < 6 + count * 16) return std::nullopt;
  // count is no valid index, so it means nothing is picked yet and lets the first entry win even
  // with 0 bits per pixel.
  std::size_t best = count;
  std::uint32_t best_bpp = 0;
  std::uint64_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &ico[6 + i * 16];
    // One byte cannot hold 256, so the format stores it as 0.
    const std::uint32_t w = e[0] == 0 ? 256 : e[0];
    const std::uint32_t h = e[1] == 0 ? 256 : e[1];
    const std::uint32_t bpp = le16(e + 6);
    const std::uint64_t area = static_cast<std::uint64_t>(w) * h;
    // Depth outranks area: 16x16 at 32 bits beats 256x256 at 8. Full ties keep the earlier entry.
    if (best == count || bpp > best_bpp || (bpp == best_bpp && area > best_area)) {
      best = i;
      best_bpp = bpp;
      best_area = area;
    }
  }
  const std::uint8_t* e = &ico[6 + best * 16];
  const std::uint64_t size = le32(e + 8);
  const std::uint64_t offset = le32(e + 12);
  // Testing offset first keeps the subtraction from wrapping below zero.
  if (offset > ico.size() || size > ico.size() - offset) return std::nullopt;
  return decode_png(ico.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
}

std::vector<std::uint8_t> replacement_icon(std::uint32_t size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
  const float s = static_cast<float>(size);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const float cx = x + 0.5f;
      const float py = y + 0.5f;
      const float dx = cx - 0.5f * s;
      const float dy = py - 0.5f * s;
      const float d = std::sqrt(dx * dx + dy * dy);
      // Alpha falls from 1 to 0 over the outermost pixel: at size 32, a distance of 15.5 leaves
      // 0.5, stored as 128.
      const float a = std::clamp(0.5f * s - d, 0.0f, 1.0f);
      if (a <= 0.0f) continue;
      const float adx = std::fabs(dx);
      const bool shaft = adx <= 0.085f * s && py >= 0.2f * s && py <= 0.52f * s;
      // y grows downwards, so the head points down: its half-width shrinks from 0.26 of the size
      // at 0.44 to 0.13 at 0.59 and nothing at 0.74.
      const bool head = py >= 0.44f * s && py <= 0.74f * s &&
                        adx <= 0.26f * s * std::clamp((0.74f * s - py) / (0.3f * s), 0.0f, 1.0f);
      const bool bar = py >= 0.8f * s && py <= 0.885f * s && adx <= 0.3f * s;
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      if (shaft || head || bar) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 20;
        p[1] = 184;
        p[2] = 166;
      }
      p[3] = static_cast<std::uint8_t>(std::clamp(std::lround(a * 255.0f), 0L, 255L));
    }
  }
  return px;
}

std::vector<std::uint8_t> load_app_icon_from(std::span<const std::uint8_t> ico, std::uint32_t size) {
  if (size == 0) return {};
  auto img = decode_best_icon_image(ico);
  if (!img || img->empty()) return replacement_icon(size);
  if (img->width == size && img->height == size) return std::move(img->pixels);
  return resize_lanczos3(*img, size, size).pixels;
}

std::vector<std::uint8_t> load_app_icon(std::uint32_t size) {
  return load_app_icon_from(assets::app_icon_file(), size);
}

}  // namespace wendrill

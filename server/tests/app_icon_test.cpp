#include "icon/app_icon.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "icon/embedded_icon.h"
#include "icon/lanczos.h"

namespace {

using wendrill::RgbaImage;

RgbaImage constant_image(std::uint32_t w, std::uint32_t h, const std::uint8_t (&px)[4]) {
  RgbaImage img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), px, px + 4);
  return img;
}

TEST(Lanczos, ConstantImageStaysConstant) {
  const std::uint8_t px[4] = {200, 13, 0, 255};
  const RgbaImage src = constant_image(256, 256, px);
  for (std::uint32_t size : {1u, 16u, 31u, 96u, 255u, 300u, 512u}) {
    const RgbaImage out = wendrill::resize_lanczos3(src, size, size);
    ASSERT_EQ(out.pixels.size(), std::size_t{size} * size * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(std::memcmp(&out.pixels[i], px, 4), 0) << "size " << size << " pixel " << i / 4;
    }
  }
  // Non-square, stretched both ways.
  const RgbaImage wide = wendrill::resize_lanczos3(constant_image(7, 3, px), 40, 2);
  for (std::size_t i = 0; i < wide.pixels.size(); i += 4) EXPECT_EQ(std::memcmp(&wide.pixels[i], px, 4), 0);
}

TEST(Lanczos, KeepsChannelsApartAndClampsRinging) {
  // A hard black/white edge rings past 0..255 with Lanczos; results must clamp, alpha untouched.
  RgbaImage src{64, 1, {}};
  for (std::uint32_t x = 0; x < 64; ++x) {
    const std::uint8_t v = x < 32 ? 0 : 255;
    src.pixels.insert(src.pixels.end(), {v, static_cast<std::uint8_t>(255 - v), 7, 128});
  }
  const RgbaImage out = wendrill::resize_lanczos3(src, 150, 1);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    EXPECT_EQ(out.pixels[i + 2], 7);
    EXPECT_EQ(out.pixels[i + 3], 128);
  }
  EXPECT_EQ(out.pixels[0], 0);
  EXPECT_EQ(out.pixels[out.pixels.size() - 4], 255);
}

TEST(Lanczos, FitWithinKeepsAspect) {
  std::uint32_t w = 0, h = 0;
  wendrill::fit_within(1254, 1254, 256, w, h);
  EXPECT_EQ(w, 256u);
  EXPECT_EQ(h, 256u);
  wendrill::fit_within(1000, 10, 256, w, h);
  EXPECT_EQ(w, 256u);
  EXPECT_EQ(h, 3u);
  wendrill::fit_within(5000, 1, 256, w, h);
  EXPECT_EQ(h, 1u);  // never below one pixel
}

TEST(AppIcon, FullSizeIsTheEmbeddedImageByteForByte) {
  const auto file = wendrill::assets::app_icon_file();
  // The last directory entry is the 256 image (width byte 0 = 256).
  ASSERT_GE(file.size(), 6u + 9 * 16);
  ASSERT_EQ(file[4], 9);
  const std::uint8_t* e = &file[6 + 8 * 16];
  ASSERT_EQ(e[0], 0);
  const std::uint32_t size = e[8] | (e[9] << 8) | (e[10] << 16) | (e[11] << 24);
  const std::uint32_t offset = e[12] | (e[13] << 8) | (e[14] << 16) | (e[15] << 24);
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(file.data() + offset, static_cast<int>(size), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 256);
  const std::vector<std::uint8_t> expected(px, px + 256 * 256 * 4);
  stbi_image_free(px);
  EXPECT_EQ(wendrill::load_app_icon(256), expected);

  // Smaller sizes are resampled from that image, not taken from the file's own small images.
  const RgbaImage master{256, 256, expected};
  for (std::uint32_t s : {16u, 32u, 64u, 96u}) {
    EXPECT_EQ(wendrill::load_app_icon(s), wendrill::resize_lanczos3(master, s, s).pixels) << s;
  }
  EXPECT_TRUE(wendrill::load_app_icon(0).empty());
}

TEST(AppIcon, DamagedFileGivesTheDrawnReplacement) {
  const auto file = wendrill::assets::app_icon_file();
  std::vector<std::uint8_t> broken(file.begin(), file.end());
  broken.resize(broken.size() / 2);  // the 256 image is cut off
  const std::vector<std::uint8_t> empty;
  for (const auto& bytes : {broken, empty, std::vector<std::uint8_t>(200, 0xAB)}) {
    const auto px = wendrill::load_app_icon_from(bytes, 64);
    ASSERT_EQ(px.size(), 64u * 64 * 4);
    EXPECT_EQ(px, wendrill::replacement_icon(64));
    EXPECT_EQ(px[3], 0);                      // top-left corner transparent
    EXPECT_EQ(px[(64 * 64 - 1) * 4 + 3], 0);  // bottom-right too
    const std::uint8_t* centre = &px[(32 * 64 + 32) * 4];
    EXPECT_EQ(centre[3], 255);
    // Centre (32.5, 32.5) is py 0.508 s: inside the shaft, white.
    EXPECT_EQ(centre[0], 255);
    const std::uint8_t* teal = &px[(32 * 64 + 12) * 4];  // left of the arrow, inside the disc
    EXPECT_EQ(teal[0], 20);
    EXPECT_EQ(teal[1], 184);
    EXPECT_EQ(teal[2], 166);
  }
}

TEST(AppIcon, PicksDeepestThenLargestImage) {
  // Directory with two entries pointing at garbage except the 32-bpp one.
  const auto file = wendrill::assets::app_icon_file();
  auto best = wendrill::decode_best_icon_image(file);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->width, 256u);
  std::vector<std::uint8_t> lowered(file.begin(), file.end());
  lowered[6 + 8 * 16 + 6] = 8;  // the 256 image now claims 8 bits per pixel
  best = wendrill::decode_best_icon_image(lowered);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->width, 128u);
}

}  // namespace

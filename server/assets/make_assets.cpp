// Draws the program's own pictures: the 256-pixel icon master, the icon file
// with its nine sizes (made from the master with our Lanczos-3 resampler) and
// the neutral publisher picture. Run: wendrill_make_assets <server/assets>.
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "icon/lanczos.h"

using wendrill::RgbaImage;

namespace {

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Signed distance to a rounded rectangle centred at (cx, cy), half sizes hw, hh.
double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
  const double qx = std::fabs(x - cx) - (hw - r);
  const double qy = std::fabs(y - cy) - (hh - r);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

// A colour with coverage: the picture as a function of a point in [0,1]^2.
struct Sample {
  Rgb c;
  double a;
};
using Shader = std::function<Sample(double, double)>;

// Renders with n x n samples per pixel; colour is averaged over covered samples
// so edges keep their own colour instead of darkening towards transparent black.
RgbaImage render(std::uint32_t size, int n, const Shader& shade) {
  RgbaImage img;
  img.width = img.height = size;
  img.pixels.resize(static_cast<std::size_t>(size) * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const double u = (x + (i + 0.5) / n) / size;
          const double v = (y + (j + 0.5) / n) / size;
          const Sample s = shade(u, v);
          r += s.c.r * s.a;
          g += s.c.g * s.a;
          b += s.c.b * s.a;
          a += s.a;
        }
      }
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      const double inv = a > 0 ? 1.0 / a : 0.0;
      p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(r * inv, 0.0, 255.0)));
      p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(g * inv, 0.0, 255.0)));
      p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(b * inv, 0.0, 255.0)));
      p[3] = static_cast<std::uint8_t>(std::lround(std::clamp(a / (n * n) * 255.0, 0.0, 255.0)));
      if (a == 0) {
        // Fully transparent: keep the tile's edge colour so resampling leaves no dark rim.
        p[0] = 22;
        p[1] = 20;
        p[2] = 28;
      }
    }
  }
  return img;
}

// The icon: a dark rounded tile with an orange, slightly slanted download arrow
// landing on a bar split into three chunks.
Sample icon_shader(double u, double v) {
  const double tile = rounded_box(u, v, 0.5, 0.5, 0.47, 0.47, 0.22);
  if (tile > 0) return {{0, 0, 0}, 0};
  // Tile: deep charcoal with a faint warm glow rising from the bottom.
  Rgb c = mix({34, 32, 44}, {12, 12, 17}, v);
  const double glow = std::exp(-((u - 0.5) * (u - 0.5) * 6 + (v - 0.95) * (v - 0.95) * 10));
  c = mix(c, {90, 42, 6}, 0.55 * glow);
  // Thin lighter rim just inside the edge.
  if (tile > -0.012) c = mix(c, {70, 66, 84}, 0.6);

  // Italic lean like the display font: shift x by height above the middle.
  const double su = u + (v - 0.5) * 0.16;
  const Rgb top{255, 216, 0};
  const Rgb bottom{255, 106, 0};
  const Rgb fill = mix(top, bottom, std::clamp((v - 0.16) / 0.6, 0.0, 1.0));
  const double shaft = rounded_box(su, v, 0.5, 0.34, 0.085, 0.17, 0.03);
  // Head: triangle from y 0.44 (half width 0.25) to the tip at y 0.72.
  bool head = false;
  if (v >= 0.44 && v <= 0.72) {
    const double half = 0.25 * (0.72 - v) / 0.28;
    head = std::fabs(su - 0.5) <= half;
  }
  if (shaft <= 0 || head) c = fill;
  // Bar of three chunks, the last one only partly filled.
  for (int k = 0; k < 3; ++k) {
    const double cx = 0.29 + k * 0.21;
    if (rounded_box(su, v, cx, 0.83, 0.09, 0.035, 0.03) <= 0) {
      c = (k < 2 || su < cx) ? Rgb{255, 150, 0} : Rgb{60, 58, 72};
    }
  }
  return {c, 1};
}

// The publisher picture: a neutral grey roundel with three stacked bands.
Sample publisher_shader(double u, double v) {
  const double dx = u - 0.5, dy = v - 0.5;
  const double d = std::sqrt(dx * dx + dy * dy);
  if (d > 0.48) return {{0, 0, 0}, 0};
  Rgb c{58, 60, 68};
  if (d > 0.455) c = {96, 98, 108};
  for (int k = 0; k < 3; ++k) {
    const double cy = 0.36 + k * 0.14;
    const double hw = 0.22 - k * 0.05;
    if (rounded_box(u, v, 0.5 - k * 0.02, cy, hw, 0.045, 0.045) <= 0)
      c = mix({200, 202, 210}, {140, 142, 152}, k / 2.0);
  }
  return {c, 1};
}

bool write_png(const std::string& path, const RgbaImage& img) {
  return stbi_write_png(path.c_str(), static_cast<int>(img.width), static_cast<int>(img.height), 4, img.pixels.data(),
                        static_cast<int>(img.width * 4)) != 0;
}

std::vector<std::uint8_t> png_bytes(const RgbaImage& img) {
  std::vector<std::uint8_t> out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
        v->insert(v->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &out, static_cast<int>(img.width), static_cast<int>(img.height), 4, img.pixels.data(),
      static_cast<int>(img.width * 4));
  return out;
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <assets folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const RgbaImage master = render(256, 8, icon_shader);
  if (!write_png(dir + "/wendrill-256.png", master)) return 1;

  constexpr std::array<std::uint32_t, 9> sizes{16, 24, 32, 48, 64, 72, 96, 128, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint32_t s : sizes) {
    images.push_back(png_bytes(s == 256 ? master : wendrill::resize_lanczos3(master, s, s)));
  }
  std::vector<std::uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<std::uint32_t>(sizes.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ico.push_back(static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]));
    ico.push_back(static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]));
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<std::uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico.insert(ico.end(), img.begin(), img.end());
  std::ofstream(dir + "/wendrill.ico", std::ios::binary)
      .write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));

  if (!write_png(dir + "/publisher.png", render(1254, 2, publisher_shader))) return 1;
  return 0;
}

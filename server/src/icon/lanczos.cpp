/*
 * Resizes RGBA images by filtering rows first and then columns, and works out sizes that fit a
 * square box. make_taps turns a pair of lengths into source positions and lanczos3 weights for
 * each output position, and resize_lanczos3 calls it once per axis. Between the passes the values
 * stay unrounded in a buffer with the new width and the old height.
 */
#include "icon/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wendrill {
namespace {

constexpr double kRadius = 3.0;

// The filter is 1 at zero, where the formula would divide by zero, and vanishes at other whole
// numbers, so an unchanged size gives back the source samples.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= kRadius) return 0.0;
  const double px = std::numbers::pi * x;
  return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// For one output axis: the first source index and the normalised weights of
// every output position.
struct Taps {
  std::vector<std::int64_t> first;
  std::vector<std::vector<double>> weights;
};

Taps make_taps(std::uint32_t src_len, std::uint32_t dst_len) {
  Taps taps;
  taps.first.resize(dst_len);
  taps.weights.resize(dst_len);
  const double scale = static_cast<double>(src_len) / dst_len;
  // Shrinking widens the filter so that no source sample is skipped; enlarging keeps it at radius
  // 3.
  const double stretch = std::max(scale, 1.0);
  const double support = kRadius * stretch;
  for (std::uint32_t i = 0; i < dst_len; ++i) {
    // Positions are pixel centres: going from 4 samples to 2, output 0 sits at 1.0 with support 6,
    // so -5..7 is cut to 0..3.
    const double centre = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(src_len) - 1);
    std::vector<double> w;
    double sum = 0.0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (std::fabs(sum) < 1e-12) {
      // Cannot happen for a sane scale, but never divide by zero: take the nearest sample.
      w.assign(w.size(), 0.0);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), lo, hi);
      w[static_cast<std::size_t>(nearest - lo)] = 1.0;
    } else {
      // Dividing makes up for taps cut off at the edges, so a flat colour stays the same there.
      for (double& v : w) v /= sum;
    }
    taps.first[i] = lo;
    taps.weights[i] = std::move(w);
  }
  return taps;
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // A source with too few pixel bytes is treated like an empty one, so the row pointers below stay
  // inside the buffer.
  if (width == 0 || height == 0 || src.empty() ||
      src.pixels.size() < static_cast<std::size_t>(src.width) * src.height * 4) {
    if (width == 0 || height == 0) out.pixels.clear();
    return out;
  }

  // Horizontal pass into a float buffer of width x src.height.
  const Taps htaps = make_taps(src.width, width);
  std::vector<double> mid(static_cast<std::size_t>(width) * src.height * 4);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = &src.pixels[static_cast<std::size_t>(y) * src.width * 4];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const auto& w = htaps.weights[x];
      const std::size_t first = static_cast<std::size_t>(htaps.first[x]);
      for (std::size_t k = 0; k < w.size(); ++k) {
        const std::uint8_t* p = row + (first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      double* dst = &mid[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int c = 0; c < 4; ++c) dst[c] = acc[c];
    }
  }

  // Vertical pass, clamped and rounded.
  const Taps vtaps = make_taps(src.height, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& w = vtaps.weights[y];
    const std::size_t first = static_cast<std::size_t>(vtaps.first[y]);
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < w.size(); ++k) {
        const double* p = &mid[((first + k) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      std::uint8_t* dst = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int c = 0; c < 4; ++c) {
        // Negative filter lobes can push sums outside 0..255, so the clamp must come before the
        // narrowing cast.
        dst[c] = static_cast<std::uint8_t>(std::lround(std::clamp(acc[c], 0.0, 255.0)));
      }
    }
  }
  return out;
}

void fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box, std::uint32_t& out_width,
                std::uint32_t& out_height) {
  if (width == 0 || height == 0) {
    out_width = out_height = 0;
    return;
  }
  // The tighter side decides: 200x100 in a box of 50 gives 0.25 and so 50x25. Smaller pictures are
  // enlarged.
  const double scale = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  // 1000x1 in a box of 100 would round its height to 0, hence the minimum.
  out_width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * scale)));
  out_height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * scale)));
}

}  // namespace wendrill

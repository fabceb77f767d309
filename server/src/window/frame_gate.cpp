/*
 * Turns a frame's draw lists into one hash per tile and compares the hashes with those of the
 * frame last taken. damage() fills next_ through fingerprint(), then either reports the whole
 * framebuffer or lets collect_rects() turn the differing tiles into pixel rectangles. take() makes
 * next_ the reference for later frames, so it belongs after the damage() call whose frame is
 * drawn. The returned rectangles live in damage_ and are overwritten by the next damage() call.
 */
#include "window/frame_gate.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wendrill::ui {
namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Order matters: the same triangles drawn in another order may paint other pixels.
std::uint64_t fold(std::uint64_t h, std::uint64_t x) {
  // The rotation before the xor makes the result depend on order, and the multiplier is odd, so
  // multiplying modulo 2^64 maps no two states to one.
  h = ((h << 7) | (h >> 57)) ^ x;
  h *= kMul;
  return h ^ (h >> 29);
}

std::uint64_t fold_bytes(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (; n >= 8; n -= 8, b += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, b, 8);
    h = fold(h, w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, b, n);
    // At most 7 bytes are left here. Their count is mixed in so that a short tail and the same
    // tail followed by zero bytes hash differently. A 20-byte ImDrawVert takes two full words and
    // a tail of 4.
    h = fold(h, w ^ (static_cast<std::uint64_t>(n) << 56));
  }
  return h;
}

}  // namespace

void FrameGate::fingerprint(const ImDrawData& data) {
  // Zero stands for a tile no triangle reaches, so a tile that loses its last triangle still
  // differs from its old hash.
  next_.assign(static_cast<std::size_t>(cols_) * rows_, 0);
  next_whole_ = false;
  const ImVec2 off = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  static_assert(sizeof(ImDrawVert) == 2 * sizeof(ImVec2) + sizeof(ImU32), "ImDrawVert has no padding");
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    for (const ImDrawCmd& c : list.CmdBuffer) {
      if (c.UserCallback != nullptr) {
        next_whole_ = true;  // whatever it does, it is not in the vertices
        continue;
      }
      // The pixels the backend's scissor lets through, rounded outwards.
      const float cx0 = std::floor((c.ClipRect.x - off.x) * scale.x);
      const float cy0 = std::floor((c.ClipRect.y - off.y) * scale.y);
      const float cx1 = std::ceil((c.ClipRect.z - off.x) * scale.x);
      const float cy1 = std::ceil((c.ClipRect.w - off.y) * scale.y);
      // The float is bounded before the cast because converting one outside int's range is
      // undefined; ImGui clip rectangles may extend far beyond the window.
      const int clip_x0 = std::max(0, static_cast<int>(std::max(cx0, -1.0f)));
      const int clip_y0 = std::max(0, static_cast<int>(std::max(cy0, -1.0f)));
      const int clip_x1 = static_cast<int>(std::min(cx1, static_cast<float>(width_)));
      const int clip_y1 = static_cast<int>(std::min(cy1, static_cast<float>(height_)));
      if (clip_x1 <= clip_x0 || clip_y1 <= clip_y0) continue;
      // Every triangle's hash starts from this key, so a changed clip or texture damages the tiles
      // even when the vertices stay the same.
      std::uint64_t key = fold_bytes(0, &c.ClipRect, sizeof(c.ClipRect));
      key = fold_bytes(key, &c.TextureId, sizeof(c.TextureId));

      const ImDrawIdx* idx = list.IdxBuffer.Data + c.IdxOffset;
      const ImDrawVert* vtx = list.VtxBuffer.Data + c.VtxOffset;
      for (unsigned t = 0; t + 2 < c.ElemCount; t += 3) {
        const ImDrawVert* v[3] = {&vtx[idx[t]], &vtx[idx[t + 1]], &vtx[idx[t + 2]]};
        float lo_x = v[0]->pos.x, hi_x = lo_x, lo_y = v[0]->pos.y, hi_y = lo_y;
        for (int k = 1; k < 3; ++k) {
          lo_x = std::min(lo_x, v[k]->pos.x);
          hi_x = std::max(hi_x, v[k]->pos.x);
          lo_y = std::min(lo_y, v[k]->pos.y);
          hi_y = std::max(hi_y, v[k]->pos.y);
        }
        const float fx0 = std::floor((lo_x - off.x) * scale.x), fx1 = std::ceil((hi_x - off.x) * scale.x);
        const float fy0 = std::floor((lo_y - off.y) * scale.y), fy1 = std::ceil((hi_y - off.y) * scale.y);
        if (!(fx1 > static_cast<float>(clip_x0) && fx0 < static_cast<float>(clip_x1) &&
              fy1 > static_cast<float>(clip_y0) && fy0 < static_cast<float>(clip_y1))) {
          continue;  // no pixel of it gets through (NaN positions land here too)
        }
        const int x0 = std::max(clip_x0, static_cast<int>(fx0));
        const int x1 = std::min(clip_x1, static_cast<int>(fx1));
        const int y0 = std::max(clip_y0, static_cast<int>(fy0));
        const int y1 = std::min(clip_y1, static_cast<int>(fy1));
        if (x1 <= x0 || y1 <= y0) continue;
        std::uint64_t h = key;
        for (const ImDrawVert* p : v) h = fold_bytes(h, p, sizeof(ImDrawVert));
        // x1 and y1 are exclusive, hence the -1: a triangle over x 30 to 64 touches columns 0 and
        // 1, while 64 / 32 would name column 2, which may lie past the row.
        for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty) {
          std::uint64_t* row = next_.data() + static_cast<std::size_t>(ty) * cols_;
          for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx) row[tx] = fold(row[tx], h);
        }
      }
    }
  }
}

void FrameGate::collect_rects() {
  damage_.clear();
  // Runs of damaged tiles per row; a run under one of the same columns extends it.
  std::vector<PixelRect> tiles;  // in tile units
  for (int r = 0; r < rows_; ++r) {
    int c = 0;
    while (c < cols_) {
      const std::size_t at = static_cast<std::size_t>(r) * cols_;
      if (next_[at + c] == shown_[at + c]) {
        ++c;
        continue;
      }
      int end = c + 1;
      while (end < cols_ && next_[at + end] != shown_[at + end]) ++end;
      // Only a run with exactly the same columns that ends at this row is extended. Damage in
      // columns 2 to 4 on rows 5 and 6 becomes one rectangle; if row 6 is one column wider, it
      // starts a second.
      auto above = std::find_if(tiles.begin(), tiles.end(),
                                [&](const PixelRect& t) { return t.x0 == c && t.x1 == end && t.y1 == r; });
      if (above != tiles.end()) {
        above->y1 = r + 1;
      } else {
        tiles.push_back(PixelRect{c, r, end, r + 1});
      }
      c = end;
    }
  }
  if (tiles.empty()) return;
  long long sum = 0;
  PixelRect box = tiles.front();
  for (const PixelRect& t : tiles) {
    // Tiles at the right and bottom edges may be partial: at width 100 the fourth column ends at
    // 100, not 128.
    damage_.push_back(
        PixelRect{t.x0 * kTile, t.y0 * kTile, std::min(width_, t.x1 * kTile), std::min(height_, t.y1 * kTile)});
    sum += damage_.back().area();
    box = PixelRect{std::min(box.x0, t.x0), std::min(box.y0, t.y0), std::max(box.x1, t.x1), std::max(box.y1, t.y1)};
  }
  const PixelRect whole{box.x0 * kTile, box.y0 * kTile, std::min(width_, box.x1 * kTile),
                        std::min(height_, box.y1 * kTile)};
  // Each rectangle is a pass over the draw lists: few passes, unless one box
  // would fill many more pixels than the pieces.
  if (damage_.size() > static_cast<std::size_t>(kMaxRects) || whole.area() * 10 <= sum * 13) damage_ = {whole};
}

const std::vector<PixelRect>& FrameGate::damage(const ImDrawData& data, int w, int h) {
  if (w != width_ || h != height_) {
    width_ = std::max(0, w);
    height_ = std::max(0, h);
    cols_ = (width_ + kTile - 1) / kTile;
    rows_ = (height_ + kTile - 1) / kTile;
    forced_ = true;  // until a frame of this size is taken
  }
  // Needed for a forced frame too, since take() stores these hashes for the next comparison.
  fingerprint(data);
  if (forced_ || next_whole_ || shown_.size() != next_.size()) {
    next_whole_ = true;
    damage_.clear();
    // A framebuffer without area yields no damage, so should_draw() skips take() and forced_ stays
    // set until there is something to draw.
    if (width_ > 0 && height_ > 0) damage_.push_back(PixelRect{0, 0, width_, height_});
    return damage_;
  }
  collect_rects();
  return damage_;
}

void FrameGate::take() {
  // The swap leaves the old picture in next_, so a second take() without a damage() between would
  // bring it back as the reference.
  shown_.swap(next_);
  forced_ = false;
}

bool FrameGate::should_draw(const ImDrawData& data, int w, int h) {
  if (damage(data, w, h).empty()) return false;
  take();
  return true;
}

}  // namespace wendrill::ui

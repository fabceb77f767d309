/*
 * Flattens a frame's draw data into bytes and compares them with those of the last frame let
 * through. should_draw() fills next_, and on a difference or a forced draw swaps it into shown_; a
 * refused frame leaves shown_ as it was, so small changes are measured against the picture last
 * accepted.
 */
#include "widgets/frame_gate.h"

#include <imgui.h>

#include <cstring>
#include <type_traits>

namespace wendrill::ui {
namespace {

void put_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

template <typename T>
void put(std::vector<std::uint8_t>& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  put_bytes(out, &value, sizeof(T));
}

template <typename T>
void put_all(std::vector<std::uint8_t>& out, const ImVector<T>& values) {
  // The count goes first, so elements of one list cannot be mistaken for those of the next.
  put(out, values.Size);
  if (values.Size > 0) put_bytes(out, values.Data, sizeof(T) * static_cast<std::size_t>(values.Size));
}

// Every value that shapes the picture, field by field (struct padding is not
// compared): vertices, indices and each command's clip, texture and range.
void flatten(const ImDrawData& data, int w, int h, std::vector<std::uint8_t>& out) {
  out.clear();
  put(out, w);
  put(out, h);
  put(out, data.DisplayPos);
  put(out, data.DisplaySize);
  put(out, data.FramebufferScale);
  put(out, data.CmdListsCount);
  // Vertices are copied as raw bytes; padding could hold stray values and make equal frames
  // compare as different.
  static_assert(sizeof(ImDrawVert) == 2 * sizeof(ImVec2) + sizeof(ImU32), "ImDrawVert has no padding");
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    put_all(out, list.VtxBuffer);
    put_all(out, list.IdxBuffer);
    put(out, list.CmdBuffer.Size);
    for (const ImDrawCmd& c : list.CmdBuffer) {
      put(out, c.ClipRect);
      put(out, c.TextureId);
      put(out, c.VtxOffset);
      put(out, c.IdxOffset);
      put(out, c.ElemCount);
      put(out, c.UserCallback);
      put(out, c.UserCallbackData);
    }
  }
}

}  // namespace

bool FrameGate::should_draw(const ImDrawData& data, int framebuffer_width, int framebuffer_height) {
  flatten(data, framebuffer_width, framebuffer_height, next_);
  // Sizes are compared first because memcmp reads next_.size() bytes from both buffers.
  if (!forced_ && next_.size() == shown_.size() && std::memcmp(next_.data(), shown_.data(), next_.size()) == 0) {
    return false;
  }
  forced_ = false;
  // Swapping keeps both allocations for reuse; flatten() clears the old bytes next time.
  shown_.swap(next_);
  return true;
}

}  // namespace wendrill::ui

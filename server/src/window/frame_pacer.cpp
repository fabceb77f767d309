/*
 * Paces changed frames: may_draw() passes one or notes when it may go, and drawn() restarts the
 * interval.
 */
#include "window/frame_pacer.h"

#include <algorithm>

namespace wendrill::ui {

bool FramePacer::may_draw(Clock::time_point now) {
  if (interactive(now) || !last_drawn_ || now - *last_drawn_ >= kChangeEvery) return true;
  held_ = *last_drawn_ + kChangeEvery;
  return false;
}

void FramePacer::drawn(Clock::time_point now) {
  last_drawn_ = now;
  held_.reset();
}

std::chrono::milliseconds FramePacer::animation_wait(Clock::time_point now) const {
  if (interactive(now) || !last_drawn_) return std::chrono::duration_cast<std::chrono::milliseconds>(kTurnEvery);
  // Rounded up, because a wait cut short would end just before the interval does and the frame
  // would be held again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*last_drawn_ + kChangeEvery - now);
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(kTurnEvery), left);
}

bool FramePacer::caret_blinks(Clock::time_point now) const { return last_input_ && now - *last_input_ < kCaretBlinks; }

}  // namespace wendrill::ui

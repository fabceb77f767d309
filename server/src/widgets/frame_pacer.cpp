/*
 * Spaces out frames that neither animation nor recent input calls for: may_draw() refuses until
 * kChangeEvery has passed since the last drawn(), leaving the end of the wait in held_.
 */
#include "widgets/frame_pacer.h"

namespace wendrill::ui {

bool FramePacer::may_draw(Clock::time_point now, bool animating) {
  const bool interactive = last_input_ && now - *last_input_ < kInteractive;
  if (animating || interactive || !last_drawn_ || now - *last_drawn_ >= kChangeEvery) return true;
  held_ = *last_drawn_ + kChangeEvery;
  return false;
}

void FramePacer::drawn(Clock::time_point now) {
  last_drawn_ = now;
  held_.reset();
}

bool FramePacer::caret_blinks(Clock::time_point now) const { return last_input_ && now - *last_input_ < kCaretBlinks; }

}  // namespace wendrill::ui

/*
 * Decides from passed-in times when the window stops staying on top and when it closes. The caller
 * keeps the close time and hands it back on each frame.
 */
#include "dialog/close_rules.h"

namespace wendrill {

bool on_top_period_over(WindowClock::time_point opened_at, WindowClock::time_point now) {
  return now - opened_at > kOnTopFor;
}

std::optional<WindowClock::time_point> next_close_at(std::optional<WindowClock::time_point> close_at,
                                                     const PolledJob& polled, bool close_when_done,
                                                     WindowClock::time_point now) {
  // Keeps the first decision: a job seen completed at 10.0 s closes at 11.2 s, even if it is
  // removed at 10.5 s.
  if (close_at) return close_at;
  if (polled.job && close_when_done && polled.job->status == wendrill_core::JobStatus::Completed) {
    return now + kCloseAfterDone;
  }
  if (polled.removed || polled.app_closed) return now + kCloseAfterGone;
  return std::nullopt;
}

bool close_due(std::optional<WindowClock::time_point> close_at, WindowClock::time_point now) {
  return close_at && now >= *close_at;
}

}  // namespace wendrill

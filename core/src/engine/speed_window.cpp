#include "engine/speed_window.h"

#include <limits>

namespace wendrill_core {

void SpeedWindow::reset(std::uint64_t bytes, Clock::time_point now) {
  points_.clear();
  points_.push_back({now, bytes});
}

std::uint64_t SpeedWindow::sample(std::uint64_t bytes, Clock::time_point now) {
  if (points_.empty()) {
    reset(bytes, now);
    return 0;
  }
  if (now < points_.back().at) now = points_.back().at;  // the clock never goes back here
  if (bytes < points_.back().bytes) {
    // Bytes taken back (a failed attempt's): the rate starts again from here.
    reset(bytes, now);
    return 0;
  }
  points_.push_back({now, bytes});
  // Keep exactly one point at or before the start of the span: the base of the rate.
  while (points_.size() > 2 && points_[1].at <= now - kSpan) points_.pop_front();
  const Point& base = points_.front();
  const double seconds = std::chrono::duration<double>(now - base.at).count();
  if (seconds <= 0) return 0;
  const double rate = static_cast<double>(bytes - base.bytes) / seconds;
  return rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
}

}  // namespace wendrill_core

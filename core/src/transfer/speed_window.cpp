#include "transfer/speed_window.h"

#include <algorithm>
#include <limits>

namespace wendrill_core {

void SpeedWindow::reset(std::uint64_t bytes, Clock::time_point now) {
  reset_ = Point{now, bytes};
  points_.clear();
}

std::uint64_t SpeedWindow::sample(std::uint64_t bytes, Clock::time_point now) {
  if (!reset_) {
    reset(bytes, now);
    return 0;
  }
  const Point& seen = points_.empty() ? *reset_ : points_.back();
  if (now < seen.at) now = seen.at;  // the clock never goes back here
  if (bytes < seen.bytes) {
    // Bytes taken back (a failed attempt's): the rate starts again from here.
    reset(bytes, now);
    return 0;
  }
  if (bytes > seen.bytes) {
    if (points_.empty()) first_bytes_ = now;
    points_.push_back({now, bytes});
  }
  // Keep exactly one point at or before the start of the span, and none before the end
  // of the start's burst once a later one is there: the base of the rate.
  const Clock::time_point keep_from = std::max(now - span_, first_bytes_ + kStartBurst);
  while (points_.size() > 2 && points_[1].at <= keep_from) points_.pop_front();
  if (points_.size() < 2) return 0;
  const Point& base = points_.front();
  const Point& last = points_.back();
  if (now - last.at >= span_ || last.at - base.at < kLeastMeasured) return 0;
  using Seconds = std::chrono::duration<double>;
  const double covered = Seconds(last.at - base.at).count();
  const double gap = covered / static_cast<double>(points_.size() - 1);
  // Past the usual gap without a burst the rate counts the wait too, falling to 0.
  const double seconds = std::max(covered, Seconds(now - base.at).count() - gap);
  if (seconds <= 0) return 0;
  const double rate = static_cast<double>(last.bytes - base.bytes) / seconds;
  return rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
}

void ProgressRate::reset(std::uint64_t bytes, Clock::time_point now) {
  shown_.reset(bytes, now);
  steady_.reset(bytes, now);
  left_secs_.reset();
}

ProgressRate::Reading ProgressRate::sample(std::uint64_t bytes, Clock::time_point now) {
  const std::uint64_t speed = shown_.sample(bytes, now);
  const std::uint64_t steady = steady_.sample(bytes, now);
  return {speed, steady, steady_.full(now)};
}

std::optional<std::uint64_t> ProgressRate::eta(double left, const Reading& r) {
  if (r.speed_bps == 0) return std::nullopt;
  const double rate = static_cast<double>(r.steady_bps != 0 ? r.steady_bps : r.speed_bps);
  const double secs = std::max(left, 0.0) / rate;
  return secs >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> ProgressRate::time_left(double left, const Reading& r, Clock::time_point now) {
  const auto target = eta(left, r);
  if (!target) {
    left_secs_.reset();
    return std::nullopt;
  }
  const double reckoned = static_cast<double>(*target);
  using Seconds = std::chrono::duration<double>;
  // Started again once the steady rate covers its whole span: that rate no longer holds
  // anything of the start.
  if (!left_secs_ || now <= left_at_ || (r.steady_full && !left_from_full_)) {
    left_secs_ = reckoned;
    left_since_ = now;
    left_from_full_ = r.steady_full;
  } else {
    const double dt = Seconds(now - left_at_).count();
    const double counted = std::max(0.0, *left_secs_ - dt);
    // Until then each reckoning is a little better than the last: followed quickly at
    // first, then more steadily.
    const double settle = left_from_full_
                              ? Seconds(kTimeLeftSettle).count()
                              : std::clamp(Seconds(now - left_since_).count(), Seconds(kTimeLeftFirstSettle).count(),
                                           Seconds(kTimeLeftSettle).count());
    const double pull = std::min(1.0, dt / settle);
    left_secs_ = counted + (reckoned - counted) * pull;
  }
  left_at_ = now;
  const double shown = std::max(0.0, *left_secs_);
  return shown >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(shown + 0.5);
}

}  // namespace wendrill_core

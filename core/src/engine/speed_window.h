#pragma once
// The shown speed of a download, and the steadier rate its time left is reckoned from:
// bytes per second over the last few seconds, from the byte count its monitor samples
// on every tick.
//
// Bytes often land in bursts (a server that writes once a second, as nginx's limit_rate
// does; a limiter's steps; whole blocks): a span of fixed length then holds one burst
// more or less from one tick to the next, and the rate jumps by that burst. So the rate
// is measured between the ticks at which bytes arrived, whole gaps between bursts, and
// only a stall (no burst for longer than the usual gap) stretches it towards now.
//
// Owned by one monitor loop and used only from it; not shared between threads.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace wendrill_core {

class SpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSpan{3000};

  explicit SpeedWindow(std::chrono::milliseconds span = kSpan) : span_(span) {}

  // Starts from `bytes` at `now`: the download (re)starts, or it was held still.
  void reset(std::uint64_t bytes, Clock::time_point now);
  // Records the count at `now` and gives the rate over at least the span (less until the
  // span has passed since the reset); 0 while no time has passed, and once nothing has
  // arrived for a whole span. A count that went down (bytes taken back) starts the window
  // again from it.
  std::uint64_t sample(std::uint64_t bytes, Clock::time_point now);
  // Whether the rate last given covered the whole span (not only the time since a reset).
  bool full(Clock::time_point now) const { return !points_.empty() && points_.front().at <= now - span_; }

 private:
  struct Point {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  std::chrono::milliseconds span_;
  std::deque<Point> points_;  // the reset's, then each tick at which the count grew
  // The base is still the reset's point. It is given up once two ticks brought bytes:
  // what the first of them brought often came at once with the start (a server's first
  // burst), and counting it would read high until the span had passed.
  bool from_reset_ = false;
};

// What a monitor shows of a running download: its speed over a few seconds, and the
// time left from a rate over a longer span, itself followed smoothly (counted down between
// ticks and drawn a little towards each new reckoning), so that it moves steadily on a
// steady link while the speed still answers a change within seconds.
class ProgressRate {
 public:
  using Clock = SpeedWindow::Clock;
  static constexpr std::chrono::milliseconds kSteadySpan{20000};
  static constexpr std::chrono::milliseconds kTimeLeftSettle{8000};

  struct Reading {
    std::uint64_t speed_bps = 0;
    std::uint64_t steady_bps = 0;
    bool steady_full = false;  // the steady rate covers its whole span
  };

  void reset(std::uint64_t bytes, Clock::time_point now);
  Reading sample(std::uint64_t bytes, Clock::time_point now);

  // Seconds until `left` more bytes are in, reckoned at the steady rate: none while the
  // shown speed is 0.
  static std::optional<std::uint64_t> eta(double left, const Reading& r);
  // The same, smoothed over the ticks once the steady rate covers its whole span (until
  // then the reckoning itself): what the job shows; starts again after a time without one.
  std::optional<std::uint64_t> time_left(double left, const Reading& r, Clock::time_point now);

 private:
  SpeedWindow shown_;
  SpeedWindow steady_{kSteadySpan};
  std::optional<double> left_secs_;  // the time left last shown, at left_at_
  Clock::time_point left_at_{};
};

}  // namespace wendrill_core

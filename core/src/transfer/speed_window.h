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
// A transfer's first bytes say nothing of its rate: they come after the connection is
// made, not at the reset, and servers and limiters hand out a second's worth at once
// when they begin (sometimes over two ticks). So the rate is measured from the last tick
// of the first half second of bytes, and only once it covers a second: until then it is
// 0, never the start's burst over a short time.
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
  // The bytes of this long after the first ones came with the start.
  static constexpr std::chrono::milliseconds kStartBurst{500};
  // The least time a rate is measured over.
  static constexpr std::chrono::milliseconds kLeastMeasured{1000};

  explicit SpeedWindow(std::chrono::milliseconds span = kSpan) : span_(span) {}

  // Starts from `bytes` at `now`: the download (re)starts, or it was held still.
  void reset(std::uint64_t bytes, Clock::time_point now);
  // Records the count at `now` and gives the rate over at least the span (less until the
  // span has passed since the start of bytes); 0 until the rate covers a second past the
  // start, and once nothing has arrived for a whole span. A count that went down
  // (bytes taken back) starts the window again from it.
  std::uint64_t sample(std::uint64_t bytes, Clock::time_point now);
  // Whether the rate last given covered the whole span (not only the time since the start).
  bool full(Clock::time_point now) const { return !points_.empty() && points_.front().at <= now - span_; }

 private:
  struct Point {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  std::chrono::milliseconds span_;
  std::optional<Point> reset_;  // the count at the reset: only what came after it is bytes
  std::deque<Point> points_;    // each tick at which the count grew, the first one first
  Clock::time_point first_bytes_{};
};

// What a monitor shows of a running download: its speed over a few seconds, and the
// time left from a rate over a longer span, itself followed smoothly from the first
// reckoning on (counted down between ticks and drawn a little towards each new one), so
// that it moves steadily on a steady link while the speed still answers a change within
// seconds.
class ProgressRate {
 public:
  using Clock = SpeedWindow::Clock;
  static constexpr std::chrono::milliseconds kSteadySpan{20000};
  static constexpr std::chrono::milliseconds kTimeLeftSettle{8000};
  static constexpr std::chrono::milliseconds kTimeLeftFirstSettle{2000};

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
  // The same, smoothed over the ticks: what the job shows. Starts again from the
  // reckoning after a time without one and once the steady rate covers its whole span.
  std::optional<std::uint64_t> time_left(double left, const Reading& r, Clock::time_point now);

 private:
  SpeedWindow shown_;
  SpeedWindow steady_{kSteadySpan};
  std::optional<double> left_secs_;  // the time left last shown, at left_at_
  Clock::time_point left_at_{};
  Clock::time_point left_since_{};  // the reckoning it last started from
  bool left_from_full_ = false;     // that reckoning's steady rate covered its whole span
};

}  // namespace wendrill_core

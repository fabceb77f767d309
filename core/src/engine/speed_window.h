#pragma once
// The shown speed of a download: bytes per second over about the last two seconds, from
// the byte count its monitor samples on every tick. Pieces that arrive in bursts (a
// limiter's steps, a server's writes) then read as their rate, not as a spike and zeros.
//
// Owned by one monitor loop and used only from it; not shared between threads.
#include <chrono>
#include <cstdint>
#include <deque>

namespace wendrill_core {

class SpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSpan{2000};

  // Starts from `bytes` at `now`: the download (re)starts, or it was held still.
  void reset(std::uint64_t bytes, Clock::time_point now);
  // Records the count at `now` and gives the rate from the newest sample at least kSpan
  // old (the first one until then) to now; 0 while no time has passed. A count that went
  // down (bytes taken back) starts the window again from it.
  std::uint64_t sample(std::uint64_t bytes, Clock::time_point now);

 private:
  struct Point {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  std::deque<Point> points_;
};

}  // namespace wendrill_core

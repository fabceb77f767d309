// The shown speed over a fake clock: steady links, a download held by the limiters, and
// a count taken back.
#include "engine/speed_window.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "limiter/rate_limiter.h"
#include "support/fake_limiter_clock.h"

namespace wendrill_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = SpeedWindow::Clock;

// Runs `seconds` of fake time in 5 ms steps; `bytes_at` gives the count at each step.
// The monitor samples the window on its 250 ms tick; the speeds of every tick.
std::vector<std::uint64_t> ticks_over(int seconds, const std::function<std::uint64_t(int step)>& bytes_at) {
  SpeedWindow w;
  const Clock::time_point start{};
  w.reset(bytes_at(0), start);
  std::vector<std::uint64_t> speeds;
  for (int step = 1; step <= seconds * 200; ++step) {
    const std::uint64_t bytes = bytes_at(step);
    if (step % 50 == 0) speeds.push_back(w.sample(bytes, start + step * 5ms));
  }
  return speeds;
}

void expect_after_two_seconds(const std::vector<std::uint64_t>& speeds, double rate, double tolerance) {
  for (std::size_t i = 7; i < speeds.size(); ++i) {  // tick 8 is the one at 2 s
    EXPECT_NEAR(static_cast<double>(speeds[i]), rate, rate * tolerance) << "tick " << i + 1;
  }
}

TEST(SpeedWindow, SteadyLinksReadAsTheirRateInEveryTick) {
  struct Case {
    double rate;          // bytes per second
    std::uint64_t piece;  // bytes handed over at once
  };
  // The last one is a server that writes once a second (as nginx's limit_rate does): it
  // never reads as 0 nor as a spike.
  for (const Case& c : {Case{280'000, 16'384}, Case{50'000, 1'400}, Case{2'000'000, 262'144}, Case{1'000, 100},
                        Case{280'000, 280'000}}) {
    SCOPED_TRACE(c.rate);
    const auto speeds = ticks_over(8, [&](int step) {
      const auto arrived = static_cast<std::uint64_t>(c.rate * step * 0.005);
      return arrived / c.piece * c.piece;
    });
    // Within the first two seconds the span is shorter, but the rate is already there.
    EXPECT_NEAR(static_cast<double>(speeds[0]), c.rate, c.rate * 0.5 + c.piece * 4);
    // A piece more or less within a span of two seconds.
    expect_after_two_seconds(speeds, c.rate, 0.05 + static_cast<double>(c.piece) / (c.rate * 2));
  }
}

// Pieces of 256 KiB granted by the limiters portion by portion, as a limited range
// writes them: the job shows its limit in every tick.
TEST(SpeedWindow, AJobHeldByTheLimitersShowsTheLimit) {
  struct Case {
    std::optional<std::uint64_t> job, engine;
    double shown;
  };
  for (const Case& c : {Case{1'000, std::nullopt, 1'000}, Case{100'000, std::nullopt, 100'000},
                        Case{std::nullopt, 5'000'000, 5'000'000}, Case{300'000, 280'000, 280'000}}) {
    SCOPED_TRACE(c.shown);
    asio::io_context io;
    auto clock = std::make_shared<wendrill_test::FakeLimiterClock>();
    auto job = new_rate_limiter(c.job, clock);
    auto engine = new_rate_limiter(c.engine, clock);
    std::uint64_t written = 0;
    bool stop = false, finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            written += co_await acquire_portion(job, engine, 256 << 10);
            co_await asio::post(io, asio::use_awaitable);
          }
        },
        [&](std::exception_ptr) { finished = true; });
    const auto speeds = ticks_over(10, [&](int step) {
      if (step > 0) {
        clock->advance(5ms);
        io.restart();
        io.poll();
      }
      return written;
    });
    expect_after_two_seconds(speeds, c.shown, 0.15);
    stop = true;
    while (!finished) {
      clock->advance(100ms);
      io.restart();
      io.poll();
    }
  }
}

TEST(SpeedWindow, StartsAgainWhenTheCountGoesDownOrAtAReset) {
  SpeedWindow w;
  const Clock::time_point t0{};
  w.reset(1000, t0);
  EXPECT_EQ(w.sample(1000, t0), 0u);  // no time has passed
  EXPECT_EQ(w.sample(101'000, t0 + 1s), 100'000u);
  EXPECT_EQ(w.sample(50'000, t0 + 1500ms), 0u) << "bytes taken back";
  EXPECT_EQ(w.sample(100'000, t0 + 2s), 100'000u) << "measured from the lower count";
  w.reset(100'000, t0 + 10s);  // held still for a while
  EXPECT_EQ(w.sample(150'000, t0 + 11s), 50'000u);
}

}  // namespace
}  // namespace wendrill_core

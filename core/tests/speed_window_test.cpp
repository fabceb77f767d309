// The shown speed over a fake clock: steady links, a download held by the limiters, and
// a count taken back.
#include "transfer/speed_window.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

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
    // The first tick shows no speed: the bytes it saw came with the start, over no time
    // that tells their rate.
    EXPECT_EQ(speeds[0], 0u);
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

// Ranges whose bytes land in bursts: `size` bytes every `period`, the first at `phase`
// after the start. Steady links as servers and blocks really deliver them.
struct Ranges {
  int count;
  double rate;     // bytes per second of each range
  double period;   // seconds between two bursts of one range
  bool staggered;  // the ranges' bursts spread over the period, else all at once
};

std::uint64_t bytes_by(const Ranges& r, double t) {
  std::uint64_t total = 0;
  const auto size = static_cast<std::uint64_t>(r.rate * r.period);
  for (int i = 0; i < r.count; ++i) {
    const double phase = r.staggered ? r.period * i / r.count : 0.0;
    if (t >= phase) total += (static_cast<std::uint64_t>((t - phase) / r.period) + 1) * size;
  }
  return total;
}

// The monitor's ticks over a minute of such a link, each a little late (up to 30 ms, as
// a loaded runtime gives them): the speed of every 1 s sample once the span has filled is
// within 12 % of the link's rate, and the time left, once the steady span has filled, is
// within 3 % of the true time left and falls by about a second each second.
TEST(ProgressRate, SteadyLinksReadSteadyInEverySecond) {
  for (const Ranges& r : {Ranges{4, 25 * 1024, 1.0, false}, Ranges{4, 25 * 1024, 16384.0 / (25 * 1024), true},
                          Ranges{4, 25 * 1024, 0.05, true}, Ranges{8, 400 * 1024, 1.0, false},
                          Ranges{8, 400 * 1024, 65536.0 / (400 * 1024), true}, Ranges{1, 25 * 1024, 0.64, false},
                          Ranges{8, 400 * 1024, 0.3, false}}) {
    SCOPED_TRACE(testing::Message() << r.count << " x " << r.rate << " B/s, a burst every " << r.period << " s");
    const double rate = r.count * r.rate;
    const double total = rate * 1440;  // 24 minutes
    ProgressRate p;
    const Clock::time_point start{};
    p.reset(0, start);
    std::optional<double> last_eta;
    unsigned jitter = 12345;
    for (int tick = 1; tick <= 240; ++tick) {
      jitter = jitter * 1103515245u + 12345u;
      const double t = tick * 0.25 + static_cast<double>(jitter >> 16 & 0x7fff) / 0x7fff * 0.03;
      const std::uint64_t bytes = bytes_by(r, t);
      const auto now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
      const auto reading = p.sample(bytes, now);
      const auto eta = p.time_left(total - static_cast<double>(bytes), reading, now);
      // Shown from 2 s on (a second measured past the start's half second of bytes).
      if (tick >= 8) {
        ASSERT_TRUE(eta.has_value()) << "tick " << tick;
      }
      if (tick % 4 != 0) continue;
      const int second = tick / 4;
      if (second >= 4) {
        EXPECT_NEAR(static_cast<double>(reading.speed_bps), rate, rate * 0.12) << "at " << second << " s";
      }
      if (second >= 22) {
        const double truth = (total - rate * t) / rate;
        EXPECT_NEAR(static_cast<double>(*eta), truth, truth * 0.03) << "at " << second << " s";
        if (last_eta) {
          // Down by about the second that passed (whole seconds, rounded): no jumps.
          EXPECT_LE(static_cast<double>(*eta), *last_eta + 1) << "at " << second << " s";
          EXPECT_GE(static_cast<double>(*eta), *last_eta - 3) << "at " << second << " s";
        }
        last_eta = static_cast<double>(*eta);
      }
    }
  }
}

// A link that stops: the speed falls to 0 within a span, and then there is no time left
// to show; a link that goes on at a new rate reads as it within a few seconds.
TEST(ProgressRate, AStallFallsToZeroAndANewRateShowsWithinSeconds) {
  ProgressRate p;
  const Clock::time_point t0{};
  p.reset(0, t0);
  std::uint64_t bytes = 0;
  ProgressRate::Reading r;
  for (int tick = 1; tick <= 40; ++tick) {
    bytes += 25'000;  // 100 kB/s
    r = p.sample(bytes, t0 + tick * 250ms);
  }
  EXPECT_NEAR(static_cast<double>(r.speed_bps), 100'000, 1'000);
  std::uint64_t previous = r.speed_bps;
  int tick = 40;
  for (; tick <= 60; ++tick) {  // nothing arrives any more
    r = p.sample(bytes, t0 + tick * 250ms);
    EXPECT_LE(r.speed_bps, previous) << "tick " << tick;
    previous = r.speed_bps;
  }
  EXPECT_EQ(r.speed_bps, 0u);
  EXPECT_FALSE(ProgressRate::eta(1e6, r).has_value());
  for (; tick <= 80; ++tick) {  // on again at 400 kB/s
    bytes += 100'000;
    r = p.sample(bytes, t0 + tick * 250ms);
  }
  EXPECT_NEAR(static_cast<double>(r.speed_bps), 400'000, 400'000 * 0.12);
}

// The first seconds of real downloads through nginx's limit_rate at 100 KiB/s (the byte
// count of each monitor tick, from the reset at the start of the transfers): one
// connection, whose first second's worth came over two ticks, and eight, whose first
// seconds came at once; then made-up links: a steady one, one whose limiter hands out a
// second's worth at the start of every second, and one whose first second's worth comes
// over half a second on top of its rate. The speed reads 0 or within a quarter of the
// rate in every tick and shows by 2 s after the first bytes; the time left is none or
// within a quarter of the truth and does not rise from one second to the next.
TEST(ProgressRate, TheFirstSecondsReadWithinAQuarterOfTheTruth) {
  struct Tick {
    int ms;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    double rate;
    std::vector<Tick> ticks;
  };
  std::vector<Case> cases = {
      {"one connection",
       102400,
       {{48, 0},          {64, 0},          {317, 32768},     {569, 98304},     {821, 98304},     {1065, 98304},
        {1316, 163840},   {1570, 163840},   {1826, 204551},   {2073, 204551},   {2333, 262144},   {2567, 262144},
        {2819, 306951},   {3067, 306951},   {3350, 360448},   {3575, 360448},   {3818, 409351},   {4077, 409351},
        {4319, 458752},   {4592, 458752},   {4823, 511751},   {5086, 511751},   {5327, 557056},   {5564, 557056},
        {5826, 614151},   {6067, 614151},   {6328, 655360},   {6572, 655360},   {6896, 716551},   {7065, 716551},
        {7318, 753664},   {7567, 818951},   {7819, 818951},   {8072, 818951},   {8319, 851968},   {8567, 917504},
        {8815, 917504},   {9077, 917504},   {9332, 983040},   {9575, 983040},   {9824, 983040},   {10065, 1048576},
        {10326, 1048576}, {10566, 1114112}, {10815, 1114112}, {11074, 1114112}, {11324, 1179648}, {11566, 1179648},
        {11819, 1245184}, {12068, 1245184}}},
      {"eight connections",
       102400,
       {{94, 0},        {150, 0},       {395, 100094},  {641, 100094},  {902, 100094},  {1153, 100094}, {1469, 202494},
        {1668, 202494}, {1898, 202494}, {2254, 253694}, {2392, 304894}, {2641, 304894}, {2906, 304894}, {3141, 304894},
        {3421, 407294}, {3669, 407294}, {3891, 407294}, {4145, 407294}, {4397, 509694}, {4640, 509694}, {4898, 509694},
        {5140, 509694}, {5397, 612094}, {5641, 612094}, {5898, 612094}, {6167, 612094}, {6393, 714494}, {6645, 714494},
        {6891, 714494}, {7152, 714494}, {7402, 816894}, {7644, 816894}, {7890, 816894}, {8162, 816894}}},
  };
  // Made up: ticks every 250 ms from the reset at 0, the first bytes `delay` later.
  auto made_up = [](const char* name, double rate, int delay_ms, auto bytes_at) {
    Case c{name, rate, {}};
    for (int ms = 0; ms <= 12000; ms += 250)
      c.ticks.push_back({ms, ms < delay_ms ? 0 : bytes_at((ms - delay_ms) / 1000.0)});
    return c;
  };
  cases.push_back(made_up("steady", 1 << 20, 300, [](double t) { return static_cast<std::uint64_t>(t * (1 << 20)); }));
  cases.push_back(made_up("a second's worth each second", 50'000, 200,
                          [](double t) { return static_cast<std::uint64_t>((std::floor(t) + 1) * 50'000); }));
  cases.push_back(made_up("a start burst over half a second", 200'000, 150, [](double t) {
    const double burst = std::min(t / 0.5, 1.0) * 200'000;
    return static_cast<std::uint64_t>(burst + t * 200'000);
  }));

  constexpr double kTotal = 100.0 * (1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressRate p;
    const Clock::time_point start{};
    p.reset(c.ticks[0].bytes, start);
    std::optional<int> first_bytes_ms, first_speed_ms;
    std::optional<std::uint64_t> eta_a_second_ago;
    int next_second = 1000;
    for (const Tick& t : c.ticks) {
      const auto now = start + std::chrono::milliseconds(t.ms);
      const auto reading = p.sample(t.bytes, now);
      const auto eta = p.time_left(kTotal - static_cast<double>(t.bytes), reading, now);
      if (t.bytes > 0 && !first_bytes_ms) first_bytes_ms = t.ms;
      if (reading.speed_bps != 0) {
        if (!first_speed_ms) first_speed_ms = t.ms;
        EXPECT_NEAR(static_cast<double>(reading.speed_bps), c.rate, c.rate * 0.25) << "at " << t.ms << " ms";
        ASSERT_TRUE(eta.has_value()) << "at " << t.ms << " ms";
        const double truth = (kTotal - static_cast<double>(t.bytes)) / c.rate;
        EXPECT_NEAR(static_cast<double>(*eta), truth, truth * 0.25) << "at " << t.ms << " ms";
      } else {
        EXPECT_FALSE(eta.has_value()) << "at " << t.ms << " ms";
      }
      if (t.ms >= next_second) {
        if (eta && eta_a_second_ago) {
          EXPECT_LE(*eta, *eta_a_second_ago + 1) << "at " << t.ms << " ms";
        }
        eta_a_second_ago = eta;
        next_second += 1000;
      }
    }
    ASSERT_TRUE(first_bytes_ms && first_speed_ms);
    EXPECT_LE(*first_speed_ms - *first_bytes_ms, 2000);
  }
}

TEST(SpeedWindow, StartsAgainWhenTheCountGoesDownOrAtAReset) {
  SpeedWindow w;
  const Clock::time_point t0{};
  w.reset(1000, t0);
  EXPECT_EQ(w.sample(1000, t0), 0u);  // no time has passed
  EXPECT_EQ(w.sample(101'000, t0 + 1s), 0u) << "the first bytes came with the start";
  EXPECT_EQ(w.sample(201'000, t0 + 2s), 100'000u);
  EXPECT_EQ(w.sample(50'000, t0 + 2500ms), 0u) << "bytes taken back";
  EXPECT_EQ(w.sample(100'000, t0 + 3500ms), 0u) << "a start again";
  EXPECT_EQ(w.sample(150'000, t0 + 4500ms), 50'000u) << "measured from the lower count";
  w.reset(150'000, t0 + 10s);  // held still for a while
  EXPECT_EQ(w.sample(200'000, t0 + 11s), 0u);
  EXPECT_EQ(w.sample(230'000, t0 + 12s), 30'000u) << "nothing from before the reset";
}

}  // namespace
}  // namespace wendrill_core

#include "limiter/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_limiter_clock.h"

namespace wendrill_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

using FakeClock = wendrill_test::FakeLimiterClock;

struct Call {
  bool done = false;
  bool failed = false;
  nanoseconds at{0};
};

class RateLimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Call> acquire(std::uint64_t n, asio::cancellation_slot slot = {}) {
    auto call = std::make_shared<Call>();
    asio::co_spawn(io, limiter.acquire_bytes(n),
                   asio::bind_cancellation_slot(slot, [call, clock = clock](std::exception_ptr e) {
                     call->done = true;
                     call->failed = e != nullptr;
                     call->at = clock->since_start();
                   }));
    run();
    return call;
  }
  void run() {
    io.restart();
    io.poll();
  }
  void advance(nanoseconds d) {
    clock->advance(d);
    run();
  }

  asio::io_context io;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RateLimiter limiter = new_rate_limiter(1000, clock);
};

TEST_F(RateLimiterTest, UnlimitedGrantsAtOnce) {
  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    limiter.set_rate_limit(limit);
    EXPECT_EQ(limiter.current_limit(), limit);
    EXPECT_TRUE(acquire(1'000'000'000'000)->done);
    EXPECT_TRUE(acquire(1)->done);
  }
  EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(RateLimiterTest, FillsTheWindowThenWaitsForItsEnd) {
  advance(100ms);
  EXPECT_TRUE(acquire(600)->done);
  EXPECT_TRUE(acquire(400)->done);  // the sum may equal the limit
  auto one = acquire(1);
  EXPECT_FALSE(one->done);
  ASSERT_EQ(clock->sleeps, std::vector<nanoseconds>{900ms});
  advance(899ms);
  EXPECT_FALSE(one->done);
  advance(1ms);
  ASSERT_TRUE(one->done);
  EXPECT_EQ(one->at, 1s);  // it started the new window
  EXPECT_TRUE(acquire(999)->done);
  auto next = acquire(1);
  EXPECT_FALSE(next->done);
  EXPECT_EQ(clock->sleeps.back(), 1s);  // elapsed exactly 0: a whole second
}

TEST_F(RateLimiterTest, WindowBeginsAtTheFirstRequestAfterIdle) {
  advance(5300ms);
  EXPECT_TRUE(acquire(1000)->done);
  auto one = acquire(1);
  EXPECT_FALSE(one->done);
  EXPECT_EQ(clock->sleeps.back(), 1s);  // not the 700 ms left on a grid of seconds
}

TEST_F(RateLimiterTest, SleepsAtLeastFiveMilliseconds) {
  EXPECT_TRUE(acquire(1000)->done);
  advance(998ms);
  auto one = acquire(1);
  EXPECT_EQ(clock->sleeps.back(), 5ms);
  advance(4ms);
  EXPECT_FALSE(one->done);
  advance(1ms);
  EXPECT_TRUE(one->done);
}

TEST_F(RateLimiterTest, SetRateLimitRestartsTheWindow) {
  EXPECT_TRUE(acquire(1000)->done);
  auto waiting = acquire(500);
  advance(300ms);
  limiter.set_rate_limit(2000);
  advance(699ms);
  EXPECT_FALSE(waiting->done);  // the new limit applies at its next check
  advance(1ms);
  EXPECT_TRUE(waiting->done);
  EXPECT_TRUE(acquire(1500)->done);  // used went back to 0 at the restart
  auto one = acquire(1);
  EXPECT_EQ(clock->sleeps.back(), 300ms);

  limiter.set_rate_limit(2000);  // the same value still restarts the window
  EXPECT_TRUE(acquire(2000)->done);
  limiter.set_rate_limit(std::nullopt);
  EXPECT_FALSE(one->done);
  advance(300ms);
  EXPECT_TRUE(one->done);
}

TEST_F(RateLimiterTest, OversizedRequestsRunAtTheLimit) {
  struct Case {
    std::uint64_t limit, bytes;
    nanoseconds finish;
  };
  for (const Case& c : {Case{10'000, 16'384, 1s}, Case{10'000, 50'000, 4s}, Case{10'000, 50'001, 5s}, Case{1, 3, 2s}}) {
    SCOPED_TRACE(c.bytes);
    auto fresh = std::make_shared<FakeClock>();
    clock = fresh;
    limiter = new_rate_limiter(c.limit, fresh);
    auto call = acquire(c.bytes);
    for (int i = 0; i < 10 && !call->done; ++i) advance(1s);
    ASSERT_TRUE(call->done);
    EXPECT_EQ(call->at, c.finish);
  }
  // The rest of 16384 under 10000/s stays charged to the window it was granted in.
  auto fresh = std::make_shared<FakeClock>();
  clock = fresh;
  limiter = new_rate_limiter(10'000, fresh);
  auto big = acquire(16'384);
  advance(1s);
  ASSERT_TRUE(big->done);
  EXPECT_TRUE(acquire(3616)->done);
  EXPECT_FALSE(acquire(1)->done);
}

TEST_F(RateLimiterTest, AbandonedRequestChargesNothing) {
  asio::cancellation_signal cancel_big;
  auto big = acquire(1500, cancel_big.slot());  // 1000 granted, 500 waiting
  EXPECT_FALSE(big->done);
  cancel_big.emit(asio::cancellation_type::terminal);
  run();
  ASSERT_TRUE(big->done);
  EXPECT_TRUE(big->failed);
  EXPECT_TRUE(acquire(1000)->done);  // the partial grant was given back

  asio::cancellation_signal cancel_small;
  auto small = acquire(10, cancel_small.slot());
  cancel_small.emit(asio::cancellation_type::terminal);
  run();
  EXPECT_TRUE(small->failed);
  advance(1s);
  EXPECT_TRUE(acquire(1000)->done);
}

// A reader that takes whole blocks from the limiters portion by portion, as a range
// does, for `seconds` of fake time in 5 ms steps; the bytes granted per second.
std::vector<std::uint64_t> portions_per_second(std::optional<std::uint64_t> job_limit,
                                               std::optional<std::uint64_t> engine_limit, int seconds) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto job = new_rate_limiter(job_limit, clock);
  auto engine = new_rate_limiter(engine_limit, clock);
  std::uint64_t granted = 0;
  std::uint64_t largest = 0;
  bool stop = false, finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          std::uint64_t block = 256 << 10;
          while (block > 0 && !stop) {
            const std::uint64_t n = co_await acquire_portion(job, engine, block);
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, block);
            largest = std::max(largest, n);
            block -= n;
            granted += n;
            co_await asio::post(io, asio::use_awaitable);  // let the test's clock move
          }
        }
      },
      [&](std::exception_ptr) { finished = true; });
  std::vector<std::uint64_t> per_second;
  std::uint64_t before = 0;
  for (int step = 1; step <= seconds * 200; ++step) {
    clock->advance(5ms);
    if (step % 200 == 0) {
      per_second.push_back(granted - before);
      before = granted;
    }
    io.restart();
    io.poll();
  }
  stop = true;
  while (!finished) {  // a tiny limit may need several steps for its next byte
    clock->advance(100ms);
    io.restart();
    io.poll();
  }
  auto bound = [](std::optional<std::uint64_t> l) { return l.value_or(0) == 0 ? UINT64_MAX : *l; };
  const std::uint64_t limit = std::min(bound(job_limit), bound(engine_limit));
  if (limit != UINT64_MAX) {
    EXPECT_LE(largest, limit / 10 + 1) << "a portion larger than a tenth of the window";
  }
  return per_second;
}

TEST(RateLimiterPortions, EverySecondCarriesTheLowerLimitWhateverItsSize) {
  struct Case {
    std::optional<std::uint64_t> job, engine;
    std::uint64_t expected;  // bytes per second
  };
  for (const Case& c : {Case{1000, std::nullopt, 1000}, Case{std::nullopt, 1000, 1000}, Case{100'000, 0, 100'000},
                        Case{5'000'000, 8'000'000, 5'000'000}, Case{3'000'000, 1024, 1024}, Case{7, std::nullopt, 7}}) {
    SCOPED_TRACE(testing::Message() << "job " << c.job.value_or(0) << " engine " << c.engine.value_or(0));
    const auto seconds = portions_per_second(c.job, c.engine, 10);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      // Windows restart at the first request after a second, a step late at most.
      EXPECT_NEAR(static_cast<double>(seconds[i]), static_cast<double>(c.expected), c.expected * 0.02 + 1) << i;
      total += seconds[i];
    }
    EXPECT_NEAR(static_cast<double>(total), c.expected * 10.0, c.expected * 10 * 0.02 + 1);
  }
}

TEST_F(RateLimiterTest, PortionsComeOutInTenthsOfTheWindow) {
  auto unlimited = new_rate_limiter(std::nullopt, clock);
  std::uint64_t got = 0;
  auto ask = [&](std::uint64_t n) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, acquire_portion(limiter, unlimited, n), [&got, done](std::exception_ptr, std::uint64_t g) {
      got = g;
      *done = true;
    });
    run();
    return done;
  };
  EXPECT_TRUE(*ask(30));
  EXPECT_EQ(got, 30u);
  EXPECT_TRUE(*ask(65536));  // the rest of the first tenth
  EXPECT_EQ(got, 70u);
  auto next = ask(500);
  EXPECT_FALSE(*next);
  EXPECT_EQ(clock->sleeps.back(), 100ms);
  advance(100ms);
  ASSERT_TRUE(*next);
  EXPECT_EQ(got, 100u);
  // acquire_bytes draws on the same budget: 900 of 1000 are spent now.
  EXPECT_TRUE(acquire(700)->done);
  advance(750ms);
  next = ask(500);
  EXPECT_FALSE(*next) << "the first nine tenths are spent";
  EXPECT_EQ(clock->sleeps.back(), 50ms);
  advance(50ms);
  ASSERT_TRUE(*next);
  EXPECT_EQ(got, 100u);
  next = ask(500);
  EXPECT_FALSE(*next) << "the whole second's budget is spent";
  EXPECT_EQ(clock->sleeps.back(), 100ms);
  advance(100ms);
  ASSERT_TRUE(*next);
  EXPECT_EQ(got, 100u);  // the first tenth of the next window
}

// Sixteen ranges that always want whole blocks, and then a small file's few bytes, share
// one limit: the few bytes come through in the first tenth after they ask, and the limit
// still holds for everyone together.
TEST(RateLimiterPortions, AFewBytesAreNotStarvedByCallersWantingBlocks) {
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  auto engine = new_rate_limiter(100'000, clock);
  auto job = new_rate_limiter(std::nullopt, clock);
  std::uint64_t greedy = 0;
  bool stop = false;
  int running = 0;
  auto take_blocks = [&]() -> asio::awaitable<void> {
    ++running;
    while (!stop) greedy += co_await acquire_portion(job, engine, 256 << 10);
    --running;
  };
  for (int i = 0; i < 16; ++i) asio::co_spawn(io, take_blocks(), asio::detached);
  auto advance = [&](nanoseconds d) {
    clock->advance(d);
    io.restart();
    io.poll();
  };
  advance(1s);  // the greedy callers have the limiter to themselves for a while
  const std::uint64_t before = greedy;
  std::uint64_t small = 0;
  auto take_few = [&]() -> asio::awaitable<void> {
    while (small < 6) small += co_await acquire_portion(job, engine, 6 - small);
  };
  asio::co_spawn(io, take_few(), asio::detached);
  io.restart();
  io.poll();
  for (int tenth = 0; tenth < 2 && small < 6; ++tenth) advance(100ms);
  EXPECT_EQ(small, 6u) << "the few bytes waited behind the blocks";
  for (int tenth = 0; tenth < 18; ++tenth) advance(100ms);
  EXPECT_LE(greedy - before + small, 200'000u + 10'000u) << "the limit holds over two seconds";
  EXPECT_GE(greedy - before + small, 200'000u - 10'000u) << "the budget goes unused";
  stop = true;
  while (running > 0) advance(100ms);
}

TEST(RateLimiterSteadyClock, CancelEndsTheSleep) {
  asio::io_context io;
  auto limiter = new_rate_limiter(100);
  bool first = false, second_failed = false, second_done = false;
  asio::co_spawn(io, limiter.acquire_bytes(100), [&](std::exception_ptr) { first = true; });
  asio::cancellation_signal cancel;
  asio::co_spawn(io, limiter.acquire_bytes(1), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   second_done = true;
                   second_failed = e != nullptr;
                 }));
  // Until the first request is granted and the second is parked in its sleep (load may slow this).
  for (auto end = std::chrono::steady_clock::now() + 2s; !first && std::chrono::steady_clock::now() < end;)
    io.run_one_for(10ms);
  io.run_for(20ms);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second_done);
  auto t0 = std::chrono::steady_clock::now();
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(second_done);
  EXPECT_TRUE(second_failed);
  // Well before the window's end, when it would have been granted.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
}

}  // namespace
}  // namespace wendrill_core

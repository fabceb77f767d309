#include "limiter/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
  for (const Case& c : {Case{10'000, 16'384, 1s}, Case{10'000, 50'000, 4s}, Case{10'000, 50'001, 5s},
                        Case{1, 3, 2s}}) {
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

TEST(RateLimiterSteadyClock, CancelEndsTheSleep) {
  asio::io_context io;
  auto limiter = new_rate_limiter(100);
  bool first = false, second_failed = false, second_done = false;
  asio::co_spawn(io, limiter.acquire_bytes(100), [&](std::exception_ptr) { first = true; });
  asio::cancellation_signal cancel;
  asio::co_spawn(io, limiter.acquire_bytes(1),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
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

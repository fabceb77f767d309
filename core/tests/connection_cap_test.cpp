#include <gtest/gtest.h>

#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/run_async.h"
#include "transfer/connection_cap.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

boost::asio::awaitable<void> take_all(std::shared_ptr<ConnectionCap> cap, std::vector<ConnectionPermit>& into,
                                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) into.push_back(co_await cap->acquire());
}

// A refusal while others are served brings the cap down to them; one while none is served
// lets one request at a time find the cap again, each one served letting the next go, up
// to the most the server showed.
TEST(ConnectionCap, ComesDownToWhatIsServedAndFindsItsWayBack) {
  Runtime rt;
  auto cap = ConnectionCap::make(8);
  std::vector<ConnectionPermit> permits;
  run_async(rt, take_all(cap, permits, 5));
  permits[0].served();
  permits[1].served();
  EXPECT_TRUE(permits[2].refused(std::nullopt));
  EXPECT_EQ(cap->limit(), 2u);
  EXPECT_EQ(cap->serving(), 2u);

  // Others still out: the cap stays at what the server showed.
  EXPECT_TRUE(permits[3].refused(std::nullopt));
  permits[4].release();
  EXPECT_EQ(cap->limit(), 2u);

  permits[0].release();
  permits[1].release();
  std::vector<ConnectionPermit> again;
  run_async(rt, take_all(cap, again, 1));
  EXPECT_FALSE(again[0].refused(std::nullopt));  // none served: counts as failed
  EXPECT_EQ(cap->limit(), 1u);

  run_async(rt, take_all(cap, again, 1));
  again[1].served();
  EXPECT_EQ(cap->limit(), 2u);
  run_async(rt, take_all(cap, again, 1));
  again[2].served();
  EXPECT_EQ(cap->limit(), 2u) << "grew past the cap the server showed";
}

// A refusal while the server still counts a connection that is not being served (one that
// just ended, another client's) brings the cap below what the server allows. Once every
// permit out is served for a hold, it rises by one; a refused rise doubles the next hold.
TEST(ConnectionCap, RisesAgainAfterAHoldOfBeingServedAndWaitsLongerWhenTheRiseIsRefused) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHold = 150ms;
  Runtime rt;
  auto cap = ConnectionCap::make(4, kHold);
  std::vector<ConnectionPermit> permits;
  run_async(rt, take_all(cap, permits, 3));
  permits[0].served();
  const auto lowered = Clock::now();
  EXPECT_TRUE(permits[1].refused(std::nullopt));
  permits[2].release();
  ASSERT_EQ(cap->limit(), 1u);

  // Only the served permit is out: the next comes after the hold.
  run_async(rt, take_all(cap, permits, 1), 5s);
  EXPECT_GE(Clock::now() - lowered, kHold) << "the cap rose before the hold ran out";
  EXPECT_EQ(cap->limit(), 2u);
  permits[3].served();

  // The next rise waits a hold again, and the server refuses it.
  run_async(rt, take_all(cap, permits, 1), 5s);
  EXPECT_GE(Clock::now() - lowered, 2 * kHold);
  EXPECT_EQ(cap->limit(), 3u);
  const auto refused_rise = Clock::now();
  EXPECT_TRUE(permits[4].refused(std::nullopt));
  EXPECT_EQ(cap->limit(), 2u);

  run_async(rt, take_all(cap, permits, 1), 5s);
  EXPECT_GE(Clock::now() - refused_rise, 2 * kHold) << "a refused rise did not double the hold";
  EXPECT_EQ(cap->limit(), 3u);
  EXPECT_EQ(cap->serving(), 2u);
}

// Waiters get their permits one at a time in the order they asked, once a permit comes
// free and a Retry-After has run out; never all together.
TEST(ConnectionCap, LetsWaitersGoOneAtATimeInOrderAfterRetryAfter) {
  Runtime rt;
  auto cap = ConnectionCap::make(4);
  std::vector<ConnectionPermit> held;
  run_async(rt, take_all(cap, held, 2));
  held[0].served();
  run_async(rt, take_all(cap, held, 1));
  const auto refused_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(held[2].refused(std::chrono::seconds(1)));
  EXPECT_EQ(cap->limit(), 1u);
  held[1].release();

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::chrono::steady_clock::time_point> at;
  auto waiter = [&](int n) -> boost::asio::awaitable<void> {
    auto p = co_await cap->acquire();
    {
      std::lock_guard lock(mu);
      order.push_back(n);
      at.push_back(std::chrono::steady_clock::now());
    }
    co_await sleep_for(50ms);  // held a while: the next waits for it
  };
  auto all = [&]() -> boost::asio::awaitable<void> {
    auto a = spawn(rt.handle(), waiter(1));
    co_await sleep_for(10ms);
    auto b = spawn(rt.handle(), waiter(2));
    co_await sleep_for(10ms);
    held[0].release();  // the served one ends: its permit goes to the first waiter
    (void)co_await a.join();
    (void)co_await b.join();
  };
  run_async(rt, all(), 10s);
  ASSERT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(at[0] - refused_at, 1s) << "a request went before the Retry-After ran out";
  EXPECT_GE(at[1] - at[0], 50ms) << "two waiters went together";
}

}  // namespace

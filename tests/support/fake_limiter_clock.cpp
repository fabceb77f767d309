/*
 * Lets coroutines sleep on a time that only advance() moves. Each sleeper waits on an Asio timer
 * set never to expire, and advance() ends the wait by cancelling that timer; the due flag, set
 * before the cancel, tells this from a cancelled task.
 */
#include "support/fake_limiter_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrill_test {

namespace asio = boost::asio;

struct FakeLimiterClock::Waiter {
  Waiter(asio::any_io_executor ex, time_point e) : timer(ex, asio::steady_timer::time_point::max()), end(e) {}
  asio::steady_timer timer;
  time_point end;
  bool due = false;
};

FakeLimiterClock::FakeLimiterClock() = default;
FakeLimiterClock::~FakeLimiterClock() = default;

asio::awaitable<void> FakeLimiterClock::sleep_for(std::chrono::nanoseconds d) {
  sleeps.push_back(d);
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, now_ + d);
  waiters_.push_back(w);
  // as_tuple returns the timer's error instead of throwing it, so the due flag can decide what the
  // wake-up means.
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Woken without being due: the sleeper's task was cancelled.
  if (!w->due) throw boost::system::system_error(asio::error::operation_aborted);
}

void FakeLimiterClock::advance(std::chrono::nanoseconds d) {
  now_ += d;
  waiters_.remove_if([&](const std::shared_ptr<Waiter>& w) {
    // After a sleep of 100 ms, advancing by 60 leaves the waiter in the list and 40 more wakes it,
    // as an end equal to now counts as reached.
    if (w->end > now_) return false;
    w->due = true;
    w->timer.cancel();
    return true;
  });
}

}  // namespace wendrill_test

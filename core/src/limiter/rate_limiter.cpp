#include "limiter/rate_limiter.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrill_core {

namespace {

using std::chrono::nanoseconds;
constexpr nanoseconds kWindow = std::chrono::seconds(1);
constexpr nanoseconds kMinSleep = std::chrono::milliseconds(5);

class SteadyLimiterClock final : public LimiterClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(nanoseconds d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

struct RateLimiter::State {
  State(std::optional<std::uint64_t> l, std::shared_ptr<LimiterClock> c)
      : clock(std::move(c)), limit(l), window_start(clock->now()) {}

  const std::shared_ptr<LimiterClock> clock;
  mutable std::mutex mu;
  std::optional<std::uint64_t> limit;
  LimiterClock::time_point window_start;
  std::uint64_t used = 0;
  // Tells a cancelled request whether the window it charged is still the current one.
  std::uint64_t window_serial = 0;

  void restart_window(LimiterClock::time_point at) {
    window_start = at;
    used = 0;
    ++window_serial;
  }
};

std::shared_ptr<LimiterClock> steady_limiter_clock() {
  return std::make_shared<SteadyLimiterClock>();
}

RateLimiter new_rate_limiter(std::optional<std::uint64_t> limit, std::shared_ptr<LimiterClock> clock) {
  if (!clock) clock = steady_limiter_clock();
  return RateLimiter(std::make_shared<RateLimiter::State>(limit, std::move(clock)));
}

std::optional<std::uint64_t> RateLimiter::current_limit() const {
  std::lock_guard lock(state_->mu);
  return state_->limit;
}

void RateLimiter::set_rate_limit(std::optional<std::uint64_t> limit) const {
  auto now = state_->clock->now();
  std::lock_guard lock(state_->mu);
  state_->limit = limit;
  state_->restart_window(now);
}

namespace {

// Gives back what a request charged to the current window when it is abandoned before
// completing (only requests above the limit are ever charged in part).
struct PartialCharge {
  RateLimiter::State& s;
  std::uint64_t serial = 0;
  std::uint64_t bytes = 0;
  bool done = false;

  ~PartialCharge() {
    if (done || bytes == 0) return;
    std::lock_guard lock(s.mu);
    if (s.window_serial == serial) s.used -= std::min(bytes, s.used);
  }
};

boost::asio::awaitable<void> acquire(std::shared_ptr<RateLimiter::State> state, std::uint64_t n) {
  RateLimiter::State& s = *state;
  PartialCharge charge{s};
  std::uint64_t remaining = n;
  for (;;) {
    nanoseconds wait{0};
    {
      std::unique_lock lock(s.mu);
      if (!s.limit || *s.limit == 0) break;
      const std::uint64_t limit = *s.limit;
      const std::uint64_t portion = std::min(remaining, limit);
      auto now = s.clock->now();
      nanoseconds elapsed = now > s.window_start ? now - s.window_start : nanoseconds(0);
      bool granted = false;
      if (elapsed >= kWindow) {
        s.restart_window(s.clock->now());
        s.used = portion;
        granted = true;
      } else if (s.used + portion <= limit) {
        s.used += portion;
        granted = true;
      } else {
        wait = kWindow - elapsed;
      }
      if (granted) {
        if (charge.serial != s.window_serial) {
          charge.serial = s.window_serial;
          charge.bytes = 0;
        }
        charge.bytes += portion;
        remaining -= portion;
        if (remaining == 0) break;
        continue;  // the rest of an oversized request goes for the next portion at once
      }
    }
    co_await s.clock->sleep_for(std::max(wait, kMinSleep));
  }
  charge.done = true;
}

}  // namespace

boost::asio::awaitable<void> RateLimiter::acquire_bytes(std::uint64_t n) const {
  return acquire(state_, n);
}

}  // namespace wendrill_core

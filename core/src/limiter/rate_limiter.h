#pragma once
// A one-second byte budget shared by every task that draws on it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace wendrill_core {

// The monotonic clock and the sleep the limiter waits with; tests put a fake in its place.
class LimiterClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LimiterClock() = default;
  virtual time_point now() = 0;
  // Completes after d; throws when the awaiting task is cancelled.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) = 0;
};

// steady_clock with a steady_timer on the awaiting coroutine's executor.
std::shared_ptr<LimiterClock> steady_limiter_clock();

// A shared handle: copies refer to the same budget. A limit of none or 0 is unlimited.
class RateLimiter {
 public:
  std::optional<std::uint64_t> current_limit() const;
  // Replaces the limit and restarts the window, even when the value is unchanged.
  void set_rate_limit(std::optional<std::uint64_t> limit) const;
  // Completes once n bytes have been granted. A request above the limit is granted in
  // portions of at most the limit, one window after another. When the awaiting task is
  // cancelled while it sleeps the cancellation propagates and nothing stays charged
  // for the window in progress.
  boost::asio::awaitable<void> acquire_bytes(std::uint64_t n) const;

  struct State;

 private:
  friend RateLimiter new_rate_limiter(std::optional<std::uint64_t>, std::shared_ptr<LimiterClock>);
  friend boost::asio::awaitable<std::uint64_t> acquire_portion(const RateLimiter&, const RateLimiter&, std::uint64_t);
  explicit RateLimiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

RateLimiter new_rate_limiter(std::optional<std::uint64_t> limit,
                             std::shared_ptr<LimiterClock> clock = steady_limiter_clock());

// For body bytes as they arrive: completes with the part of n that both limiters grant
// now (n at once when neither limits), charged to both. A window releases its budget in
// tenths, one every 100 ms, and a portion is never more than both have released and not
// yet granted, so a held download moves every 100 ms at its limit, whatever the limit and
// the size of the pieces. While several callers ask at once, one grant is at most an
// even share of a tenth among them, so a few bytes never wait behind others' whole
// blocks. Callers use what they got and ask again for the rest. Both
// budgets are checked and charged under both locks at once (a portion one of them cannot
// give is never charged to the other). Cancelling the wait charges nothing.
boost::asio::awaitable<std::uint64_t> acquire_portion(const RateLimiter& first, const RateLimiter& second,
                                                      std::uint64_t n);

}  // namespace wendrill_core

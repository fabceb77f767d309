#pragma once
// A limiter clock whose time stands still until the test moves it; a sleep ends once the
// time passes its end (the test then runs its io_context to let the sleeper go on).
#include <chrono>
#include <list>
#include <memory>
#include <vector>

#include "limiter/rate_limiter.h"

namespace wendrill_test {

class FakeLimiterClock final : public wendrill_core::LimiterClock {
 public:
  FakeLimiterClock();
  ~FakeLimiterClock() override;

  time_point now() override { return now_; }
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override;

  // Moves the time on and wakes every sleeper whose end has come; not thread-safe: use
  // it on the thread that runs the sleepers' io_context.
  void advance(std::chrono::nanoseconds d);
  std::chrono::nanoseconds since_start() const { return now_ - time_point{}; }

  // Every sleep asked for, in order.
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  struct Waiter;
  time_point now_{};
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wendrill_test

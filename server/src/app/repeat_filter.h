#pragma once
// Keeps a repeated failure from flooding the log: one report per distinct message per
// period. Owned by one task; not shared between threads.
#include <chrono>
#include <map>
#include <string>

namespace wendrill {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatFilter(Clock::duration period) : period_(period) {}

  // True when `message` was not let through within the period before `now`.
  bool admit(const std::string& message, Clock::time_point now);

 private:
  Clock::duration period_;
  std::map<std::string, Clock::time_point> last_;  // message -> when it was let through
};

}  // namespace wendrill

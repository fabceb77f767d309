/*
 * Polls a condition on the calling thread every 10 ms against a steady-clock deadline, one
 * function waiting for it to become true and the other checking that it stays true.
 */
#include "support/eventually.h"

#include <thread>

namespace wendrill_test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

bool holds_throughout(const std::function<bool()>& holds, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!holds()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This look does not depend on the clock, so even a zero span tests the condition once.
  return holds();
}

}  // namespace wendrill_test

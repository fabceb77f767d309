/*
 * Cuts the system clock's time since the epoch to whole seconds, with 0 for a negative count.
 */
#include "base/unix_time.h"

#include <chrono>

namespace wendrill_core {

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace wendrill_core

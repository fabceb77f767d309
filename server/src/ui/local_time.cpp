/*
 * Formats a time through the C library's local calendar, falling back to the plain number of
 * seconds wherever a step fails.
 */
#include "ui/local_time.h"

#include <ctime>
#include <limits>

namespace wendrill::ui {

std::string local_time_text(std::int64_t unix_seconds, const char* pattern) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::to_string(unix_seconds);
  }
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  // Zero means the text did not fit in buf, or came out empty.
  if (n == 0) return std::to_string(unix_seconds);
  return std::string(buf, n);
}

}  // namespace wendrill::ui

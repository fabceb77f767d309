/*
 * Turns byte counts and seconds into short texts for display; a rate is the size text with a
 * suffix.
 */
#include "widgets/format.h"

#include <cstdio>

namespace wendrill {

std::string format_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(n) / 1024.0;
  int unit = 0;
  // 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". The bound on unit keeps it inside kUnits, so
  // bigger counts stay in TB.
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value correctly, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[unit]);
  return buf;
}

std::string format_rate(std::uint64_t n) { return format_size(n) + "/s"; }

std::string format_duration(std::optional<std::uint64_t> seconds) {
  if (!seconds) return "\u2014";
  const std::uint64_t s = *seconds;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  // Seconds are dropped from an hour on: 3725 gives "1h 2m".
  return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
}

}  // namespace wendrill

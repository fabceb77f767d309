#pragma once
// Texts of speeds, byte counts and durations shown by both windows.
#include <cstdint>
#include <optional>
#include <string>

namespace wendrill {

// "512 B/s", "1.5 KB/s" ... "1024.0 TB/s": 1024-based units chosen on the
// unrounded value, one decimal from KB on.
std::string format_rate(std::uint64_t bytes_per_second);

// The same without "/s".
std::string format_size(std::uint64_t bytes);

// "—" when absent, "45s", "1m 5s", "2h 3m" (hours are not split into days).
std::string format_duration(std::optional<std::uint64_t> seconds);

}  // namespace wendrill

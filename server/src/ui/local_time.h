#pragma once
// Record times (whole Unix seconds) shown in local time.
#include <cstdint>
#include <string>

namespace wendrill::ui {

// The time in local time with a strftime pattern; its decimal number of
// seconds when the calendar cannot hold it.
std::string local_time_text(std::int64_t unix_seconds, const char* pattern);

}  // namespace wendrill::ui

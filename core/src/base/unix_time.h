#pragma once
// The time records hold: whole Unix seconds from the system clock.
#include <cstdint>

namespace wendrill_core {

// Now, in whole Unix seconds; 0 before 1970.
std::int64_t unix_now();

}  // namespace wendrill_core

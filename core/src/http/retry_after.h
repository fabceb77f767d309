#pragma once
// Reading a Retry-After field: how long the server asks a client to wait before it asks
// again (503, 429). Pure functions; any thread may call them.
#include <chrono>
#include <optional>
#include <string_view>

#include "http/headers.h"

namespace wendrill_core {

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date (the IMF-fixdate,
// RFC 850 and asctime forms) taken against `now`; a date already past asks for none.
// None when the value is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The wait the answer's first Retry-After field asks for, if it has a readable one.
std::optional<std::chrono::seconds> retry_after_of(const HeaderMap& headers, std::chrono::system_clock::time_point now);

}  // namespace wendrill_core

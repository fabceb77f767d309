#pragma once
// The standard reason phrases of HTTP status codes, for answers that carry none (HTTP/2)
// and for messages that name a status.
#include <string>
#include <string_view>

namespace wendrill_core {

// The registered phrase, or empty for an unknown code.
std::string_view canonical_reason(int status);
// "503 Service Unavailable", or "599 <unknown status code>".
std::string status_text(int status);

}  // namespace wendrill_core

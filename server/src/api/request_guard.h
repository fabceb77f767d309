#pragma once
// Who may call the local API: the origin rule, the Host rule against DNS rebinding, and
// the cross-origin headers every answer carries.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_response.h"

namespace wendrill {

// Absent, or beginning with "chrome-extension://" or "moz-extension://".
bool origin_allowed(std::optional<std::string_view> origin);
// Absent, or an IPv4 literal, an IPv6 literal in brackets or "localhost", with or
// without a port.
bool host_allowed(std::optional<std::string_view> host);

// Which of two Host or Origin values would count is a guess; such a request gets a
// plain-text 400 and the connection ends.
ApiResponse refuse_repeated_header(std::string_view name);
// Absent, or exactly one "chunked" (any letter case): the only framing the server reads.
bool transfer_encoding_allowed(const std::vector<std::string_view>& values);
// 501 in plain text; the body's end is unknown, so the connection ends.
ApiResponse refuse_transfer_encoding();

// 403 with the JSON error body.
ApiResponse refuse_origin();
ApiResponse refuse_host();
// 503 with the JSON error body: as many requests as may wait on other servers do already.
ApiResponse refuse_busy();

inline constexpr std::string_view kVaryValue = "origin, access-control-request-method, access-control-request-headers";

// The headers the cross-origin layer adds to an answer: `vary`, and
// `access-control-allow-origin` for an extension origin.
std::vector<std::pair<std::string, std::string>> cors_headers(std::optional<std::string_view> origin);
// The layer's own answer to every OPTIONS request.
ApiResponse preflight_response();

}  // namespace wendrill

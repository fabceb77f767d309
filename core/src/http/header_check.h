#pragma once
// Checks of request header fields that come from outside (API bodies, capture, argv),
// made before anything reaches the HTTP library so no field can smuggle in another line.
#include <string_view>
#include <vector>

#include "base/core_error.h"
#include "records/download_job.h"

namespace wendrill_core {

// A token as HTTP defines it: one or more of the letters, digits and !#$%&'*+-.^_`|~
bool is_http_token(std::string_view s);
// No CR, LF, NUL or other control byte except horizontal tab.
bool is_valid_header_value(std::string_view s);
// A field the transport writes itself (framing, connection, target, range, encodings); one from a
// caller would break the request or replace the transport's own. Names compared
// without case.
bool is_transport_header(std::string_view name);

// `Http` error when the name is no token or the value holds a forbidden byte.
CoreResult<void> check_header(std::string_view name, std::string_view value);

// The one check of the fields a download carries, wherever they come from (API bodies,
// captures, a refreshed link): first `check_header` of every field, then Other
// "header not allowed: {name}" (the name as given) for the first the transport writes itself.
CoreResult<void> check_request_headers(const std::vector<HeaderPair>& headers);

}  // namespace wendrill_core

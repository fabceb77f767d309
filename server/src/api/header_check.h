#pragma once
// Values that become request headers of a download come from outside (API bodies,
// captures). They are checked as the transport checks them before a job holds them.
#include <string_view>
#include <vector>

#include "engine/core_error.h"
#include "records/download_job.h"

namespace wendrill {

// The name must be an HTTP token; the value may hold no CR, LF, NUL or other control
// byte but tab. A refusal is an Http error naming the header.
wendrill_core::CoreResult<void> check_request_header(std::string_view name, std::string_view value);
wendrill_core::CoreResult<void> check_request_headers(const std::vector<wendrill_core::HeaderPair>& headers);

}  // namespace wendrill

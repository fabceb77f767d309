#pragma once
// Values that become request headers of a download come from outside (API bodies,
// captures); they are checked as the transport checks them before a job holds them.
#include <vector>

#include "base/core_error.h"
#include "records/download_job.h"

namespace wendrill {

// The first refusal of the transport's header check (an Http error), if any.
wendrill_core::CoreResult<void> check_request_headers(const std::vector<wendrill_core::HeaderPair>& headers);

}  // namespace wendrill

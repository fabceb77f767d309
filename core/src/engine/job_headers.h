#pragma once
// The request fields a job may carry: any but those the transport writes itself.
#include <vector>

#include "base/core_error.h"
#include "records/download_job.h"

namespace wendrill_core {

// Other "header not allowed: {name}" (the name as given) for the first field that the
// transport owns (Range, Content-Length, Host and the like).
CoreResult<void> check_job_headers(const std::vector<HeaderPair>& headers);

}  // namespace wendrill_core

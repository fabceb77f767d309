/*
 * Checks a job's header fields in order and fails at the first transport-owned one; an empty list
 * passes.
 */
#include "engine/job_headers.h"

#include "http/header_check.h"

namespace wendrill_core {

CoreResult<void> check_job_headers(const std::vector<HeaderPair>& headers) {
  for (const auto& h : headers) {
    if (is_transport_header(h.name)) return fail(CoreError::other("header not allowed: " + h.name));
  }
  return {};
}

}  // namespace wendrill_core

/*
 * Runs the transport's check over the headers in order, stopping at the first refusal; an empty
 * list passes.
 */
#include "app/header_check.h"

#include "http/header_check.h"

namespace wendrill {

wendrill_core::CoreResult<void> check_request_headers(const std::vector<wendrill_core::HeaderPair>& headers) {
  for (const auto& h : headers) {
    auto r = wendrill_core::check_header(h.name, h.value);
    if (!r) return r;
  }
  return {};
}

}  // namespace wendrill

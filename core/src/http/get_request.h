#pragma once
// A plain GET carrying a job's own headers, and the length an answer declares.
#include <cstdint>
#include <optional>
#include <vector>

#include "http/client.h"
#include "http/url.h"
#include "records/download_job.h"

namespace wendrill_core {

// A GET of `url` carrying the headers in list order (they replace the client's defaults
// of the same name).
HttpRequest build_get_request(const Url& url, const std::vector<HeaderPair>& headers);

// The Content-Length an answer declares; none when absent or not a number.
std::optional<std::uint64_t> declared_length(const HttpResponse& response);

}  // namespace wendrill_core

#pragma once
// Asking a server about a link before downloading it: HEAD, then GET "bytes=0-0".
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "http/client.h"
#include "records/download_job.h"
#include "engine/file_naming.h"

namespace wendrill_core {

using HeaderList = std::vector<HeaderPair>;

bool is_refused_status(int status);

// What the answers tell of the resource: a 2xx HEAD answer, else the one-byte range
// answer. A 206 answer means ranges are supported; its Content-Range total is the size,
// and a total of "*" means the size is unknown. A 416 answer with the total 0 is an empty
// resource, of size 0. Fails with Http when the GET cannot be
// sent, Expired for 401/403/404/410, Other "probe failed with status …" otherwise.
boost::asio::awaitable<CoreResult<ResponseInfo>> probe_link(HttpClient client, std::string url, HeaderList headers);

}  // namespace wendrill_core

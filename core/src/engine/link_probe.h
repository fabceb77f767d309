#pragma once
// Asking a server about a link before downloading it: HEAD, then GET "bytes=0-0".
#include <chrono>
#include <optional>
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

// The longest the probe's HEAD waits for its answer's head. Some servers take a HEAD and
// never answer it; past this the probe asks with the one-byte GET as when HEAD fails, so
// such a server costs a few seconds before a download instead of the whole stall time.
inline constexpr std::chrono::seconds kHeadAnswerLimit{3};

// The answer a probe reads: the HEAD answer when it is 2xx and `head_will_do` accepts
// it, else the answer to GET "bytes=0-0" (`ranged`), whatever its status. The HEAD waits
// at most kHeadAnswerLimit (or `per_request` when shorter) and a HEAD not answered in time
// counts as refused; with a `per_request` limit a GET that is not answered in time fails
// with Http "probe timed out". Fails with Http when
// the GET cannot be sent. For callers that read the answer their own way.
struct ProbeAnswer {
  bool ranged = false;
  HttpResponse response;
};
using HeadWillDo = bool (*)(const HttpResponse&);
boost::asio::awaitable<CoreResult<ProbeAnswer>> ask_about_link(
    HttpClient client, std::string url, HeaderList headers, HeadWillDo head_will_do,
    std::optional<std::chrono::milliseconds> per_request = std::nullopt);

// How long a job's probe waits for its HEAD's answer before it asks with the GET instead,
// whose answer serves as the first range: a server slow to answer costs its wait once.
inline constexpr std::chrono::seconds kJobHeadLimit{1};

// What a job's probe found, and the answer to its GET when that is the file from its first
// byte (a 206 from byte 0, or a 200 of a server that takes no ranges) with its body still
// unread: the first range takes it over instead of asking again.
struct LinkProbe {
  ResponseInfo info;
  bool from_head = false;  // the HEAD's answer said it
  std::optional<HttpResponse> answer;
};

// What the answers tell of the resource: a 2xx HEAD answer within kJobHeadLimit (unless
// `ask_head` is off), else the answer to GET "bytes=0-". A 206 answer means ranges are
// supported; its Content-Range total is the size, and a total of "*" means the size is
// unknown. A 416 answer with the total 0 is an empty resource, of size 0; any other 400
// or 416 (a server that refuses ranges of an empty or small file) is asked again with a
// plain GET. Each GET waits at most `head_within` for its answer's head (the stall time):
// a silent server fails the probe with Http "probe timed out". Fails with Http when the
// GET cannot be sent, Expired for 401/403/404/410, Other "probe failed with status …"
// otherwise.
boost::asio::awaitable<CoreResult<LinkProbe>> probe_link(HttpClient client, std::string url, HeaderList headers,
                                                         std::chrono::milliseconds head_within, bool ask_head = true);

}  // namespace wendrill_core

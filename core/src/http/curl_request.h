#pragma once
// How a request becomes a curl transfer: the options every request gets, its header
// lines, and the callbacks through which curl hands over the answer's head and body and
// asks for the connection's trusted roots and its device.
//
// Every request offers HTTP/1.1 alone; the transfer thread offers HTTP/2 as well to the
// origins that refused it (http/client_core.h).
//
// Thread contract: `configure` runs on the caller's thread before the transfer is posted;
// the callbacks it installs run on the transfer's thread and take the transfer's mutex
// for what they share with the reader.
#include <string>

#include "base/core_error.h"
#include "http/client.h"

namespace wendrill_core::http_detail {

struct ClientCore;
struct Transfer;

// Redirects followed, the TCP connect and TLS handshake limit, and how long an idle pooled
// connection is kept: the same for every client.
inline constexpr long kMaxRedirects = 10;
inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::seconds kPoolIdleTimeout{90};

// Sets `t` up for `req` on `core`'s pool. `Http` error when curl refuses an option.
CoreResult<void> configure(ClientCore& core, Transfer& t, const HttpRequest& req);

// "scheme://host:port" of `url`, lower case with the scheme's default port filled in;
// empty for a URL curl cannot parse.
std::string origin_of(const std::string& url);

// The name of the adapter that owns `address`, empty when none does.
std::string device_owning(const std::string& address);

}  // namespace wendrill_core::http_detail

#pragma once
// The HTTP/1.1 side of the local API: the listener, one coroutine per connection with
// keep-alive (a bounded number of connections, idle ones closed after a while), the origin and Host rules, the
// cross-origin layer, the route refusals, the body read with its 2 MiB limit and its time limits, the bounded
// share of requests that wait on other servers (ended when their caller leaves), and the switch to the
// WebSocket stream (a bounded share of the connections, each pinged).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "api/router.h"
#include "base/result.h"

namespace wendrill {

// The text frames of one WebSocket stream; none ends the stream. A client that leaves
// cancels a pending next(), so its waits must give way to cancellation.
class FrameFeed {
 public:
  virtual ~FrameFeed() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// Called once a connection has switched to a WebSocket.
using FeedFactory = std::function<std::unique_ptr<FrameFeed>()>;

// A request body must keep arriving: it is given `base` plus `per_64k` for every 64 KiB
// announced (a chunked body counts as the largest one read), at most `most`, and no gap
// of `gap` without a byte. Past either, the answer is 408 and the connection ends.
struct BodyTimeLimits {
  std::chrono::milliseconds base{10000};
  std::chrono::milliseconds per_64k{1000};
  std::chrono::milliseconds most{120000};
  std::chrono::milliseconds gap{10000};
};

// The whole time a body of `announced` bytes may take.
std::chrono::milliseconds body_time_limit(const BodyTimeLimits& limits, std::uint64_t announced);

struct HttpServerConfig {
  std::shared_ptr<const Router> router;
  FeedFactory websocket_feed;
  // At most this many open connections; which one a new one closes is the connection
  // table's order (api/connection_table.h).
  std::size_t max_connections = 256;
  // How long a connection may wait for (the whole head of) its next request.
  std::chrono::milliseconds idle_timeout{30000};
  BodyTimeLimits body_time;
  // A connection whose client takes nothing written to it for this long (an answer, a
  // WebSocket frame) may be closed to make room.
  std::chrono::milliseconds stalled_write{10000};
  // At most this many open WebSockets; a new one beyond them closes the one open longest
  // of its kind (api/connection_table.h).
  std::size_t max_websockets = 64;
  // The token the program's own windows show in their handshake (platform/window_token.h),
  // which makes them a kind of their own; empty: no client is taken for a window.
  std::string window_token;
  // Every WebSocket is pinged this often and ends when no pong follows within the time.
  std::chrono::milliseconds ws_ping_interval{30000};
  std::chrono::milliseconds ws_pong_within{10000};
  // At most this many requests wait on another server at once; more are answered 503.
  std::size_t max_network_waits = 64;
  // Called on the connection's strand after an answer of at least `large_answer_bytes`
  // has been written (the memory it used is free again).
  std::function<void()> after_large_answer;
  std::size_t large_answer_bytes = 256 * 1024;
};

// "127.0.0.1:4173" or "[::1]:4173"; no host names. The error is the parser's message.
wendrill_core::Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
bool is_loopback(const boost::asio::ip::tcp::endpoint& endpoint);

// A listening socket on the address; the error is the system's message. `before_listen`,
// when given, is told the bound address (its port chosen) before connections are taken.
wendrill_core::Result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
    const std::function<void(const boost::asio::ip::tcp::endpoint&)>& before_listen = {});

// Accepts connections until accepting fails for good; the failure's text then.
boost::asio::awaitable<std::string> serve_http(boost::asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<const HttpServerConfig> config);

}  // namespace wendrill

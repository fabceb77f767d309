#pragma once
// The WebSocket side of the local API: the 101 answer and the one-way stream of text
// frames, one frame per message; what the client sends is dropped unanswered.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "api/http_server.h"

namespace wendrill {

// Answers the handshake (already checked) with 101 plus `extra_headers`, then sends the
// feed's frames until the feed ends, a send fails or the client leaves (a close frame,
// the end of its connection, a read error), whichever comes first. No ping, pong or close
// frame is sent. The socket stays the caller's (so it can be shut down from its strand to
// end the stream); it is closed at the end.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket& socket,
                                           boost::beast::http::request<boost::beast::http::empty_body> handshake,
                                           std::vector<std::pair<std::string, std::string>> extra_headers,
                                           FeedFactory feed);

}  // namespace wendrill

#pragma once
// The WebSocket side of the local API: the 101 answer and the stream of text frames, one
// frame per message. What the client sends is read as RFC 6455 has it: its data is
// dropped, a ping gets a pong, a close a close frame, and a frame no client may send
// (unmasked among them) ends the connection.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "api/http_server.h"

namespace wendrill {

// How the connection that owns a stream steers it; both run on the socket's strand.
struct WebSocketControl {
  // Expiring it (expires_at(min)) ends the stream with a close frame "try again later"
  // (1013), sent once the frame being written is out: the server needs the connection's
  // place. A client that takes nothing more is left to the owner to cut off.
  boost::asio::steady_timer& closing;
  // Told when a write begins (true) and when the last pending one ends (false).
  std::function<void(bool)> writing;
  // The client is pinged this often; a stream whose client answers with no pong within
  // `pong_within` of a ping ends (the connection closes, without a close frame).
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds pong_within{10000};
};

// Answers the handshake (already checked) with 101 plus `extra_headers`, then sends the
// feed's frames until the feed ends, a send fails, the client leaves (its close frame,
// answered by one, the end of its connection, a read error, a frame that breaks the
// protocol), it leaves a ping unanswered or the owner closes it, whichever comes first.
// The socket stays the caller's (so it can be shut down from its strand to end the
// stream); it is closed at the end.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket& socket,
                                           boost::beast::http::request<boost::beast::http::empty_body> handshake,
                                           std::vector<std::pair<std::string, std::string>> extra_headers,
                                           FeedFactory feed, WebSocketControl control);

}  // namespace wendrill

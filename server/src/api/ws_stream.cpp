#include "api/ws_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace wendrill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

boost::asio::awaitable<void> run_websocket(asio::ip::tcp::socket socket,
                                           beast::http::request<beast::http::empty_body> handshake,
                                           std::vector<std::pair<std::string, std::string>> extra_headers,
                                           FeedFactory make_feed) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(extra_headers)](websocket::response_type& res) {
    res.erase(beast::http::field::server);
    for (const auto& [name, value] : headers) res.insert(name, value);
  }));
  ws.auto_fragment(false);
  ws.text(true);

  auto [accept_ec] = co_await ws.async_accept(handshake, tuple_awaitable);
  if (accept_ec) co_return;

  auto feed = make_feed();
  for (;;) {
    std::optional<std::string> frame = co_await feed->next();
    if (!frame) break;
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), tuple_awaitable);
    (void)n;
    if (ec) break;
  }
  // Ends without a close frame.
  beast::error_code ignored;
  ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws.next_layer().close(ignored);
}

}  // namespace wendrill

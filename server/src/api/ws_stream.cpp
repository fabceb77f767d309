#include "api/ws_stream.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/ws_client_frames.h"

namespace wendrill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A close frame with status 1013, "try again later": servers send theirs unmasked. It is
// written straight to the socket, as Beast's close would wait for the client's reply
// through a reader that answers frames.
constexpr std::array<unsigned char, 4> kTryAgainLater = {0x88, 0x02, 0x03, 0xF5};

// The feed's frames, one text frame each, until the feed ends or a send fails.
asio::awaitable<void> send_frames(websocket::stream<tcp::socket&>& ws, FrameFeed& feed,
                                  const std::function<void(bool)>& writing) {
  for (;;) {
    std::optional<std::string> frame = co_await feed.next();
    if (!frame) co_return;
    writing(true);
    // Not cut short when the stream ends: half a frame would garble the close frame
    // that may follow it.
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame),
                                           asio::bind_cancellation_slot(asio::cancellation_slot(), tuple_awaitable));
    (void)n;
    writing(false);
    if (ec) co_return;
  }
}

asio::awaitable<void> wait_closing(asio::steady_timer& closing) {
  auto [ec] = co_await closing.async_wait(tuple_awaitable);
  (void)ec;  // expired or moved to the past: the owner closes the stream
}

// Sends the close frame, then reads away what the client still sends until it closes
// its side or the owner shuts the socket.
asio::awaitable<void> close_for_room(tcp::socket& socket) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kTryAgainLater), tuple_awaitable);
  (void)n;
  if (ec) co_return;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
    (void)got;
    if (read_ec) co_return;
  }
}

// Reads the client's bytes straight off the socket and drops them, so nothing is ever
// answered; returns once the client closes, its connection ends or breaks.
asio::awaitable<void> watch_client(tcp::socket& socket) {
  ClientFrameScanner scanner;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple_awaitable);
    if (ec) co_return;
    if (scanner.scan(std::string_view(buffer.data(), n)) == ClientFrameScanner::Verdict::Ended) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket& socket, beast::http::request<beast::http::empty_body> handshake,
                                    std::vector<std::pair<std::string, std::string>> extra_headers,
                                    FeedFactory make_feed, WebSocketControl control) {
  websocket::stream<tcp::socket&> ws(socket);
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

  bool closed_by_owner = false;
  {
    auto feed = make_feed();
    // Whichever side ends first cancels the others: a client that leaves while no frame
    // is due ends its stream (and drops its feed) at once, not at the next send.
    auto executor = co_await asio::this_coro::executor;
    auto sending = asio::co_spawn(executor, send_frames(ws, *feed, control.writing), asio::deferred);
    auto watching = asio::co_spawn(executor, watch_client(ws.next_layer()), asio::deferred);
    auto closing = asio::co_spawn(executor, wait_closing(control.closing), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(sending), std::move(watching), std::move(closing));
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    const asio::experimental::wait_for_one first_to_end;
    auto ended = co_await group.async_wait(first_to_end, asio::use_awaitable);
    // A feed that threw only ends this stream.
    closed_by_owner = std::get<0>(ended)[0] == 2;
  }
  // Otherwise it ends without a close frame.
  if (closed_by_owner) co_await close_for_room(ws.next_layer());
  beast::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().close(ignored);
}

}  // namespace wendrill

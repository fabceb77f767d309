#include "api/ws_stream.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace wendrill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto ws_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A close frame with status 1013, "try again later": servers send theirs unmasked. It is
// written straight to the socket, as Beast's close would wait for the client's reply
// through a reader that answers frames.
constexpr std::array<unsigned char, 4> kTryAgainLater = {0x88, 0x02, 0x03, 0xF5};

constexpr std::chrono::seconds kCloseHandshakeTime{5};

// The frame and ping writes under way, for the owner's view of a client that takes
// nothing: it hears of the first one beginning and of the last one ending. Both writers
// run on the socket's strand.
class PendingWrites {
 public:
  explicit PendingWrites(const std::function<void(bool)>& tell) : tell_(tell) {}
  void begin() {
    if (count_++ == 0) tell_(true);
  }
  void end() {
    if (--count_ == 0) tell_(false);
  }

 private:
  const std::function<void(bool)>& tell_;
  int count_ = 0;
};

// The feed's frames, one text frame each, until the feed ends or a send fails.
asio::awaitable<void> send_frames(websocket::stream<tcp::socket&>& ws, FrameFeed& feed, PendingWrites& writes) {
  for (;;) {
    std::optional<std::string> frame = co_await feed.next();
    if (!frame) co_return;
    writes.begin();
    // Not cut short when the stream ends: half a frame would garble the close frame
    // that may follow it.
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame),
                                           asio::bind_cancellation_slot(asio::cancellation_slot(), ws_tuple_awaitable));
    (void)n;
    writes.end();
    if (ec) co_return;
  }
}

// Pings the client every interval; returns when a ping cannot be sent or no pong came
// within the time after it. A client that stopped reading, whose ping cannot leave, is the
// owner's to close (its write stalls).
asio::awaitable<void> keep_alive(websocket::stream<tcp::socket&>& ws, const WebSocketControl& control,
                                 const std::uint64_t& pongs_seen, PendingWrites& writes) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(control.ping_interval);
    auto [interval_ec] = co_await timer.async_wait(ws_tuple_awaitable);
    if (interval_ec) co_return;
    const std::uint64_t pongs = pongs_seen;
    writes.begin();
    // Not cut short either: a ping is a frame too.
    auto [ping_ec] =
        co_await ws.async_ping({}, asio::bind_cancellation_slot(asio::cancellation_slot(), ws_tuple_awaitable));
    writes.end();
    if (ping_ec) co_return;
    timer.expires_after(control.pong_within);
    auto [answer_ec] = co_await timer.async_wait(ws_tuple_awaitable);
    if (answer_ec) co_return;
    if (pongs_seen == pongs) co_return;  // no answer: the client is gone
  }
}

asio::awaitable<void> wait_closing(asio::steady_timer& closing) {
  auto [ec] = co_await closing.async_wait(ws_tuple_awaitable);
  (void)ec;  // expired or moved to the past: the owner closes the stream
}

// Sends the close frame, then reads away what the client still sends until it closes
// its side or the owner shuts the socket.
asio::awaitable<void> close_for_room(tcp::socket& socket) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kTryAgainLater), ws_tuple_awaitable);
  (void)n;
  if (ec) co_return;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(scratch), ws_tuple_awaitable);
    (void)got;
    if (read_ec) co_return;
  }
}

// Reads the client's frames and drops their data. The reader answers a ping with a pong
// and a close with a close frame, and ends the connection at a frame no client may send
// (unmasked, a reserved opcode, text that is not UTF-8) with a close frame saying why.
// Returns once the client has closed, its connection has ended or broken.
asio::awaitable<void> read_client(websocket::stream<tcp::socket&>& ws) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(buffer), ws_tuple_awaitable);
    (void)n;
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket& socket, beast::http::request<beast::http::empty_body> handshake,
                                    std::vector<std::pair<std::string, std::string>> extra_headers,
                                    FeedFactory make_feed, WebSocketControl control) {
  std::uint64_t pongs = 0;  // the client's pongs so far, counted by the reader
  websocket::stream<tcp::socket&> ws(socket);
  websocket::stream_base::timeout timeouts{};
  // Also the time a client has to close its side after the close frames.
  timeouts.handshake_timeout = kCloseHandshakeTime;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(extra_headers)](websocket::response_type& res) {
    res.erase(beast::http::field::server);
    for (const auto& [name, value] : headers) res.insert(name, value);
  }));
  ws.auto_fragment(false);
  ws.text(true);
  ws.control_callback([&pongs](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });

  auto [accept_ec] = co_await ws.async_accept(handshake, ws_tuple_awaitable);
  if (accept_ec) co_return;

  bool closed_by_owner = false;
  {
    auto feed = make_feed();
    PendingWrites writes(control.writing);
    // Whichever side ends first cancels the others: a client that leaves while no frame
    // is due ends its stream (and drops its feed) at once, not at the next send.
    auto executor = co_await asio::this_coro::executor;
    auto sending = asio::co_spawn(executor, send_frames(ws, *feed, writes), asio::deferred);
    auto reading = asio::co_spawn(executor, read_client(ws), asio::deferred);
    auto closing = asio::co_spawn(executor, wait_closing(control.closing), asio::deferred);
    auto pinging = asio::co_spawn(executor, keep_alive(ws, control, pongs, writes), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(sending), std::move(reading), std::move(closing),
                                                         std::move(pinging));
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    const asio::experimental::wait_for_one first_to_end;
    auto ended = co_await group.async_wait(first_to_end, asio::use_awaitable);
    // A feed that threw only ends this stream.
    closed_by_owner = std::get<0>(ended)[0] == 2;
  }
  // Otherwise the reader has answered the client's close already, or the stream ends
  // with its connection.
  if (closed_by_owner) co_await close_for_room(ws.next_layer());
  beast::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().close(ignored);
}

}  // namespace wendrill

#include "api/http_server.h"

// GCC cannot see that Beast's parser initialises its optional body limit.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/connection_table.h"
#include "api/request_guard.h"
#include "api/ws_handshake.h"
#include "api/ws_stream.h"
#include "platform/window_token.h"
#include "base/ascii.h"

namespace wendrill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(120);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::string_body>;

std::optional<std::string_view> field(const http::request<http::empty_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool expects_continue(const http::request<http::empty_body>& req) {
  auto v = field(req, "expect");
  if (!v) return false;
  return wendrill_core::equals_ascii_nocase(*v, "100-continue");
}

// What is known of the request's body from its head.
struct BodyInfo {
  bool present = false;  // content-length above 0, or chunked
  std::optional<std::uint64_t> length;
};

BodyInfo body_info(HeadParser& head) {
  BodyInfo info;
  if (head.chunked()) {
    info.present = true;
  } else if (auto n = head.content_length(); n && *n > 0) {
    info.present = true;
    info.length = *n;
  }
  return info;
}

struct BodyRead {
  beast::error_code ec;  // beast::error::timeout: it did not keep arriving
  std::string body;
};

// Reads the rest of the message (after its head) with our own size limit, within the
// body's time limits: each read waits at most for the gap limit, and none past the
// body's deadline.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                                    std::uint64_t limit, const BodyTimeLimits& times) {
  using Clock = std::chrono::steady_clock;
  const BodyInfo info = body_info(head);
  const Clock::time_point deadline = Clock::now() + body_time_limit(times, info.length.value_or(limit));
  BodyParser parser(std::move(head));
  parser.body_limit(limit);
  parser.eager(true);
  stream.expires_never();
  asio::steady_timer timer(stream.get_executor());
  BodyRead out;
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), out.ec);
      buffer.consume(used);
      if (out.ec == http::error::need_more) {
        out.ec = {};
        break;
      }
      if (out.ec) co_return out;
      if (used == 0) break;
    }
    if (parser.is_done()) break;
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      out.ec = beast::error::timeout;
      co_return out;
    }
    // The stream's own timeout would close the socket, and the 408 could not be sent.
    timer.expires_after(std::min<Clock::duration>(times.gap, left));
    auto group = asio::experimental::make_parallel_group(
        stream.socket().async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), asio::deferred),
        timer.async_wait(asio::deferred));
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    const asio::experimental::wait_for_one first_to_end;
    auto [order, ec, n, timer_ec] = co_await group.async_wait(first_to_end, asio::use_awaitable);
    (void)timer_ec;
    buffer.commit(n);
    if (order[0] == 1 && n == 0) {
      out.ec = beast::error::timeout;
      co_return out;
    }
    if (ec == asio::error::eof) {
      parser.put_eof(out.ec);
      if (!out.ec) out.ec = http::error::partial_message;
      co_return out;
    }
    if (ec) {
      out.ec = ec;
      co_return out;
    }
  }
  out.body = std::move(parser.get().body());
  co_return out;
}

template <class Body>
void fill_head(http::response<Body>& res, const ApiResponse& r, bool keep_alive) {
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
}

http::response<http::string_body> to_beast(ApiResponse& r, unsigned version, bool head_only, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.body() = std::move(r.body);
  fill_head(res, r, keep_alive);
  res.prepare_payload();
  if (head_only) res.body().clear();
  return res;
}

// A kept body is sent from where it is kept; `r` holds it until the write ends.
http::response<http::span_body<const char>> to_beast_shared(const ApiResponse& r, unsigned version, bool head_only,
                                                            bool keep_alive) {
  http::response<http::span_body<const char>> res{static_cast<http::status>(r.status), version};
  res.body() = boost::beast::span<const char>(r.shared_body->data(), r.shared_body->size());
  fill_head(res, r, keep_alive);
  res.prepare_payload();
  if (head_only) res.body() = {};
  return res;
}

// Ends the connection without losing the answer already written: stop sending, read
// away what the client still sends for a short while, then close.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTimeout);
  std::array<char, 16 * 1024> scratch;
  for (std::size_t total = 0; total < 8 * kMaxBodyBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec) break;
    total += n;
  }
  stream.close();
}

using State = ConnectionTable::State;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// What no route may see: a repeated Host or Origin, a foreign Origin or Host, a transfer
// coding we do not take.
std::optional<ApiResponse> head_refusal(const http::request<http::empty_body>& req) {
  if (req.count(http::field::host) > 1) return refuse_repeated_header("Host");
  if (req.count(http::field::origin) > 1) return refuse_repeated_header("Origin");
  if (!origin_allowed(field(req, "origin"))) return refuse_origin();
  if (!host_allowed(field(req, "host"))) return refuse_host();
  std::vector<std::string_view> encodings;
  for (auto range = req.equal_range(http::field::transfer_encoding); range.first != range.second; ++range.first)
    encodings.emplace_back(range.first->value().data(), range.first->value().size());
  if (!transfer_encoding_allowed(encodings)) return refuse_transfer_encoding();
  return std::nullopt;
}

// An answer given before the body is read.
struct Refusal {
  ApiResponse response;
  bool head_only = false;
};

// A request bound to its route, with its id and query read.
struct Routed {
  const Route* route = nullptr;
  ApiRequest request;
  bool head_only = false;  // HEAD served by a GET route
};

using RouteStep = std::variant<Refusal, Routed>;

RouteStep route_request(const Router& router, const http::request<http::empty_body>& req, const std::string& method) {
  std::string_view target(req.target().data(), req.target().size());
  auto qmark = target.find('?');
  std::string path(target.substr(0, qmark));
  std::string query(qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1));

  Router::Match m = router.match(method, path);
  if (std::holds_alternative<Router::NoRoute>(m)) return Refusal{empty_response(404), method == "HEAD"};
  if (auto* wrong = std::get_if<Router::WrongMethod>(&m)) {
    ApiResponse r = empty_response(405);
    r.header("allow", wrong->allow);
    return Refusal{std::move(r), method == "HEAD"};
  }
  const Router::Hit hit = std::get<Router::Hit>(m);
  Routed routed{hit.route, {}, hit.head};
  ApiRequest& request = routed.request;
  request.method = method;
  request.path = std::move(path);
  request.query = std::move(query);
  for (const auto& f : req) request.headers.add(std::string(f.name_string()), std::string(f.value()));

  if (hit.id_segment) {
    auto id = parse_id_segment(*hit.id_segment);
    if (!id) return Refusal{std::move(id.error()), hit.head};
    request.id = *id;
  }
  if (hit.route->query == QueryKind::Delete) {
    auto q = parse_delete_query(request.query);
    if (!q) return Refusal{refuse_bad_query(q.error()), hit.head};
    request.delete_file = *q;
  }
  return routed;
}

// A JSON route takes only a JSON body within our limit.
std::optional<ApiResponse> json_body_refusal(const http::request<http::empty_body>& req, const BodyInfo& info) {
  auto type = field(req, "content-type");
  if (!type || !is_json_content_type(*type)) return refuse_content_type();
  if (info.length && *info.length > kMaxBodyBytes) return refuse_too_large();
  return std::nullopt;
}

// How the connection goes on once the request's body is dealt with.
enum class AfterBody {
  Keep,   // open for the next request, if the answer allows
  Close,  // closed after the answer
  Ended,  // already ended (answered, or broken)
};

// One connection on its own strand. Its table entry lets the accept loop close it to
// make room; shut() runs on the strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const HttpServerConfig> config, std::shared_ptr<ConnectionTable> table)
      : stream_(std::move(socket)),
        config_(std::move(config)),
        table_(std::move(table)),
        ws_closing_(stream_.get_executor(), asio::steady_timer::time_point::max()),
        ws_grace_(stream_.get_executor()) {}

  // Registers the connection; the table may close it from then on. Its id.
  std::uint64_t enter_table() {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto strand = stream_.get_executor();
    id_ = table_->add([weak, strand] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->shut();
      });
    });
    return id_;
  }

  asio::awaitable<void> run() { co_await serve(); }
  void leave_table() { table_->remove(id_); }

 private:
  // Ends whatever the connection waits for: the next head, an answer. A WebSocket is told
  // why with a close frame, unless its client takes nothing within the linger time.
  void shut() {
    beast::error_code ignored;
    if (ws_socket_) {
      if (ws_closing_.expiry() != asio::steady_timer::time_point::max()) return;
      ws_closing_.expires_at(asio::steady_timer::time_point::min());
      ws_grace_.expires_after(kLingerTimeout);
      ws_grace_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto c = weak.lock()) {
          beast::error_code ignored_too;
          if (c->ws_socket_) c->ws_socket_->shutdown(tcp::socket::shutdown_both, ignored_too);
        }
      });
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.cancel();
    }
  }

  asio::awaitable<void> serve() {
    for (;;) {
      HeadParser head;
      head.header_limit(kHeaderLimit);
      head.body_limit(std::numeric_limits<std::uint64_t>::max());  // our own limit applies once the head has passed
      // The whole head within the idle time; a later request counts as arriving from its
      // first byte on.
      stream_.expires_after(config_->idle_timeout);
      if (buffer_.size() == 0) {
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), tuple_awaitable);
        buffer_.commit(n);
        if (ec) co_return;  // closed or silent
      }
      table_->set(id_, State::Arriving);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, tuple_awaitable);
      (void)n;
      if (ec) {
        // A head that does not parse gets a 400 (431 when too large); a closed or
        // silent connection just ends.
        bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) {
          table_->set(id_, State::Handling);
          ApiResponse bad = empty_response(ec == http::error::header_limit ? 431 : 400);
          co_await write(bad, 11, false, false);
          co_await end_connection();
        }
        co_return;
      }
      bool keep = co_await serve_one(head);
      if (!keep) co_return;
      table_->set(id_, State::Waiting);
    }
  }

  // After the last answer: no longer in the way of a new connection while lingering.
  asio::awaitable<void> end_connection() {
    table_->set(id_, State::Waiting);
    co_await linger_close(stream_);
  }

  template <class Body>
  asio::awaitable<bool> send(http::response<Body>& res) {
    stream_.expires_after(kWriteTimeout);
    table_->writing(id_, true);
    auto [ec, n] = co_await http::async_write(stream_, res, tuple_awaitable);
    (void)n;
    table_->writing(id_, false);
    co_return !ec;
  }

  asio::awaitable<bool> write(ApiResponse& r, unsigned version, bool head_only, bool keep_alive) {
    // A kept body frees nothing once sent.
    const bool large = !r.shared_body && r.body.size() >= config_->large_answer_bytes;
    bool written = false;
    if (r.shared_body) {
      auto res = to_beast_shared(r, version, head_only, keep_alive);
      written = co_await send(res);
    } else {
      auto res = to_beast(r, version, head_only, keep_alive);
      written = co_await send(res);
    }
    if ((large || r.frees_memory) && config_->after_large_answer) config_->after_large_answer();
    co_return written;
  }

  // Answers without having read the body: a small body is read away so that the
  // connection can stay open; otherwise the connection ends after the answer.
  asio::awaitable<bool> answer_unread(HeadParser& head, ApiResponse r, const HeaderPairs& cors, bool head_only) {
    const unsigned version = head.get().version();
    BodyInfo info = body_info(head);
    bool keep = head.get().keep_alive() && !r.close;
    bool drain = false;
    if (info.present) {
      if (expects_continue(head.get()) || !info.length || *info.length > kMaxBodyBytes) {
        keep = false;
      } else {
        drain = keep;
      }
    }
    if (drain) {
      // The answer is decided already; a body that does not come in time only ends the
      // connection after it.
      auto read = co_await read_body(stream_, buffer_, head, kMaxBodyBytes, config_->body_time);
      if (read.ec) keep = false;
    }
    table_->set(id_, State::Handling);
    co_return co_await answer(std::move(r), cors, version, head_only, keep);
  }

  asio::awaitable<bool> serve_one(HeadParser& head) {
    auto& req = head.get();
    const unsigned version = req.version();
    if (auto refusal = head_refusal(req)) co_return co_await answer_unread(head, std::move(*refusal), {}, false);
    auto cors = cors_headers(field(req, "origin"));
    const std::string method(req.method_string());
    if (method == "OPTIONS") co_return co_await answer_unread(head, preflight_response(), cors, false);

    RouteStep step = route_request(*config_->router, req, method);
    if (auto* refused = std::get_if<Refusal>(&step))
      co_return co_await answer_unread(head, std::move(refused->response), cors, refused->head_only);
    Routed& routed = std::get<Routed>(step);
    const Route& route = *routed.route;
    const bool head_only = routed.head_only;

    if (route.kind == RouteKind::WebSocket) co_return co_await upgrade(head, std::move(cors), head_only);
    // Refused before its body is read when the share of requests waiting on other servers
    // is taken: they could otherwise hold every connection for as long as those servers.
    if (route.wait == RouteWait::Network && table_->network_waits() >= config_->max_network_waits)
      co_return co_await answer_unread(head, refuse_busy(), cors, head_only);
    if (route.body == BodyKind::Json) {
      if (auto refusal = json_body_refusal(req, body_info(head)))
        co_return co_await answer_unread(head, std::move(*refusal), cors, head_only);
    }

    const AfterBody after = co_await take_body(head, route, routed.request, cors, head_only);
    if (after == AfterBody::Ended) co_return false;
    auto answered = co_await handle(route, std::move(routed.request));
    if (!answered) co_return false;  // the caller left: nobody to answer
    co_return co_await answer(std::move(*answered), cors, version, head_only, after == AfterBody::Keep);
  }

  // Reads the body the route takes, or reads away one it ignores. A body that does not
  // come in time, or that a JSON route cannot read, is answered here and ends the connection.
  asio::awaitable<AfterBody> take_body(HeadParser& head, const Route& route, ApiRequest& request,
                                       const HeaderPairs& cors, bool head_only) {
    const auto& req = head.get();
    const unsigned version = req.version();
    const BodyInfo info = body_info(head);
    const AfterBody open = req.keep_alive() ? AfterBody::Keep : AfterBody::Close;
    // A body the route ignores, too large to read away: answer, then end the connection.
    if (info.length && *info.length > kMaxBodyBytes) co_return AfterBody::Close;
    if (!info.present) co_return open;
    if (expects_continue(req)) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      stream_.expires_after(kWriteTimeout);
      auto [ec, n] = co_await http::async_write(stream_, cont, tuple_awaitable);
      (void)n;
      if (ec) co_return AfterBody::Ended;
    }
    auto read = co_await read_body(stream_, buffer_, head, kMaxBodyBytes, config_->body_time);
    if (read.ec == beast::error::timeout) {
      co_await answer_and_end(empty_response(408), cors, version, head_only);
      co_return AfterBody::Ended;
    }
    if (read.ec) {
      if (route.body != BodyKind::Json) co_return AfterBody::Close;
      ApiResponse refusal =
          read.ec == http::error::body_limit ? refuse_too_large() : refuse_unreadable_body(read.ec.message());
      co_await answer_and_end(std::move(refusal), cors, version, head_only);
      co_return AfterBody::Ended;
    }
    if (route.body == BodyKind::Json) request.body = std::move(read.body);
    co_return open;
  }

  // Runs the route's handler; none when the caller left while it waited on other servers.
  asio::awaitable<std::optional<ApiResponse>> handle(const Route& route, ApiRequest request) {
    if (route.wait != RouteWait::Network) {
      table_->set(id_, State::Handling);
      co_return co_await route.handler(std::move(request));
    }
    if (!table_->begin_network_wait(id_, config_->max_network_waits)) {
      table_->set(id_, State::Handling);
      co_return refuse_busy();  // the share was taken while the body arrived
    }
    auto answered = co_await handle_while_caller_stays(route, std::move(request));
    table_->end_network_wait(id_);
    co_return answered;
  }

  // Writes the answer; the connection ends after it unless both sides keep it. Whether it
  // stays open.
  asio::awaitable<bool> answer(ApiResponse r, const HeaderPairs& cors, unsigned version, bool head_only, bool keep) {
    for (const auto& h : cors) r.headers.push_back(h);
    keep = keep && !r.close;
    if (!co_await write(r, version, head_only, keep)) co_return false;
    if (!keep) co_await end_connection();
    co_return keep;
  }

  // Answers a request whose body was not read as it should be, then ends the connection.
  asio::awaitable<void> answer_and_end(ApiResponse r, const HeaderPairs& cors, unsigned version, bool head_only) {
    for (const auto& h : cors) r.headers.push_back(h);
    table_->set(id_, State::Handling);
    co_await write(r, version, head_only, false);
    co_await end_connection();
  }

  // Runs the handler while watching the connection: a caller that closes it (or whose
  // connection breaks) cancels the handler, and with it the handler's waits on other
  // servers and their connections. None then. Bytes the caller sends meanwhile (its next
  // request) are kept for the next round.
  asio::awaitable<std::optional<ApiResponse>> handle_while_caller_stays(const Route& route, ApiRequest request) {
    stream_.expires_never();  // the stream's own timer would close the socket under the watch
    auto executor = stream_.get_executor();
    auto handling = asio::co_spawn(executor, route.handler(std::move(request)), asio::deferred);
    auto watching = asio::co_spawn(executor, watch_caller(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(handling), std::move(watching));
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    const asio::experimental::wait_for_one first_to_end;
    auto [order, handler_error, response, watch_error] = co_await group.async_wait(first_to_end, asio::use_awaitable);
    (void)watch_error;
    if (order[0] != 0) co_return std::nullopt;
    if (handler_error) std::rethrow_exception(handler_error);
    co_return std::move(response);
  }

  // Returns once the caller has closed its side or the connection broke.
  asio::awaitable<void> watch_caller() {
    for (;;) {
      if (buffer_.size() >= kHeaderLimit) {
        // A caller that sends this much while it waits is there; nothing more is read.
        asio::steady_timer never(stream_.get_executor(), asio::steady_timer::time_point::max());
        auto [ec] = co_await never.async_wait(tuple_awaitable);
        (void)ec;
        co_return;
      }
      auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(4096), tuple_awaitable);
      buffer_.commit(n);
      if (ec) co_return;
    }
  }

  asio::awaitable<bool> upgrade(HeadParser& head, HeaderPairs cors, bool head_only) {
    auto& req = head.get();
    WsHandshakeHead hs{head_only ? std::string_view("HEAD") : std::string_view(req.method_string()),
                       field(req, "connection"),
                       field(req, "upgrade"),
                       field(req, "sec-websocket-key"),
                       field(req, "sec-websocket-version"),
                       req.version()};
    if (auto refusal = ws_handshake_refusal(hs))
      co_return co_await answer_unread(head, std::move(*refusal), cors, head_only);
    if (!config_->websocket_feed) co_return co_await answer_unread(head, empty_response(404), cors, head_only);
    // Clients are told apart by their kind (a window of the program's own, else their
    // Origin: the browser extension's, none for a local program), so that many of one kind
    // make way among themselves.
    WebSocketKind kind;
    if (auto token = field(req, kWindowTokenHeader); token && is_window_token(config_->window_token, *token)) {
      kind.own_window = true;
    } else if (auto origin = field(req, "origin")) {
      kind.origin.emplace(*origin);
    }
    http::request<http::empty_body> handshake = head.release();
    stream_.expires_never();
    ws_socket_.emplace(stream_.release_socket());
    // A newcomer with no room for its kind is told to try again later once switched.
    if (!table_->open_websocket(id_, config_->max_websockets, std::move(kind))) {
      ws_closing_.expires_at(asio::steady_timer::time_point::min());
    }
    WebSocketControl control{ws_closing_, [table = table_, id = id_](bool pending) { table->writing(id, pending); },
                             config_->ws_ping_interval, config_->ws_pong_within};
    co_await run_websocket(*ws_socket_, std::move(handshake), std::move(cors), config_->websocket_feed,
                           std::move(control));
    co_return false;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const HttpServerConfig> config_;
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_ = 0;
  std::optional<tcp::socket> ws_socket_;  // once switched to a WebSocket
  asio::steady_timer ws_closing_;         // moved to the past when the stream must end
  asio::steady_timer ws_grace_;           // then cuts off a client that takes nothing
};

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::connection_reset;
}

}  // namespace

wendrill_core::Result<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return wendrill_core::fail(std::string("invalid socket address syntax"));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return wendrill_core::fail(std::string("invalid socket address syntax"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return wendrill_core::fail(std::string("invalid socket address syntax"));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return wendrill_core::fail(std::string("invalid socket address syntax"));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return wendrill_core::fail(std::string("invalid socket address syntax"));
  boost::system::error_code ec;
  asio::ip::address address;
  if (text.starts_with('[')) {
    if (host.find('%') != std::string_view::npos)
      return wendrill_core::fail(std::string("invalid socket address syntax"));
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return wendrill_core::fail(std::string("invalid socket address syntax"));
  return tcp::endpoint(address, static_cast<std::uint16_t>(value));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto a = endpoint.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

bool is_loopback(const tcp::endpoint& endpoint) { return endpoint.address().is_loopback(); }

std::chrono::milliseconds body_time_limit(const BodyTimeLimits& limits, std::uint64_t announced) {
  constexpr std::uint64_t kStep = 64 * 1024;
  const std::uint64_t steps = announced / kStep + (announced % kStep != 0 ? 1 : 0);
  if (limits.base >= limits.most) return limits.most;
  const auto room = static_cast<std::uint64_t>((limits.most - limits.base).count());
  const auto per = static_cast<std::uint64_t>(limits.per_64k.count());
  if (per != 0 && steps > room / per) return limits.most;
  return limits.base + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(steps * per));
}

wendrill_core::Result<tcp::acceptor, std::string> bind_listener(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
    const std::function<void(const tcp::endpoint&)>& before_listen) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec && before_listen) {
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (!ec) before_listen(bound);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return wendrill_core::fail(ec.message());
  return acceptor;
}

asio::awaitable<std::string> serve_http(tcp::acceptor acceptor, std::shared_ptr<const HttpServerConfig> config) {
  auto executor = co_await asio::this_coro::executor;
  // Connections get strands of their own on the whole pool: a strand made from this
  // task's executor (itself a strand) would run every connection on one thread.
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto table = std::make_shared<ConnectionTable>(config->stalled_write);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return ec.message();
      if (!transient_accept_error(ec)) co_return ec.message();
      // Out of descriptors: a connection, in the table's order, gives its own back.
      const std::size_t open = table->size();
      if (open > 0) table->make_room(open - 1);
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket), config, table);
    const std::uint64_t id = conn->enter_table();
    // Over the limit one connection goes, in the table's order; when every other one is
    // busy with a request or an open WebSocket, that is the new one itself.
    table->make_room(config->max_connections, id);
    asio::co_spawn(
        ex,
        [conn]() -> asio::awaitable<void> {
          try {
            co_await conn->run();
          } catch (const std::exception&) {
            // Only this connection ends.
          }
          conn->leave_table();
        },
        asio::detached);
  }
}

}  // namespace wendrill

#include "api/http_server.h"

// GCC cannot see that Beast's parser initialises its optional body limit.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/connection_table.h"
#include "api/request_guard.h"
#include "api/ws_handshake.h"
#include "api/ws_stream.h"

namespace wendrill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(120);  // a body, once its head has come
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
  std::string lower(*v);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower == "100-continue";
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
  beast::error_code ec;
  std::string body;
};

// Reads the rest of the message (after its head) with our own limit.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                                    std::uint64_t limit) {
  BodyParser parser(std::move(head));
  parser.body_limit(limit);
  stream.expires_after(kReadTimeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  (void)n;
  BodyRead out;
  out.ec = ec;
  if (!ec) out.body = std::move(parser.get().body());
  co_return out;
}

http::response<http::string_body> to_beast(ApiResponse& r, unsigned version, bool head_only, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head_only) res.body().clear();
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

// One connection on its own strand. Its table entry lets the accept loop close it to
// make room; shut() runs on the strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const HttpServerConfig> config, std::shared_ptr<ConnectionTable> table)
      : stream_(std::move(socket)), config_(std::move(config)), table_(std::move(table)) {}

  // Registers the connection; the table may close it from then on.
  void enter_table() {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto strand = stream_.get_executor();
    id_ = table_->add([weak, strand] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->shut();
      });
    });
  }

  asio::awaitable<void> run() { co_await serve(); }
  void leave_table() { table_->remove(id_); }

 private:
  // Ends whatever the connection waits for: the next head, an answer, the frames.
  void shut() {
    beast::error_code ignored;
    if (ws_socket_) {
      ws_socket_->shutdown(tcp::socket::shutdown_both, ignored);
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
      stream_.expires_after(config_->idle_timeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, tuple_awaitable);
      (void)n;
      if (ec) {
        // A head that does not parse gets a 400 (431 when too large); a closed or
        // silent connection just ends.
        bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) {
          ApiResponse bad = empty_response(ec == http::error::header_limit ? 431 : 400);
          co_await write(bad, 11, false, false);
          co_await linger_close(stream_);
        }
        co_return;
      }
      table_->set_busy(id_, true);
      bool keep = co_await serve_one(head);
      if (!keep) co_return;
      table_->set_busy(id_, false);
    }
  }

  asio::awaitable<bool> write(ApiResponse& r, unsigned version, bool head_only, bool keep_alive) {
    const bool large = r.body.size() >= config_->large_answer_bytes;
    bool written = false;
    {
      auto res = to_beast(r, version, head_only, keep_alive);
      stream_.expires_after(kWriteTimeout);
      auto [ec, n] = co_await http::async_write(stream_, res, tuple_awaitable);
      (void)n;
      written = !ec;
    }
    if (large && config_->after_large_answer) config_->after_large_answer();
    co_return written;
  }

  // Answers without having read the body: a small body is read away so that the
  // connection can stay open; otherwise the connection ends after the answer.
  asio::awaitable<bool> answer_unread(HeadParser& head, ApiResponse r,
                                      const std::vector<std::pair<std::string, std::string>>& cors, bool head_only) {
    for (auto& h : cors) r.headers.push_back(h);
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
      auto read = co_await read_body(stream_, buffer_, head, kMaxBodyBytes);
      if (read.ec) keep = false;
    }
    if (!co_await write(r, version, head_only, keep)) co_return false;
    if (!keep) co_await linger_close(stream_);
    co_return keep;
  }

  asio::awaitable<bool> serve_one(HeadParser& head) {
    auto& req = head.get();
    const unsigned version = req.version();
    auto origin = field(req, "origin");

    if (req.count(http::field::host) > 1)
      co_return co_await answer_unread(head, refuse_repeated_header("Host"), {}, false);
    if (req.count(http::field::origin) > 1)
      co_return co_await answer_unread(head, refuse_repeated_header("Origin"), {}, false);
    if (!origin_allowed(origin)) co_return co_await answer_unread(head, refuse_origin(), {}, false);
    if (!host_allowed(field(req, "host"))) co_return co_await answer_unread(head, refuse_host(), {}, false);
    {
      std::vector<std::string_view> encodings;
      for (auto range = req.equal_range(http::field::transfer_encoding); range.first != range.second; ++range.first)
        encodings.emplace_back(range.first->value().data(), range.first->value().size());
      if (!transfer_encoding_allowed(encodings))
        co_return co_await answer_unread(head, refuse_transfer_encoding(), {}, false);
    }

    auto cors = cors_headers(origin);
    std::string method(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto qmark = target.find('?');
    std::string path(target.substr(0, qmark));
    std::string query(qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1));

    if (method == "OPTIONS") co_return co_await answer_unread(head, preflight_response(), cors, false);

    Router::Match m = config_->router->match(method, path);
    if (std::holds_alternative<Router::NoRoute>(m))
      co_return co_await answer_unread(head, empty_response(404), cors, method == "HEAD");
    if (auto* wrong = std::get_if<Router::WrongMethod>(&m)) {
      ApiResponse r = empty_response(405);
      r.header("allow", wrong->allow);
      co_return co_await answer_unread(head, std::move(r), cors, method == "HEAD");
    }
    const Router::Hit hit = std::get<Router::Hit>(m);
    const Route& route = *hit.route;

    ApiRequest request;
    request.method = method;
    request.path = std::move(path);
    request.query = std::move(query);
    for (const auto& f : req) request.headers.add(std::string(f.name_string()), std::string(f.value()));

    if (hit.id_segment) {
      auto id = parse_id_segment(*hit.id_segment);
      if (!id) co_return co_await answer_unread(head, std::move(id.error()), cors, hit.head);
      request.id = *id;
    }
    if (route.query == QueryKind::Delete) {
      auto q = parse_delete_query(request.query);
      if (!q) co_return co_await answer_unread(head, refuse_bad_query(q.error()), cors, hit.head);
      request.delete_file = *q;
    }

    if (route.kind == RouteKind::WebSocket) co_return co_await upgrade(head, std::move(cors), hit.head);

    BodyInfo info = body_info(head);
    bool keep = req.keep_alive();
    if (route.body == BodyKind::Json) {
      auto type = field(req, "content-type");
      if (!type || !is_json_content_type(*type))
        co_return co_await answer_unread(head, refuse_content_type(), cors, hit.head);
      if (info.length && *info.length > kMaxBodyBytes)
        co_return co_await answer_unread(head, refuse_too_large(), cors, hit.head);
    }
    if (info.length && *info.length > kMaxBodyBytes) {
      // A body the route ignores, too large to read away: answer, then end the connection.
      keep = false;
    } else if (info.present) {
      if (expects_continue(req)) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        stream_.expires_after(kWriteTimeout);
        auto [ec, n] = co_await http::async_write(stream_, cont, tuple_awaitable);
        (void)n;
        if (ec) co_return false;
      }
      auto read = co_await read_body(stream_, buffer_, head, kMaxBodyBytes);
      if (read.ec) {
        keep = false;
        if (route.body == BodyKind::Json) {
          ApiResponse refusal =
              read.ec == http::error::body_limit ? refuse_too_large() : refuse_unreadable_body(read.ec.message());
          for (auto& h : cors) refusal.headers.push_back(h);
          co_await write(refusal, version, hit.head, false);
          co_await linger_close(stream_);
          co_return false;
        }
      } else if (route.body == BodyKind::Json) {
        request.body = std::move(read.body);
      }
    }

    ApiResponse r = co_await route.handler(std::move(request));
    for (auto& h : cors) r.headers.push_back(h);
    keep = keep && !r.close;
    if (!co_await write(r, version, hit.head, keep)) co_return false;
    if (!keep) co_await linger_close(stream_);
    co_return keep;
  }

  asio::awaitable<bool> upgrade(HeadParser& head, std::vector<std::pair<std::string, std::string>> cors,
                                bool head_only) {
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
    http::request<http::empty_body> handshake = head.release();
    stream_.expires_never();
    ws_socket_.emplace(stream_.release_socket());
    table_->set_busy(id_, false);
    co_await run_websocket(*ws_socket_, std::move(handshake), std::move(cors), config_->websocket_feed);
    co_return false;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const HttpServerConfig> config_;
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_ = 0;
  std::optional<tcp::socket> ws_socket_;  // once switched to a WebSocket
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

wendrill_core::Result<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                                const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return wendrill_core::fail(ec.message());
  return acceptor;
}

asio::awaitable<std::string> serve_http(tcp::acceptor acceptor, std::shared_ptr<const HttpServerConfig> config) {
  auto executor = co_await asio::this_coro::executor;
  // Connections get strands of their own on the whole pool: a strand made from this
  // task's executor (itself a strand) would run every connection on one thread.
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto table = std::make_shared<ConnectionTable>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return ec.message();
      if (!transient_accept_error(ec)) co_return ec.message();
      // Out of descriptors: the longest-idle connection gives its own back.
      const std::size_t open = table->size();
      if (open > 0) table->make_room(open - 1);
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    auto ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket), config, table);
    conn->enter_table();
    // Over the limit the longest-idle connection goes; when every other one is busy
    // with a request, that is the new one itself.
    table->make_room(config->max_connections);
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

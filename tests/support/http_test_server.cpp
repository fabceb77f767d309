// The only translation unit of the test server that sees Beast and Asio.
#include "support/http_test_server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/ascii.h"
#include "support/byte_pattern.h"
#include "support/temp_dir.h"

namespace wendrill_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes every awaited operation hand back its error code as the first tuple element instead of
// throwing, so a peer that hangs up is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Upper bound on the body bytes of one write, and so on one chunk: a 40,000-byte body goes out as
// 16,384, 16,384 and 7,232.
constexpr std::size_t kSlice = 16 * 1024;

bool has_header(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return wendrill_core::equals_ascii_nocase(h.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only a string that is a number from end to end. "12x" fails because from_chars stops
// before the end, and a value beyond 64 bits fails through `ec`.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Prepends the lowest four bits each round, so 16384 becomes "4000". The do-while makes zero come
// out as "0" and not as an empty string.
std::string to_hex(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

std::string status_line(int status, const std::string& given_reason) {
  std::string reason = given_reason;
  if (reason.empty()) {
    reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    // Beast returns this placeholder for a code it has no phrase for; a test may send such codes.
    if (reason == "<unknown-status>") reason = "Unknown";
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Owned by its session coroutine. The timer shares the socket's executor, so stop_on_io_thread can
// cancel a delay, throttle or stall that the session is waiting in.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t id = 0;
  std::string peer_address;
  std::uint16_t peer_port = 0;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (wendrill_core::equals_ascii_nocase(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpTestServer::Impl {
  // Must stay declared before the acceptor, which is built from it and has to be destroyed first.
  // The 1 is a concurrency hint: a single thread runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Ready once io.run() has returned. It gives the destructor a wait with a time limit, which
  // joining the thread can't.
  std::future<void> finished;

  // Guards the handlers, the recorded requests and the connection count, which the test's threads
  // and the io thread share.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The transparent comparator lets find_handler look up a string_view without building a string.
  std::map<std::string, Handler, std::less<>> handlers;
  Handler any;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::atomic<std::size_t> answering{0};

  // Touched only on the io thread.
  bool stopping = false;
  // Weak pointers, so the list never keeps a connection open after its session has ended.
  std::list<std::weak_ptr<Conn>> live;

  // Returns a copy so the handler runs without the lock: it may call on() or requests() on the
  // server without deadlocking, and replacing it in the middle of a call doesn't destroy the one
  // running.
  Handler find_handler(std::string_view path) {
    std::lock_guard lock(mu);
    if (auto it = handlers.find(path); it != handlers.end()) return it->second;
    return any;
  }

  void record(const RecordedRequest& r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    std::uint64_t next_id = 1;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      // Checked before the error, because an accept that had already succeeded when the stop began
      // must not start a new session.
      if (stopping) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(sock));
      boost::system::error_code ignored;
      c->socket.set_option(tcp::no_delay(true), ignored);
      // If the peer has already gone this gives a default endpoint, with port 0, and the session
      // then ends at its first read.
      auto ep = c->socket.remote_endpoint(ignored);
      c->peer_address = ep.address().to_string();
      c->peer_port = ep.port();
      c->id = next_id++;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      // Expired entries are dropped at each accept, so the list doesn't grow with every connection
      // a long test makes.
      live.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
      live.push_back(c);
      asio::co_spawn(io, session(c), asio::detached);
    }
  }

  // Handles the requests of one connection strictly one after another. `c` is taken by value so
  // the coroutine frame keeps the connection alive. `buffer` lives outside the loop because a read
  // may take in bytes of the next request, while the parser is made anew since it handles a single
  // message.
  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A request over either limit ends in a read error, and the connection closes without an
      // answer or a record.
      parser.header_limit(64 * 1024);
      parser.body_limit(8 * 1024 * 1024);
      // The head is read on its own so that "Expect: 100-continue" can be answered first; a client
      // waiting for that answer would otherwise hold back the body this code waits for.
      auto [ec, n] = co_await http::async_read_header(c->socket, buffer, parser, kTuple);
      if (ec || stopping) co_return;
      if (auto expect = parser.get()[http::field::expect]; wendrill_core::equals_ascii_nocase(expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto [wec, w] = co_await asio::async_write(c->socket, asio::buffer(kContinue), kTuple); wec) {
          co_return;
        }
      }
      if (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(c->socket, buffer, parser, kTuple);
        if (bec || stopping) co_return;
      }
      auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // Without a '?' find gives npos and the whole target is kept; "/a.ts?x=1" gives "/a.ts".
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& f : req) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = std::move(req.body());
      rec.source_address = c->peer_address;
      rec.source_port = c->peer_port;
      rec.connection_id = c->id;
      rec.received = Clock::now();
      // Recorded before the handler runs, so a handler finds its own request in requests(), and
      // wait_for_requests can return while the answer is still pending.
      record(rec);

      // Counted from its handler's call to its last byte, however the sending ends.
      struct Answering {
        std::atomic<std::size_t>& n;
        explicit Answering(std::atomic<std::size_t>& count) : n(count) { ++n; }
        // Runs on each way out of the loop body, the early co_returns included, so the count can't
        // stay raised after a failed send.
        ~Answering() { --n; }
      } answering_now(answering);

      Reply reply;
      if (Handler h = find_handler(rec.path)) {
        // An exception in a handler would otherwise end the session without an answer; here its
        // text becomes the body of a 500, where the test can read it.
        try {
          reply = h(rec);
        } catch (const std::exception& e) {
          reply = Reply{};
          reply.status = 500;
          reply.body = e.what();
        }
      } else {
        reply.status = 404;
        reply.body = "no handler for " + rec.path;
      }
      // The connection can be reused only if the client can tell where the answer ends. A raw
      // answer promises no such end, and a body without Content-Length ends only by closing,
      // unless chunked framing marks its end.
      bool keep = req.keep_alive() && !reply.close && !reply.raw && (!reply.omit_content_length || reply.chunked);
      bool alive = co_await send(c, reply, rec.method == "HEAD", keep);
      if (!alive || !keep) {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
        co_return;
      }
    }
  }

  // Waits until `until` on the connection's timer; false when stopped meanwhile.
  asio::awaitable<bool> wait_until(Conn& c, Clock::time_point until) {
    c.timer.expires_at(until);
    // Cancelling the timer completes this wait with an error. `stopping` is checked as well,
    // because a timer that had already expired completes without one.
    auto [ec] = co_await c.timer.async_wait(kTuple);
    co_return !ec && !stopping;
  }

  // Carries out a Reply in a fixed order: delay, then either the raw text or the interim heads,
  // the final head and the body in slices. Returns false when the connection must not be used
  // again: a failed write, a requested drop or a stop.
  asio::awaitable<bool> send(std::shared_ptr<Conn> c, const Reply& r, bool head, bool keep) {
    if (r.delay.count() > 0 && !co_await wait_until(*c, Clock::now() + r.delay)) co_return false;

    if (r.raw) {
      auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(*r.raw), kTuple);
      co_return !ec;
    }
    const std::uint64_t total = r.pattern_length ? *r.pattern_length : r.body.size();
    std::string head_text;
    for (const auto& [status, headers] : r.informational) {
      head_text += status_line(status, {});
      for (const auto& [name, value] : headers) head_text += name + ": " + value + "\r\n";
      head_text += "\r\n";
    }
    head_text += status_line(r.status, r.reason);
    for (const auto& [name, value] : r.headers) head_text += name + ": " + value + "\r\n";
    if (r.chunked) {
      head_text += "Transfer-Encoding: chunked\r\n";
    } else if (!r.omit_content_length && !has_header(r.headers, "Content-Length") &&
               !has_header(r.headers, "Transfer-Encoding")) {
      // Only the announced length changes, not what is sent: with a 10-byte body and
      // `content_length` 20 the client is told 20 and gets 10.
      head_text += "Content-Length: " + std::to_string(r.content_length.value_or(total)) + "\r\n";
    }
    if (!keep && !has_header(r.headers, "Connection")) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    // The head is a write of its own, so the client sees status and headers even when the body
    // stalls or drops at byte 0.
    if (auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(head_text), kTuple); ec) {
      co_return false;
    }
    // A HEAD answer has the same headers as a GET, Content-Length included; throttle, stall and
    // drop don't apply to it.
    if (head) co_return true;

    std::string slice_buf;
    std::uint64_t sent = 0;
    bool stalled = false;
    const auto start = Clock::now();
    std::size_t slice_max = kSlice;
    if (r.throttle_bps > 0) {
      // The default aims at fifty writes a second: 50,000 bytes a second gives slices of 1,000,
      // while 1,000,000 gives 20,000, cut to kSlice. A rate below 50 would give 0 and never
      // advance, hence the lower bound of 1.
      slice_max = r.throttle_slice > 0
                      ? std::min(r.throttle_slice, kSlice)
                      : static_cast<std::size_t>(std::clamp<std::uint64_t>(r.throttle_bps / 50, 1, kSlice));
    }
    for (;;) {
      // Equality is enough because slices are cut to end exactly at this point. The test comes
      // before the end-of-body check, so a stall at the full length still holds back the last
      // chunk; one beyond the length never happens.
      if (r.stall && !stalled && sent == r.stall->after_bytes) {
        stalled = true;
        // Without a duration the timer is set to the end of the clock's range, and the cancel in
        // stop_on_io_thread is what ends the wait.
        auto until = r.stall->duration ? Clock::now() + *r.stall->duration : Clock::time_point::max();
        if (!co_await wait_until(*c, until)) co_return false;
      }
      // Comes before the completeness check, so a drop at exactly the body's length still closes
      // the connection, and a chunked body then lacks its last chunk.
      if (r.drop_after && sent >= *r.drop_after) co_return false;
      if (sent >= total) break;

      std::uint64_t n = std::min<std::uint64_t>(slice_max, total - sent);
      // Shortens the slice to land on the stall point, as the next line does for the drop: with a
      // stall after 20,000 bytes the slices are 16,384 and 3,616.
      if (r.stall && !stalled && sent < r.stall->after_bytes) n = std::min(n, r.stall->after_bytes - sent);
      if (r.drop_after && sent < *r.drop_after) n = std::min(n, *r.drop_after - sent);
      if (r.throttle_bps > 0) {
        // Each slice is due by the total sent since the start, not by the previous write, so small
        // delays don't add up. At 1,000 bytes a second, the slice after byte 500 is due at 500 ms.
        // After a stall the due times lie in the past and sending catches up unthrottled.
        auto due = start + std::chrono::microseconds(sent * 1'000'000 / r.throttle_bps);
        if (due > Clock::now() && !co_await wait_until(*c, due)) co_return false;
      }
      if (r.pattern_length) {
        slice_buf = pattern_bytes(r.pattern_start + sent, static_cast<std::size_t>(n));
      } else {
        slice_buf.assign(r.body, static_cast<std::size_t>(sent), static_cast<std::size_t>(n));
      }
      // The chunk size counts only the body bytes, and so does `sent`; the framing doesn't shift
      // stall, drop or throttle positions.
      if (r.chunked) slice_buf = to_hex(n) + "\r\n" + slice_buf + "\r\n";
      auto [ec, written] = co_await asio::async_write(c->socket, asio::buffer(slice_buf), kTuple);
      if (ec || stopping) co_return false;
      sent += n;
    }
    if (r.chunked) {
      static const std::string kLast = "0\r\n\r\n";
      if (auto [ec, w] = co_await asio::async_write(c->socket, asio::buffer(kLast), kTuple); ec) co_return false;
    }
    co_return true;
  }

  // Sets the flag first so that each coroutine woken by the closing below sees it and ends. With
  // the acceptor, timers and sockets closed, the io context runs out of work and run() returns.
  void stop_on_io_thread() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : live) {
      if (auto c = w.lock()) {
        c->timer.cancel();
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
      }
    }
  }
};

HttpTestServer::HttpTestServer(std::string address, std::uint16_t port)
    : address_(std::move(address)), impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address(address_), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read back from the socket, since with port 0 the system picks the number. The socket already
  // listens here, so clients can connect as soon as the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  std::promise<void> done;
  impl_->finished = done.get_future();
  impl_->thread = std::thread([impl = impl_.get(), done = std::move(done)]() mutable {
    impl->io.run();
    done.set_value();
  });
}

HttpTestServer::~HttpTestServer() {
  // Posted rather than called, because `stopping`, the connection list and the sockets belong to
  // the io thread.
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop_on_io_thread(); });
  // Every coroutine ends once its socket and timer are closed; a stray one is cut off.
  if (impl_->finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    impl_->io.stop();
  }
  // The thread uses the Impl through a plain pointer, so it must have ended before `impl_` is
  // destroyed.
  impl_->thread.join();
}

std::string HttpTestServer::url(std::string_view path) const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

// An empty handler set here makes its path answer 404, since find_handler returns it without
// falling back to the catch-all.
void HttpTestServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void HttpTestServer::on_any(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->any = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t HttpTestServer::answers_in_progress() const { return impl_->answering.load(); }

// Counts the connections accepted over the server's whole life; clear_requests leaves it alone.
std::size_t HttpTestServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The condition is tested before waiting, so requests that have already arrived count, though
  // only those since the last clear_requests.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void HttpTestServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

namespace {

// The one byte range a Range header asks of a body of `size` bytes; none when it asks for
// anything else (several ranges, another unit, nonsense), which gets the whole body.
struct AskedRange {
  // `first` and `last` are both inclusive and mean something only when this is true.
  bool satisfiable = true;
  std::uint64_t first = 0, last = 0;
};

// Three outcomes: none tells the caller to ignore the header and send the whole body, an
// unsatisfiable range calls for 416, and otherwise first <= last < size holds.
std::optional<AskedRange> single_range(std::string_view header, std::uint64_t size) {
  std::string_view spec = trim(header);
  if (spec.substr(0, 6) != "bytes=" || spec.find(',') != std::string_view::npos) return std::nullopt;
  spec.remove_prefix(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));
  AskedRange r;
  if (first_text.empty()) {
    auto suffix = parse_u64(last_text);
    if (!suffix) return std::nullopt;
    // Nothing can be selected here, and with a size of 0 the `size - 1` below would wrap around.
    if (*suffix == 0 || size == 0) {
      r.satisfiable = false;
    } else {
      // A suffix longer than the body means all of it: for 1,000 bytes, "bytes=-200" gives 800 to
      // 999 and "bytes=-5000" gives 0 to 999.
      r.first = size - std::min(*suffix, size);
      r.last = size - 1;
    }
    return r;
  }
  auto a = parse_u64(first_text);
  if (!a) return std::nullopt;
  std::optional<std::uint64_t> b;
  if (!last_text.empty()) {
    b = parse_u64(last_text);
    if (!b || *b < *a) return std::nullopt;
  }
  // Also catches an empty body, so `size - 1` below can't wrap.
  if (*a >= size) {
    r.satisfiable = false;
  } else {
    r.first = *a;
    // An open or overlong end is cut to the last byte: for 1,000 bytes, both "bytes=900-" and
    // "bytes=900-5000" give 900 to 999.
    r.last = std::min(b.value_or(size - 1), size - 1);
  }
  return r;
}

}  // namespace

Reply pattern_reply(const PatternOptions& o, const RecordedRequest& req) {
  Reply r;
  r.delay = o.delay;
  r.throttle_bps = o.throttle_bps;
  r.stall = o.stall;
  r.drop_after = o.drop_after;
  r.omit_content_length = !o.content_length;
  if (o.ranges && o.accept_ranges_header) r.header("Accept-Ranges", "bytes");
  if (!o.content_type.empty()) r.header("Content-Type", o.content_type);
  for (const auto& h : o.extra_headers) r.headers.push_back(h);

  r.status = 200;
  r.pattern_start = 0;
  r.pattern_length = o.size;
  if (o.inverted) {
    // Pattern bodies are ranged and shaped further below; inverted ones are made at the end.
    PatternOptions plain = o;
    // Cleared so the call below takes the normal path and the recursion stops after one level.
    plain.inverted = false;
    Reply inverted = pattern_reply(plain, req);
    // A 416 has no pattern length and passes through unchanged. Otherwise the range's bytes are
    // made here as a plain body, and the length is reset because send() would prefer the pattern
    // over the body.
    if (inverted.pattern_length) {
      inverted.body =
          inverted_pattern_bytes(inverted.pattern_start, static_cast<std::size_t>(*inverted.pattern_length));
      inverted.pattern_length.reset();
    }
    return inverted;
  }
  auto range = req.header("Range");
  if (!o.ranges || !range) return r;
  if (auto if_range = req.header("If-Range")) {
    bool current = false;
    for (const auto& [name, value] : o.extra_headers) {
      // The validator must match as exact text; dates aren't parsed or compared by time.
      current = current || ((wendrill_core::equals_ascii_nocase(name, "ETag") ||
                             wendrill_core::equals_ascii_nocase(name, "Last-Modified")) &&
                            value == *if_range);
    }
    if (!current) return r;
  }

  const auto asked = single_range(*range, o.size);
  if (!asked) return r;
  const auto [satisfiable, first, last] = *asked;
  if (!satisfiable) {
    r.status = 416;
    r.pattern_length.reset();
    // The 416 has an empty body, and a stall or drop at byte 0 would otherwise still act on it.
    r.stall.reset();
    r.drop_after.reset();
    r.header("Content-Range", "bytes */" + std::to_string(o.size));
    return r;
  }
  r.status = 206;
  r.pattern_start = first;
  // With "bytes=100-199" and an overrun of 10, 110 bytes are sent and announced in Content-Length,
  // while Content-Range still says 100-199.
  r.pattern_length = last - first + 1 + o.overrun;
  r.header("Content-Range",
           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(o.size));
  return r;
}

Handler pattern_handler(PatternOptions options) {
  return [o = std::move(options)](const RecordedRequest& req) { return pattern_reply(o, req); };
}

Handler redirect_handler(std::string location, int status) {
  return [location = std::move(location), status](const RecordedRequest&) {
    Reply r;
    r.status = status;
    r.header("Location", location);
    return r;
  };
}

Handler status_handler(int status, std::string body, HeaderPairs headers) {
  // Captures copies, because the handler is kept by the server and outlives this call's arguments.
  return [=](const RecordedRequest&) {
    Reply r;
    r.status = status;
    r.body = body;
    r.headers = headers;
    return r;
  };
}

Reply file_reply(const std::filesystem::path& root, const RecordedRequest& request, bool ranges) {
  // The leading slash has to go: joining an absolute path would replace `root` instead of
  // extending it.
  const std::filesystem::path file = root / request.path.substr(1);
  std::error_code ec;
  // With the error code overload a missing file gives false instead of throwing, so it and a
  // directory both end as 404 and not as the session's 500.
  if (!std::filesystem::is_regular_file(file, ec)) return Reply{.status = 404};
  Reply reply;
  reply.body = read_file(file);
  if (request.path.ends_with(".m3u8")) reply.header("Content-Type", "application/vnd.apple.mpegurl");
  const auto range = request.header("Range");
  if (!ranges || !range) return reply;
  const std::uint64_t size = reply.body.size();
  const auto asked = single_range(*range, size);
  if (!asked) return reply;
  if (!asked->satisfiable)
    return Reply{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
  reply.status = 206;
  reply.header("Content-Range", "bytes " + std::to_string(asked->first) + "-" + std::to_string(asked->last) + "/" +
                                    std::to_string(size));
  // Both ends are inclusive, hence the + 1: "bytes=0-9" is ten bytes.
  reply.body = reply.body.substr(asked->first, asked->last - asked->first + 1);
  return reply;
}

Handler folder_handler(std::filesystem::path root) {
  return [root = std::move(root)](const RecordedRequest& r) { return file_reply(root, r); };
}

std::size_t requests_ending(const HttpTestServer& server, std::string_view suffix, std::size_t from) {
  const auto requests = server.requests();
  std::size_t n = 0;
  // Works on a snapshot and adds 1 for each match. A `from` past the end gives 0, and since paths
  // leave out the query, "/seg5.ts?x=1" counts for ".ts".
  for (std::size_t i = from; i < requests.size(); ++i) n += requests[i].path.ends_with(suffix);
  return n;
}

}  // namespace wendrill_test

// The HTTP layer of the local API against real clients: refusals in their order, the
// origin and Host rules, the cross-origin layer, keep-alive, HEAD and the body limit.
// Handlers here only echo what reached them, so every answer that is not an echo comes
// from the layer itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "api/http_server.h"
#include "api/route_table.h"
#include "json/json_writer.h"
#include "platform/open_file_limit.h"
#include "records/new_download.h"
#include "support/eventually.h"
#include "support/process_run.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace wendrill {
namespace {

using wendrill_test::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wendrill_test::raw_request;
using wendrill_test::RawConnection;
using wendrill_test::RawResponse;

// Nearly all of these tests start an EchoServer on a loopback port, send it bytes written out by
// hand and compare status, headers, body or frames with literals. EchoServer fills a Router with
// echo handlers, passes it to serve_http in an HttpServerConfig and runs the io_context on two
// threads, so server and client share the process. The HTTP tests build their bytes with request()
// or spell them out where framing or Host matters. The WebSocket tests send kHandshake, read
// FixedFeed's numbered frames with expect_frame and answer through client_frame. A shared atomic
// counter of live feeds shows when the server has let go of a stream.
constexpr const char* kApiJobId = "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b";

// Builds the handler for one route. The name and the flag live in the lambda object and not in the
// coroutine frame, so the stored Handler has to outlive each call it starts.
Handler echo(std::string name, bool parse_new_download) {
  return [name, parse_new_download](ApiRequest req) -> asio::awaitable<ApiResponse> {
    // With the flag set the body has to parse as a NewDownload; otherwise the error from read_body
    // becomes the answer and nothing is echoed.
    if (parse_new_download) {
      auto body = read_body<wendrill_core::NewDownload>(
          req.body, [](std::string_view b) { return wendrill_core::new_download_from_json(b); });
      if (!body) co_return body.error();
    }
    std::string out;
    // The writer appends to `out`, so the object is closed before the string is moved into the
    // response.
    wendrill_core::json::Writer w(out);
    w.begin_object().field("handler", name);
    // A route without an id writes an empty string, which keeps the field in place. An id is
    // written by to_string, so the different spellings a client may use become comparable.
    w.field("id", req.id ? req.id->to_string() : std::string());
    // The order handler, id, delete_file matters: the refusal table compares the start of the
    // body, and its prefixes stop at one of these fields. The body is reported by length, which is
    // enough to see that it arrived whole.
    w.field("delete_file", req.delete_file).field("body_len", std::uint64_t(req.body.size()));
    w.end_object();
    co_return json_response(std::move(out));
  };
}

// Three frames at once, a fourth a moment later, then nothing more (the stream stays open).
// `live` counts the feeds whose stream has not ended.
class FixedFeed : public FrameFeed {
 public:
  // Counts itself in here and out in the destructor, so the counter follows the lifetime of the
  // object and not the frames it has given. It is atomic because server threads change it while
  // the test thread reads it.
  explicit FixedFeed(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  ~FixedFeed() override { --*live_; }

  // Calls one to three return frames 0, 1 and 2 without waiting, call four returns frame 3 after
  // 500 ms, and a fifth call waits an hour before it reports the end.
  asio::awaitable<std::optional<std::string>> next() override {
    if (sent_ < 3) co_return "{\"n\":" + std::to_string(sent_++) + "}";
    // The wait is fixed when the timer is built: 500 ms when frame 3 is due, one hour for a later
    // call.
    asio::steady_timer t(co_await asio::this_coro::executor, sent_ == 3 ? std::chrono::milliseconds(500) : 1h);
    if (sent_ == 3) {
      // The half second is the window in which tests send client frames and expect the answers
      // ahead of frame 3. The number goes up after the wait, so a cancelled wait, which throws,
      // does not use it up.
      co_await t.async_wait(asio::use_awaitable);
      co_return "{\"n\":" + std::to_string(sent_++) + "}";
    }
    co_await t.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<int>> live_;
  int sent_ = 0;
};

// Frames of 16 KiB as fast as the client takes them.
class EndlessFeed : public FrameFeed {
 public:
  // It waits for nothing and has no end, so the pace is set by how fast the frames can be written
  // to the client.
  asio::awaitable<std::optional<std::string>> next() override { co_return std::string(16 * 1024, 'x'); }
};

using Adjust = std::function<void(HttpServerConfig&)>;

// Owns the io_context, its threads and the feed counter for one test. Construction returns with
// the port known and the server running; destruction ends it without waiting for open connections.
class EchoServer {
 public:
  // The defaults are roomy enough for tests that are not about limits; the others pass small
  // values or change further settings through `adjust`.
  explicit EchoServer(std::size_t max_connections = 256, std::chrono::milliseconds idle_timeout = 30s,
                      const Adjust& adjust = {}) {
    // The route table is the real one with each handler replaced. The entry whose handler is
    // add_download is the one that gets the body parsing.
    auto router = std::make_shared<Router>(
        make_router([](const RouteEntry& e) { return echo(std::string(e.name), e.handler == &add_download); }));
    auto config = std::make_shared<HttpServerConfig>();
    config->router = router;
    // The lambda holds its own share of the counter and not `this`, so a feed can count itself out
    // however late it is destroyed.
    config->websocket_feed = [live = live_feeds_] { return std::make_unique<FixedFeed>(live); };
    config->max_connections = max_connections;
    config->idle_timeout = idle_timeout;
    // Runs after the defaults are set and before the server starts, so it can override any of
    // them, the feed included.
    if (adjust) adjust(*config);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto ep = parse_socket_address("127.0.0.1:0");
    auto acceptor = bind_listener(io_.get_executor(), *ep);
    // The port is read here because the acceptor is moved into serve_http next.
    port_ = acceptor->local_endpoint().port();
    // Spawned before the threads start: io_context::run() returns at once when there is no work,
    // and the threads would end.
    asio::co_spawn(io_, serve_http(std::move(*acceptor), config), asio::detached);
    // Two threads let handlers of different connections run at the same time, so what the server
    // shares between connections is exercised in parallel.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even with connections open. The join has to follow, since destroying
  // a joinable thread ends the program and the threads still use io_.
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // A momentary value: the server drops a feed on its own threads some time after the client has
  // left, so tests that wait for a change poll it.
  int live_feeds() const { return *live_feeds_; }

 private:
  std::shared_ptr<std::atomic<int>> live_feeds_ = std::make_shared<std::atomic<int>>(0);
  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Builds an HTTP/1.1 request with a fixed Host. `extra` holds complete header lines, each with its
// own CRLF. Tests that need another Host, another version or chunked framing write their bytes out
// instead.
std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                    std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  // POST and PUT carry a length even for an empty body, so "Content-Length: 0" is sent and the
  // request is complete.
  if (!body.empty() || method == "POST" || method == "PUT")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// One request and the answer it must get. Comparing the start of the body leaves the wording of
// parser messages after the prefix free.
struct Case {
  std::string name;
  std::string bytes;
  int status;
  std::string body_prefix;  // "" : any; "<empty>": must be empty
};

// Requests with two faults pin the order of the checks: a bad id wins over a bad query and over a
// bad body, a missing content type over broken JSON, and a foreign origin over a valid WebSocket
// handshake.
TEST(ApiHttp, RefusalTableInOrder) {
  EchoServer server;
  const std::string id = kApiJobId;
  const std::string json = "Content-Type: application/json\r\n";
  // All four id spellings must echo as the same lower-case hyphenated id. A missing delete_file
  // means false, "yes", "1" or a repeated key give 400, and an unknown key such as `other` is
  // ignored. Broken JSON is 400, while JSON that parses but does not fit the type is 422. The
  // limit route answers 415 although its echo handler parses nothing, so that check lies before
  // the handler. A route that takes no body accepts text/plain.
  std::vector<Case> cases = {
      {"unknown path", request("GET", "/api/nope"), 404, "<empty>"},
      {"trailing slash", request("GET", "/api/downloads/"), 404, "<empty>"},
      {"case", request("GET", "/API/health"), 404, "<empty>"},
      {"root", request("GET", "/"), 404, "<empty>"},
      {"health", request("GET", "/api/health"), 200, "{\"handler\":\"health\""},
      {"bad id", request("GET", "/api/downloads/abc"), 400,
       "Invalid URL: Cannot parse `id` with value `abc`: UUID parsing failed: "},
      {"upper-case id", request("GET", "/api/downloads/6F1D2C3B-4A59-4E8F-9B0A-1C2D3E4F5A6B"), 200,
       "{\"handler\":\"get_download\",\"id\":\"" + id + "\""},
      {"simple id", request("GET", "/api/downloads/6f1d2c3b4a594e8f9b0a1c2d3e4f5a6b"), 200,
       "{\"handler\":\"get_download\",\"id\":\"" + id + "\""},
      {"braced id", request("GET", "/api/downloads/%7B" + id + "%7D"), 200,
       "{\"handler\":\"get_download\",\"id\":\"" + id + "\""},
      {"urn id", request("GET", "/api/downloads/urn:uuid:" + id), 200,
       "{\"handler\":\"get_download\",\"id\":\"" + id + "\""},
      {"delete without query", request("DELETE", "/api/downloads/" + id), 200,
       "{\"handler\":\"delete_download\",\"id\":\"" + id + "\",\"delete_file\":false"},
      {"delete_file=true", request("DELETE", "/api/downloads/" + id + "?delete_file=true&other=1"), 200,
       "{\"handler\":\"delete_download\",\"id\":\"" + id + "\",\"delete_file\":true"},
      {"delete_file=yes", request("DELETE", "/api/downloads/" + id + "?delete_file=yes"), 400,
       "Failed to deserialize query string: "},
      {"delete_file=1", request("DELETE", "/api/downloads/" + id + "?delete_file=1"), 400,
       "Failed to deserialize query string: "},
      {"delete_file twice", request("DELETE", "/api/downloads/" + id + "?delete_file=true&delete_file=true"), 400,
       "Failed to deserialize query string: "},
      {"bad id before bad query", request("DELETE", "/api/downloads/abc?delete_file=yes"), 400, "Invalid URL: "},
      {"no content type", request("POST", "/api/downloads", "", "{\"url\":\"http://x/\"}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", request("POST", "/api/downloads", "Content-Type: text/plain\r\n", "{\"url\":\"http://x/\"}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"+json", request("POST", "/api/downloads", "Content-Type: application/vnd.wendrill+json\r\n", "{\"url\":\"x\"}"),
       200, "{\"handler\":\"add_download\""},
      {"json with charset",
       request("POST", "/api/downloads", "Content-Type: Application/JSON; charset=utf-8\r\n", "{\"url\":\"x\"}"), 200,
       "{\"handler\":\"add_download\""},
      {"cut-off JSON", request("POST", "/api/downloads", json, "{\"url\":\"ht"), 400,
       "Failed to parse the request body as JSON: "},
      {"empty body", request("POST", "/api/downloads", json, ""), 400, "Failed to parse the request body as JSON: "},
      {"empty object", request("POST", "/api/downloads", json, "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `url`"},
      {"duplicate key", request("POST", "/api/downloads", json, "{\"url\":\"a\",\"url\":\"b\"}"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"bad id before bad body", request("POST", "/api/downloads/abc/limit", json, "{nope"), 400, "Invalid URL: "},
      {"content type before body", request("POST", "/api/downloads/" + id + "/limit", "", "{nope"), 415, ""},
      {"ignored body", request("POST", "/api/downloads/" + id + "/pause", "Content-Type: text/plain\r\n", "not json"),
       200, "{\"handler\":\"pause_download\""},
      {"capture-stream", request("POST", "/api/capture-stream", json, "{}"), 200, "{\"handler\":\"capture\""},
      {"ws without upgrade", request("GET", "/api/ws"), 400, "Connection header did not include 'upgrade'"},
      {"ws without websocket", request("GET", "/api/ws", "Connection: Upgrade\r\nUpgrade: h2c\r\n"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"ws without key", request("GET", "/api/ws", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"), 400,
       "`Sec-WebSocket-Key` header missing"},
      {"ws version 8",
       request("GET", "/api/ws",
               "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 8\r\n"),
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"ws POST", request("POST", "/api/ws"), 405, "<empty>"},
      {"foreign origin",
       request("POST", "/api/downloads", "Origin: https://evil.example\r\n" + json, "{\"url\":\"x\"}"), 403,
       "{\"error\":"},
      {"null origin", request("GET", "/api/health", "Origin: null\r\n"), 403, "{\"error\":"},
      {"foreign origin on ws",
       request("GET", "/api/ws",
               "Origin: https://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
       403, "{\"error\":"},
      {"foreign origin preflight", request("OPTIONS", "/api/capture", "Origin: https://evil.example\r\n"), 403,
       "{\"error\":"},
      // Which of two values would count is a guess.
      {"two Host headers", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400,
       "more than one Host header"},
      {"two Origin headers",
       request("GET", "/api/health", "Origin: chrome-extension://abc\r\nOrigin: https://evil.example\r\n"), 400,
       "more than one Origin header"},
      // Only plain chunked framing is read.
      {"gzip then chunked",
       "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501, "Transfer-Encoding other than chunked is not supported"},
      {"gzip alone", "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Transfer-Encoding: gzip\r\n\r\n",
       501, "Transfer-Encoding other than chunked is not supported"},
      {"chunked and a length",
       "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "<empty>"},
      {"ws handshake over HTTP/1.0",
       "GET /api/ws HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = raw_request(server.port(), c.bytes);
    EXPECT_EQ(r.status, c.status);
    // An empty prefix matches every body, so a body that must be empty needs its own marker.
    if (c.body_prefix == "<empty>") {
      EXPECT_EQ(r.body, "");
    } else {
      // substr clamps to the body's length, so a body shorter than the prefix fails the comparison
      // without throwing.
      EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix) << r.body;
    }
    // Refusals with a body are plain text, apart from 403, which is JSON and checked below.
    if (c.status >= 400 && c.status != 403 && !r.body.empty()) {
      EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
  }

  // 405 names the path's methods, GET with HEAD.
  RawResponse patch = raw_request(server.port(), request("PATCH", "/api/downloads/" + id));
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.header("allow").value_or(""), "GET,HEAD,DELETE");
  RawResponse post_health = raw_request(server.port(), request("POST", "/api/health"));
  EXPECT_EQ(post_health.header("allow").value_or(""), "GET,HEAD");
  // The last argument tells the reader that this answers a HEAD, so it must not wait for a body.
  // HEAD is refused here although the path takes GET, unlike /api/health.
  RawResponse head_ws = raw_request(server.port(), request("HEAD", "/api/ws"), true);
  EXPECT_EQ(head_ws.status, 405);
}

TEST(ApiHttp, HostRuleRefusesNamesButNotAddresses) {
  EchoServer server;
  // The head is written out here because request() fixes the Host line.
  auto with_host = [&](std::string_view host) {
    std::string r = "GET /api/health HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    return raw_request(server.port(), r);
  };
  // Names that merely begin with an address or with localhost must fail too, as must an unclosed
  // bracket and a three-part number.
  for (auto host :
       {"evil.example:4173", "evil.example", "127.0.0.1.nip.io:4173", "localhost.evil:80", "[::1", "1.2.3:80"}) {
    SCOPED_TRACE(host);
    RawResponse r = with_host(host);
    EXPECT_EQ(r.status, 403);
    // Nine characters are the length of the compared literal, so the message itself stays free.
    EXPECT_EQ(r.body.substr(0, 9), "{\"error\":");
  }
  for (auto host :
       {"127.0.0.1:4173", "127.0.0.1", "localhost:4173", "LOCALHOST", "[::1]:4173", "[::1]", "10.0.0.7:80"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(with_host(host).status, 200);
  }
  // No Host header at all (HTTP/1.0) is served.
  EXPECT_EQ(raw_request(server.port(), "GET /api/health HTTP/1.0\r\n\r\n").status, 200);
}

// Covers plain answers, error answers and preflights, each with the headers a browser needs before
// it lets an extension read the result.
TEST(ApiHttp, CrossOriginLayer) {
  EchoServer server;
  // Expected with and without an Origin header, because a cache that stored the answer to one
  // origin must not hand it to another.
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  RawResponse none = raw_request(server.port(), request("GET", "/api/health"));
  EXPECT_EQ(none.status, 200);
  EXPECT_FALSE(none.header("access-control-allow-origin"));
  EXPECT_EQ(none.header("vary").value_or(""), vary);

  // The origin comes back word for word and not as a star, so each extension sees itself named.
  for (std::string origin : {"chrome-extension://abcdefghijklmnop", "moz-extension://1234-5678"}) {
    SCOPED_TRACE(origin);
    RawResponse r = raw_request(server.port(), request("GET", "/api/health", "Origin: " + origin + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), origin);
    EXPECT_EQ(r.header("vary").value_or(""), vary);
    // Error answers of the layer carry the headers too.
    RawResponse missing = raw_request(server.port(), request("GET", "/api/nope", "Origin: " + origin + "\r\n"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("access-control-allow-origin").value_or(""), origin);
  }

  // The preflight is answered before routing: a path that no route has gets the same 200 with an
  // empty body.
  for (std::string path : {"/api/capture", "/not/a/route"}) {
    SCOPED_TRACE(path);
    RawResponse pre =
        raw_request(server.port(), request("OPTIONS", path,
                                           "Origin: chrome-extension://abc\r\nAccess-Control-Request-Method: POST\r\n"
                                           "Access-Control-Request-Headers: content-type\r\n"));
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), "chrome-extension://abc");
    // The star is a wildcard for requests without credentials, which fits the missing
    // allow-credentials header checked below.
    EXPECT_EQ(pre.header("access-control-allow-methods").value_or(""), "*");
    EXPECT_EQ(pre.header("access-control-allow-headers").value_or(""), "*");
    EXPECT_EQ(pre.header("vary").value_or(""), vary);
    for (auto never : {"access-control-allow-credentials", "access-control-expose-headers", "access-control-max-age",
                       "access-control-allow-private-network"})
      EXPECT_FALSE(pre.header(never)) << never;
  }
}

// Everything here runs over one connection, so a byte left unread or an early close after one
// answer would spoil the next.
TEST(ApiHttp, KeepAliveHeadAndContinue) {
  EchoServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  // Several answers on one connection, a refusal with a small body among them.
  ASSERT_TRUE(c.send(request("GET", "/api/health")));
  EXPECT_EQ(c.read_response().status, 200);
  // The three body bytes have to be taken off the stream although the request is refused;
  // otherwise "abc" would be read as the start of the HEAD request that follows.
  ASSERT_TRUE(c.send(request("POST", "/api/downloads", "Content-Type: text/plain\r\n", "abc")));
  EXPECT_EQ(c.read_response().status, 415);
  ASSERT_TRUE(c.send(request("HEAD", "/api/health")));
  RawResponse head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length GET would have. The fallback "0" makes a missing header fail as well.
  EXPECT_NE(head.header("content-length").value_or("0"), "0");

  // Expect: 100-continue is answered once the head has passed.
  std::string body = "{\"url\":\"http://example.invalid/a\"}";
  ASSERT_TRUE(
      c.send("POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Expect: 100-continue\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n"));
  // The body is held back until the 100 has come. A server that waited for the body first would
  // leave both sides waiting.
  EXPECT_EQ(c.read_response().status, 100);
  ASSERT_TRUE(c.send(body));
  RawResponse created = c.read_response();
  EXPECT_EQ(created.status, 200);
  // The echoed length shows that the 34 bytes sent after the 100 reached the handler.
  EXPECT_NE(created.body.find("\"body_len\":" + std::to_string(body.size())), std::string::npos);

  // A refused head with Expect gets no 100 and its final answer at once.
  ASSERT_TRUE(
      c.send("POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
             "Content-Length: 10\r\n\r\n"));
  // The content type is missing, and the ten announced bytes are not sent. An answer can come only
  // if the server does not wait for them.
  EXPECT_EQ(c.read_response().status, 415);
}

// Checks both sides of the limit with both framings through curl, then uses raw connections to
// show when the server answers without reading the body.
TEST(ApiHttp, BodyLimitByLengthAndWhileChunked) {
  EchoServer server;
  wendrill_test::TempDir dir;
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  // A valid NewDownload of exactly 2 MiB.
  std::string prefix = "{\"url\":\"http://x/\",\"pad\":\"";
  // The closing quote and brace take the two bytes left out of the padding: 26 for the prefix,
  // 2,097,124 letters and 2 make 2,097,152.
  std::string exact = prefix + std::string(kLimit - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kLimit);
  // One byte of padding more than `exact`, so the file is 2,097,153 bytes, the smallest size to be
  // refused.
  std::string over = prefix + std::string(kLimit - prefix.size() - 1, 'a') + "\"}";
  ASSERT_TRUE(wendrill_test::write_file(dir / "exact.json", exact));
  ASSERT_TRUE(wendrill_test::write_file(dir / "over.json", over));

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/downloads";
  // --data-binary sends the file unchanged, and -w puts a newline and the status code after the
  // body, so one output carries both.
  auto curl = [&](const std::string& file, bool chunked) {
    std::vector<std::string> argv = {
        "curl",          "-sS",     "-o", "/dev/stdout", "-w", "\n%{http_code}", "-H", "Content-Type: application/json",
        "--data-binary", "@" + file};
    if (chunked) {
      // With this header curl sends chunks and no Content-Length, so the server can find out the
      // size only by counting as it reads.
      argv.push_back("-H");
      argv.push_back("Transfer-Encoding: chunked");
    }
    argv.push_back(url);
    return wendrill_test::run_process(argv, 30s);
  };
  struct LimitCase {
    const char* file;
    bool chunked;
    std::string status;
  };
  // The same two files go out in both framings, so the limit must fall on the same byte whether it
  // is announced or counted.
  for (const LimitCase& c : {LimitCase{"over.json", false, "413"}, LimitCase{"over.json", true, "413"},
                             LimitCase{"exact.json", false, "200"}, LimitCase{"exact.json", true, "200"}}) {
    SCOPED_TRACE(std::string(c.file) + (c.chunked ? " chunked" : " by length"));
    auto r = curl((dir / c.file).string(), c.chunked);
    ASSERT_FALSE(r.timed_out);
    // The last newline is the one written by -w. What precedes it is the body, even if that has
    // newlines of its own.
    auto nl = r.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(nl + 1), c.status) << r.err;
    if (c.status == "413") {
      EXPECT_EQ(r.out.substr(0, nl), "Failed to buffer the request body: length limit exceeded");
    }
  }
  // A 3 MiB Content-Length is refused from the head alone, before any body byte.
  RawConnection c(server.port());
  ASSERT_TRUE(
      c.send("POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 3145728\r\n\r\n"));
  RawResponse r = c.read_response();
  EXPECT_EQ(r.status, 413);
  // The 3 MiB are still owed by the client. On a connection kept open, whatever came next would
  // have to count as body, so it is closed.
  EXPECT_TRUE(c.closed_by_peer(5s));

  // A route that takes no body answers without reading a large one, then closes.
  RawConnection ignored(server.port());
  ASSERT_TRUE(ignored.send("POST /api/downloads/" + std::string(kApiJobId) +
                           "/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3145728\r\n\r\n"));
  // The handler gets to answer although the announced length is over the limit, because this route
  // does not use a body.
  EXPECT_EQ(ignored.read_response().status, 200);
  EXPECT_TRUE(ignored.closed_by_peer(5s));
}

std::string health_request() { return request("GET", "/api/health"); }

// A send that fails ends the check before any read. A successful round also makes the connection
// the most recently active one, which the limit test relies on.
bool answers_health(RawConnection& c) { return c.send(health_request()) && c.read_response().status == 200; }

// Connections made one after another are accepted in that order, so their idle times
// follow it without any waiting.
TEST(ApiHttp, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  // Ten minutes of idle time rule out the timeout as the cause of a close, so what closes here was
  // closed to make room.
  EchoServer server(8, 10min);
  std::vector<std::unique_ptr<RawConnection>> c;
  for (int i = 0; i < 8; ++i) {
    c.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(c.back()->connected());
  }
  // A ninth closes the first, which never sent a request.
  c.push_back(std::make_unique<RawConnection>(server.port()));
  // c[8] takes the place of c[0] and, having been answered, is now the newest active. The order
  // from longest idle is c[1] to c[8].
  EXPECT_TRUE(answers_health(*c[8]));
  EXPECT_TRUE(c[0]->closed_by_peer(10s));
  // A request makes a connection the most recently active: the next to go is c[2].
  EXPECT_TRUE(answers_health(*c[1]));
  c.push_back(std::make_unique<RawConnection>(server.port()));
  // After the request on c[1] the order began with c[2], c[3] and ended with c[8], c[1], so the
  // tenth connection pushes out c[2].
  EXPECT_TRUE(answers_health(*c[9]));
  EXPECT_TRUE(c[2]->closed_by_peer(10s));
  // c[1] would have been next without its request, and c[3] follows c[2]. Both still answer, so
  // exactly one place was freed.
  EXPECT_TRUE(answers_health(*c[1]));
  EXPECT_TRUE(answers_health(*c[3]));
}

TEST(ApiHttp, IdleConnectionsCloseAfterTheIdleTimeout) {
  // The limit of 256 is far from reached, so the 300 ms timeout is what closes these connections.
  EchoServer server(256, 300ms);
  RawConnection silent(server.port());
  ASSERT_TRUE(silent.connected());
  RawConnection kept_alive(server.port());
  EXPECT_TRUE(answers_health(kept_alive));
  EXPECT_TRUE(silent.closed_by_peer(10s));
  // An answered request does not exempt a connection: the idle time runs again while it waits for
  // the next one.
  EXPECT_TRUE(kept_alive.closed_by_peer(10s));
  // A head that trickles in counts as idle too: it must be complete within the timeout.
  RawConnection slow(server.port());
  // One complete line without the blank line that ends a head. Having sent something must not keep
  // the connection open.
  ASSERT_TRUE(slow.send("GET /api/health HTTP/1.1\r\n"));
  EXPECT_TRUE(slow.closed_by_peer(10s));
}

// More idle connections than a desktop's usual 1024 descriptors, opened while health is
// asked: every health request is answered, and the server keeps at most 256 open.
TEST(ApiHttp, HealthAnswersThroughAFloodOfIdleConnections) {
  // Client and server ends are in this process. The flood holds 1100 descriptors and the server up
  // to 256 more, hence the need for more than 1356.
  auto limit = raise_open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (*limit < 2048) GTEST_SKIP() << "open-file hard limit " << *limit << " is too low for the flood";
  EchoServer server;
  constexpr int kFlood = 1100;
  std::vector<std::unique_ptr<RawConnection>> flood;
  // The opener thread alone touches the vector until it is joined, so no lock is needed.
  flood.reserve(kFlood);
  std::atomic<bool> flooding{true};
  std::thread opener([&] {
    for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<RawConnection>(server.port()));
    flooding = false;
  });
  int asked = 0, answered = 0;
  // The second condition guarantees one probe even if the flood is over before the loop starts;
  // without it zero answers out of zero would pass.
  while (flooding || asked == 0) {
    RawConnection probe(server.port());
    ++asked;
    if (answers_health(probe)) ++answered;
  }
  // The join makes the vector readable from this thread.
  opener.join();
  EXPECT_EQ(answered, asked);
  for (const auto& c : flood) ASSERT_TRUE(c->connected());
  // All but the newest 256 are closed (the health probes made room too).
  int closed = 0;
  // 1100 less 256 leaves the 844 oldest, each of which must have been closed to make room.
  for (int i = 0; i < kFlood - 256; ++i) closed += flood[i]->closed_by_peer(10s) ? 1 : 0;
  EXPECT_EQ(closed, kFlood - 256);
  // The newest of the flood must have survived, and the server must still take a new connection.
  EXPECT_TRUE(answers_health(*flood.back()));
  RawConnection after(server.port());
  EXPECT_TRUE(answers_health(after));
}

TEST(ApiHttp, BodyTimeLimitGrowsWithTheAnnouncedLength) {
  const BodyTimeLimits limits;  // 10 s, 1 s for every 64 KiB begun, at most 120 s
  struct Case {
    std::uint64_t announced;
    std::chrono::milliseconds limit;
  };
  // Each 64 KiB begun adds a second: 65,536 bytes give 11 s, one byte more gives 12 s, and 2 MiB
  // is 32 units, so 42 s. 110 units reach 120 s exactly and 111 are capped there. The largest
  // length checks that rounding up does not wrap around to a short limit.
  const std::vector<Case> cases = {
      {0, 10s},
      {1, 11s},
      {64 * 1024, 11s},
      {64 * 1024 + 1, 12s},
      {2 * 1024 * 1024, 42s},
      {110ull * 64 * 1024, 120s},
      {111ull * 64 * 1024, 120s},
      {std::numeric_limits<std::uint64_t>::max(), 120s},
  };
  for (const auto& c : cases) EXPECT_EQ(body_time_limit(limits, c.announced).count(), c.limit.count()) << c.announced;
}

// One server ends bodies only on a gap, the other only on their whole time.
TEST(ApiHttp, ABodyMustKeepArriving) {
  // Turns a set of limits into an Adjust. The fields are the base time, the time for every 64 KiB
  // begun, the cap and the longest gap between bytes.
  const auto with = [](BodyTimeLimits t) { return [t](HttpServerConfig& c) { c.body_time = t; }; };
  // A stopped body trips the 300 ms gap long before its whole time of at least 60 s.
  EchoServer gaps(256, 30s, with({60s, 1s, 120s, 300ms}));
  // For 100 announced bytes the whole time is 1 s plus 1 s. Bytes arriving every 100 ms stay well
  // inside the 10 s gap, so only the whole time can end that body.
  EchoServer whole(256, 30s, with({1s, 1s, 120s, 10s}));
  const std::string json_head =
      "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
      "100\r\n\r\n";
  // Left without the closing blank line, because each case adds its own Content-Length.
  const std::string pause_head =
      std::string("POST /api/downloads/") + kApiJobId + "/pause HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // `stays_open` says whether the connection must serve another request afterwards or be closed
  // with "Connection: close".
  struct Case {
    std::string name;
    EchoServer* server;
    std::string sent;      // at once
    std::string trickled;  // then a byte every `pace`
    std::chrono::milliseconds pace;
    int status;
    bool stays_open;
  };
  // 408 appears where the body was still needed or awaited. The 404 and 403 are settled from the
  // head and must not be replaced by a timeout. The chunk announces 16 bytes (hexadecimal 10) and
  // gets 6. The trickles take about 10 s against a limit of 2 s, and about half a second, which
  // fits.
  const std::vector<Case> cases = {
      {"a JSON body stops", &gaps, json_head + "{\"url\":", "", 0ms, 408, false},
      {"a chunked body stops inside a chunk", &gaps,
       "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"url\"",
       "", 0ms, 408, false},
      {"a body the route ignores stops", &gaps, pause_head + "Content-Length: 50\r\n\r\nabc", "", 0ms, 408, false},
      {"a body that never begins", &gaps, pause_head + "Content-Length: 50\r\n\r\n", "", 0ms, 408, false},
      {"a refused request keeps its answer", &gaps,
       "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\nabc", "", 0ms, 404, false},
      {"a refused origin keeps its answer", &gaps,
       "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.com\r\n"
       "Content-Length: 50\r\n\r\nabc",
       "", 0ms, 403, false},
      {"a body that trickles past its whole time", &whole, json_head, std::string(100, ' '), 100ms, 408, false},
      {"a body that trickles within its time", &whole, pause_head + "Content-Length: 10\r\n\r\n", "0123456789", 50ms,
       200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(c.server->port());
    ASSERT_TRUE(conn.send(c.sent));
    std::atomic<bool> stop{false};
    // Sending needs its own thread because the server may answer in the middle of the trickle, and
    // this thread has to be reading then. With nothing to trickle it ends at once.
    std::thread trickler([&] {
      for (char b : c.trickled) {
        // A failed send means the server has closed the connection, which is expected in the case
        // that runs out of time.
        if (stop || !conn.send(std::string(1, b))) return;
        std::this_thread::sleep_for(c.pace);
      }
    });
    RawResponse r = conn.read_response();
    // Set before the join, so the trickler stops after at most one more pause instead of sending
    // its remaining bytes.
    stop = true;
    trickler.join();
    EXPECT_EQ(r.status, c.status);
    if (c.stays_open) {
      // A second answer shows that exactly the ten body bytes were consumed, since a miscount
      // would garble this request.
      EXPECT_TRUE(answers_health(conn));
    } else {
      EXPECT_EQ(r.header("connection").value_or(""), "close");
      EXPECT_TRUE(conn.closed_by_peer(10s));
    }
  }
}

// 300 connections whose bodies never finish, as a hostile local process would hold them,
// while the table is kept full: every health request is still answered, because the
// connection that has waited longest for its request makes room.
TEST(ApiHttp, HealthAnswersBesideThreeHundredSlowBodies) {
  auto limit = raise_open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (*limit < 1024) GTEST_SKIP() << "open-file hard limit " << *limit << " is too low";
  // Announces 100,000 bytes and sends one, so the request stays unfinished for the whole test.
  const std::string slow_head =
      "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{";
  // The second round shows that bytes trickling into a body do not protect a connection from
  // having to make room.
  for (const bool trickling : {false, true}) {
    SCOPED_TRACE(trickling ? "a byte every 250 ms" : "one byte, then nothing");
    EchoServer server;
    std::mutex mutex;
    std::vector<std::unique_ptr<RawConnection>> slow;
    // The send happens before the lock is taken, so the trickler is kept out just for the push.
    const auto open_slow = [&] {
      auto c = std::make_unique<RawConnection>(server.port(), 2s);
      EXPECT_TRUE(c->send(slow_head));
      std::lock_guard lock(mutex);
      slow.push_back(std::move(c));
    };
    // 300 exceed the default limit of 256, so the table is full and the oldest have already been
    // pushed out before the first probe.
    for (int i = 0; i < 300; ++i) open_slow();
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      // In the silent round the condition is false from the start and the thread ends at once.
      while (trickling && !stop) {
        {
          std::lock_guard lock(mutex);
          // Sends to connections the server has already closed fail, and that is expected, so the
          // result is dropped. The lock ends with this block, before the sleep, so open_slow is
          // not held up.
          for (auto& c : slow) (void)c->send("x");
        }
        std::this_thread::sleep_for(250ms);
      }
    });
    constexpr int kProbes = 8;
    int answered = 0;
    // The probe of the round before has closed and may have left a place free. Three new slow
    // connections fill it again, so each probe has to push one out.
    for (int probe = 0; probe < kProbes; ++probe) {
      for (int i = 0; i < 3; ++i) open_slow();  // the table stays full
      RawConnection health(server.port(), 5s);
      if (answers_health(health)) ++answered;
    }
    stop = true;
    trickler.join();
    EXPECT_EQ(answered, kProbes);
    // The first connection has waited longest, so it must be gone. After the join the vector can
    // be read without the lock.
    EXPECT_TRUE(slow.front()->closed_by_peer(5s));  // the server kept at most 256
  }
}

// A complete handshake, blank line included, from an origin the server accepts. The key is fixed,
// so the accept value in the answer can be compared with a constant.
const std::string kHandshake =
    "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Origin: chrome-extension://abc\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Reads FixedFeed's next frame.
void expect_frame(RawConnection& c, int n) {
  // The payload for n = 0 is seven bytes and the frame nine. Reading exactly that many leaves the
  // following frame for the next call, and a payload under 126 bytes fits the one-byte length.
  std::string payload = "{\"n\":" + std::to_string(n) + "}";
  std::string frame = c.read_bytes(2 + payload.size());
  // Checked before the bytes are indexed, since a closed stream gives a shorter string. The failed
  // assertion leaves this helper and not the calling test.
  ASSERT_EQ(frame.size(), 2 + payload.size());
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);  // FIN, text
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), payload.size());
  EXPECT_EQ(frame.substr(2), payload);
}

// At the limit an open WebSocket whose client takes its frames stays, and the newcomer
// is refused; once its client stops taking them, it makes room and is told why.
TEST(ApiHttp, AtTheLimitAWebSocketStaysWhileItsClientTakesFrames) {
  {
    // With room for one connection, the WebSocket holds the sole place and each newcomer forces a
    // decision.
    EchoServer server(1, 30s);
    RawConnection ws(server.port());
    ASSERT_TRUE(ws.send(kHandshake));
    ASSERT_EQ(ws.read_response().status, 101);
    for (int i = 0; i < 3; ++i) expect_frame(ws, i);
    RawConnection newcomer(server.port());
    EXPECT_TRUE(newcomer.closed_by_peer(5s));
    // Frame 3 is due 500 ms after the first three, so its arrival shows that the refusal did not
    // disturb the stream.
    expect_frame(ws, 3);
    EXPECT_EQ(server.live_feeds(), 1);
  }
  {
    // A write that makes no progress for 200 ms marks the client as stalled. The endless feed
    // fills the socket buffers soon, since the client reads nothing after the handshake.
    EchoServer server(1, 30s, [](HttpServerConfig& c) {
      c.stalled_write = 200ms;
      c.websocket_feed = [] { return std::make_unique<EndlessFeed>(); };
    });
    RawConnection ws(server.port());
    ASSERT_TRUE(ws.send(kHandshake));
    ASSERT_EQ(ws.read_response().status, 101);
    // The client reads nothing until a newcomer has been let in.
    EXPECT_TRUE(eventually(
        [&] {
          // Each attempt is a new connection, because earlier ones are refused until the write has
          // been stuck long enough.
          RawConnection newcomer(server.port(), 2s);
          return answers_health(newcomer);
        },
        20s));
    // A gibibyte is more than the buffers can hold, so the read ends at the close and returns
    // everything sent before it.
    const std::string rest = ws.read_bytes(std::size_t{1} << 30);  // until the server closes
    ASSERT_GE(rest.size(), 4u);
    // 0x88 is a final close frame, 2 its length, and 0x03f5 is 1013, "try again later". It must be
    // the last thing on the stream.
    EXPECT_EQ(rest.substr(rest.size() - 4), std::string("\x88\x02\x03\xf5", 4));  // close, 1013
  }
}

// A client frame, masked as clients must; the length in the shortest of its three forms.
std::string client_frame(unsigned char first, std::string_view payload) {
  // The caller gives the whole first byte, so it also chooses the FIN bit: 0x81 is a complete text
  // message, 0x02 the first part of a binary one.
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  // The high bit of the length byte says the frame is masked. Lengths to 125 go into that byte;
  // 126 and 127 announce two or eight more bytes, highest first. So 300 becomes 126, 0x01, 0x2C,
  // and 70,000 needs the eight-byte form.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  // The key travels in the frame, so a fixed one does. "abc" goes out as 0x70, 0x40, 0x50, and the
  // receiver undoes it with the same XOR.
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

TEST(ApiHttp, WebSocketSwitchesAndStreamsTextFrames) {
  EchoServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(kHandshake));
  RawResponse r = c.read_response();
  EXPECT_EQ(r.status, 101);
  // The value follows from the key in kHandshake by the WebSocket standard, so it changes if that
  // key does.
  EXPECT_EQ(r.header("sec-websocket-accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "chrome-extension://abc");
  // The client offered no subprotocol, and a browser fails the connection if the server names one.
  EXPECT_FALSE(r.header("sec-websocket-protocol"));
  for (int i = 0; i < 3; ++i) expect_frame(c, i);
  // Data frames are dropped and a ping gets its pong; the stream goes on.
  ASSERT_TRUE(c.send(client_frame(0x81, "hello") + client_frame(0x02, "part") + client_frame(0x80, "end") +
                     client_frame(0x89, "p1")));
  // The pong carries the ping's payload and is the first thing to come back, so neither the text
  // nor the two-part binary message drew an answer.
  EXPECT_EQ(c.read_bytes(4), std::string("\x8a\x02p1", 4));
  expect_frame(c, 3);
  EXPECT_EQ(server.live_feeds(), 1);
}

// The feed has nothing more for an hour; the stream must still end once the client leaves,
// its close answered by one.
TEST(ApiHttp, WebSocketEndsAsSoonAsTheClientLeaves) {
  EchoServer server;
  // The two payload bytes are status 1000, normal closure. The frame is eight bytes: two of
  // header, four of key and two of payload.
  const std::string close = client_frame(0x88, "\x03\xe8");
  struct Leave {
    std::string name;
    std::vector<std::string> sends;  // none: the TCP connection is dropped
  };
  // The long frames use the two-byte and eight-byte lengths, and both must be skipped exactly for
  // the close behind them to be found. The pieces cut the frame after the first byte and again in
  // the middle of the key.
  const std::vector<Leave> cases = {
      {"close frame", {close}},
      {"close after long data frames",
       {client_frame(0x82, std::string(300, '\x88')) + client_frame(0x82, std::string(70000, '\x88')) + close}},
      {"close frame in pieces", {close.substr(0, 1), close.substr(1, 3), close.substr(4)}},
      {"connection dropped", {}},
  };
  for (const auto& leave : cases) {
    SCOPED_TRACE(leave.name);
    auto c = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(c->send(kHandshake));
    ASSERT_EQ(c->read_response().status, 101);
    // With the fourth frame read, the feed is in its one-hour wait. What ends the stream
    // afterwards is the client's leaving and not the feed.
    for (int i = 0; i < 4; ++i) expect_frame(*c, i);
    ASSERT_EQ(server.live_feeds(), 1);
    // Destroying the connection drops it without a close frame; the loop below then has nothing to
    // send.
    if (leave.sends.empty()) c.reset();
    for (const auto& piece : leave.sends) {
      ASSERT_TRUE(c->send(piece));
      // The pause makes it likely that each piece reaches the server in a read of its own.
      std::this_thread::sleep_for(20ms);
    }
    // Five bytes are asked for and four expected: the short result shows that the server ended its
    // side after the close frame.
    if (c) {
      // The close answered, then the server's end of the connection; the client ends its own.
      EXPECT_EQ(c->read_bytes(5), std::string("\x88\x02\x03\xe8", 4));
      c.reset();
    }
    // The feed's destructor runs on a server thread, so the count is polled. Five seconds is far
    // below the feed's hour.
    EXPECT_TRUE(eventually([&] { return server.live_feeds() == 0; }, 5s));
  }
}

// The server pings every stream: one whose client answers with pongs goes on, one whose
// client never answers is closed and its feed dropped.
TEST(ApiHttp, AWebSocketThatLeavesPingsUnansweredIsClosed) {
  // A ping goes out every 200 ms and its pong is due within 300 ms, so the silent client is found
  // out quickly.
  EchoServer server(256, 30s, [](HttpServerConfig& c) {
    c.ws_ping_interval = 200ms;
    c.ws_pong_within = 300ms;
  });
  RawConnection answering(server.port());
  ASSERT_TRUE(answering.send(kHandshake));
  ASSERT_EQ(answering.read_response().status, 101);
  RawConnection silent(server.port());
  ASSERT_TRUE(silent.send(kHandshake));
  ASSERT_EQ(silent.read_response().status, 101);

  // The server's frames are short and unmasked: opcode, length, payload.
  int pings = 0, texts = 0;
  // Four pings at 200 ms apart outlast the 300 ms allowed for a pong, so reaching them shows that
  // the pongs counted. The feed has four frames to give, which bounds the texts.
  while (pings < 4 || texts < 4) {
    // Pings and feed frames arrive in no fixed order, so the two header bytes are read first to
    // learn kind and length.
    const std::string head = answering.read_bytes(2);
    ASSERT_EQ(head.size(), 2u) << "the stream ended after " << pings << " pings";
    const auto opcode = static_cast<unsigned char>(head[0]);
    const std::string payload = answering.read_bytes(static_cast<unsigned char>(head[1]));
    if (opcode == 0x89) {
      ++pings;
      // A pong has to return the payload of the ping it answers.
      ASSERT_TRUE(answering.send(client_frame(0x8A, payload)));
    } else {
      EXPECT_EQ(opcode, 0x81);
      ++texts;
    }
  }
  EXPECT_TRUE(silent.closed_by_peer(10s));
  // Two streams were opened and one feed is left, so the silent stream's feed was destroyed and
  // not merely disconnected.
  EXPECT_TRUE(eventually([&] { return server.live_feeds() == 1; }, 5s)) << server.live_feeds() << " feeds";
  EXPECT_FALSE(answering.closed_by_peer(300ms));
}

// What the server answers to what a client sends on the stream: pongs to pings, whatever
// pieces the frames come in; a close frame to a close (normal closure for one without a
// status); a close saying "protocol error" (1002) to a frame no client may send, and the
// connection ends.
TEST(ApiHttp, WebSocketAnswersPingsClosesAndFaultyFrames) {
  EchoServer server;
  struct Case {
    std::string name;
    std::string sends;
    std::string answer;  // what comes back before the next feed frame, or before the end
    bool ends;
  };
  // 0x03ea is 1002.
  const std::string protocol_error("\x88\x02\x03\xea", 4);
  // The explicit lengths keep zero bytes in the strings, as in the empty pong 0x8a 0x00. "abc"
  // stands in a literal of its own because its letters are hex digits and would be taken into the
  // escape before it. The unmasked frames lack the high bit in their length byte, and 0x83 uses
  // opcode 3, which is reserved.
  const std::vector<Case> cases = {
      {"ping", client_frame(0x89, "abc"),
       std::string("\x8a\x03"
                   "abc",
                   5),
       false},
      {"two pings and data between",
       client_frame(0x89, "") + client_frame(0x81, std::string(300, 'x')) + client_frame(0x89, "z"),
       std::string("\x8a\x00\x8a\x01z", 5), false},
      {"close with a status", client_frame(0x88, "\x03\xe8"), std::string("\x88\x02\x03\xe8", 4), true},
      {"close without one", client_frame(0x88, ""), std::string("\x88\x02\x03\xe8", 4), true},
      {"unmasked text", std::string("\x81\x02hi", 4), protocol_error, true},
      {"unmasked ping", std::string("\x89\x00", 2), protocol_error, true},
      {"reserved opcode", client_frame(0x83, "r"), protocol_error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(ws->send(kHandshake));
    ASSERT_EQ(ws->read_response().status, 101);
    // Taking the first three frames leaves the stream quiet for about 500 ms, so the answer can be
    // read before frame 3.
    for (int i = 0; i < 3; ++i) expect_frame(*ws, i);
    // One byte per send, so headers, keys and payloads may be cut at any point and the server has
    // to keep its place between reads.
    for (char b : c.sends) ASSERT_TRUE(ws->send(std::string(1, b)));
    EXPECT_EQ(ws->read_bytes(c.answer.size()), c.answer);
    if (c.ends) {
      EXPECT_EQ(ws->read_bytes(1), "");  // the server ended the connection first
      ws.reset();
      EXPECT_TRUE(eventually([&] { return server.live_feeds() == 0; }, 5s));
    } else {
      // Frame 3 directly after the pongs shows that nothing else was sent and that the stream goes
      // on.
      expect_frame(*ws, 3);
    }
  }
}

}  // namespace
}  // namespace wendrill

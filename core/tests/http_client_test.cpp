/*
 * Runs the HTTP client against local servers and checks what travels in both directions, how
 * transfers end, and what happens to threads and connections. A typical test registers a handler
 * on the server, runs a coroutine on the runtime until it is done, and then compares the answer
 * with the requests the server recorded. fetch() is the usual coroutine: it sends a request, reads
 * the body piece by piece and gathers everything in one record. Tests about pausing, aborting or
 * waking bring their own readers, because they must control when read() is called. Further tests
 * use nginx or call the header and status helpers directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/client_core.h"
#include "http/header_check.h"
#include "http/reason_phrase.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/byte_pattern.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/run_async.h"
#include "support/silent_server.h"

namespace wendrill_core {
namespace {

using namespace std::chrono_literals;
using wendrill_test::HttpTestServer;
using wendrill_test::RecordedRequest;
using wendrill_test::Reply;
using wendrill_test::run_async;

// Throws instead of using a test assertion because it must return a client and also runs as the
// initializer of a fixture member.
HttpClient make_client(ClientOptions o = engine_client_options()) {
  auto c = HttpClient::build(std::move(o));
  if (!c) throw std::runtime_error(error_message(c.error()));
  return std::move(c).value();
}

// Result of one request. ok means that the head of an answer arrived, whatever its status; a body
// that broke off later sets body_error and leaves ok true. error holds the text for either kind of
// failure.
struct Fetched {
  bool ok = false;
  std::string error;
  int status = 0;
  std::string reason, url;
  HeaderMap headers;
  std::string body;
  bool body_error = false;
};

// Sends and reads the whole body.
asio::awaitable<Fetched> fetch(HttpClient client, HttpRequest req) {
  // The client and the request are taken by value, so the coroutine owns them for as long as it is
  // suspended.
  Fetched f;
  auto sent = co_await client.send(std::move(req));
  if (!sent) {
    f.error = error_message(sent.error());
    co_return f;
  }
  auto& resp = sent.value();
  f.ok = true;
  f.status = resp.status();
  f.reason = resp.reason();
  // After redirects this is the address that finally answered, not the one in the request.
  f.url = resp.url();
  f.headers = resp.headers();
  for (;;) {
    // The limit applies to each read and not to the whole body, so a long transfer passes as long
    // as data keeps coming.
    auto r = co_await resp.read(10s);
    if (r.is_data()) {
      f.body += r.data;
      continue;
    }
    // Bytes received before the error stay in f.body, which lets a test check how far a broken
    // transfer got.
    if (r.is_error()) {
      f.body_error = true;
      f.error = error_message(r.error);
    }
    break;
  }
  co_return f;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Members are destroyed in reverse order: the client goes first, then the server, and the runtime
// that carries their coroutines last.
class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 2, .blocking_threads = 2}};
  HttpTestServer server;
  HttpClient client = make_client();
};

TEST_F(HttpClientTest, HeadersArriveInOrderBothWays) {
  server.on("/h", [](const RecordedRequest&) {
    // The same field is given twice with different case, to see that neither the spelling nor the
    // position is changed on the way.
    Reply r;
    r.body = "x";
    r.header("X-B", "1").header("X-A", "2").header("x-b", "3");
    return r;
  });
  auto req = get(server.url("/h"));
  req.headers = {{"X-One", "a"}, {"X-Two", "b"}, {"x-three", "c"}, {"X-Empty", ""}};
  auto f = run_async(rt, fetch(client, req));
  ASSERT_TRUE(f.ok) << f.error;
  std::vector<std::pair<std::string, std::string>> xs;
  // Only names starting with X- are compared, since the server may add fields of its own between
  // them.
  for (const auto& [n, v] : f.headers)
    if (n.size() > 2 && (n[0] == 'X' || n[0] == 'x') && n[1] == '-') xs.emplace_back(n, v);
  EXPECT_EQ(xs, (std::vector<std::pair<std::string, std::string>>{{"X-B", "1"}, {"X-A", "2"}, {"x-b", "3"}}));
  // The lookup ignores case and returns the first match, so "1" is found and not the "3" of the
  // later x-b. get_all returns both.
  EXPECT_EQ(f.headers.get("X-b").value_or(""), "1");
  EXPECT_EQ(f.headers.get_all("x-B").size(), 2u);
  EXPECT_EQ(f.reason, "OK");

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  // The same filter for the request, where the client adds fields such as User-Agent. X-Empty has
  // to arrive with an empty value and must not be dropped.
  for (const auto& [n, v] : recorded[0].headers)
    if (n.size() > 2 && (n[0] == 'X' || n[0] == 'x') && n[1] == '-') sent.emplace_back(n, v);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"X-One", "a"}, {"X-Two", "b"}, {"x-three", "c"}, {"X-Empty", ""}}));
  EXPECT_EQ(recorded[0].header("User-Agent").value_or(""), "Wendrill/1.0 (chunked download manager)");
  // The client does not ask for compression by itself; a caller who wants it sets the field.
  EXPECT_FALSE(recorded[0].header("Accept-Encoding").has_value());

  // A job's own User-Agent replaces the client's.
  req.headers = {{"User-Agent", "Browser/9"}};
  ASSERT_TRUE(run_async(rt, fetch(client, req)).ok);
  EXPECT_EQ(server.requests().back().header("User-Agent").value_or(""), "Browser/9");
}

// Covers a reason phrase that differs from the usual one for its status, and header lines in
// unusual shapes. The phrase is reported as sent.
TEST_F(HttpClientTest, StatusReasonAndFoldedFieldsAsSent) {
  server.on("/teapot", [](const RecordedRequest&) {
    Reply r;
    r.status = 503;
    r.reason = "Come Back Later";
    r.body = "busy";
    return r;
  });
  server.on("/fold", [](const RecordedRequest&) {
    Reply r;
    // The whole answer is written by hand to control the line ends. The second line of X-Fold
    // starts with blanks and therefore continues the first; the line break and blanks become one
    // blank.
    r.raw = "HTTP/1.1 200 OK\r\nX-Fold: first\r\n  second\r\nX-Bare: a\rb\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  auto busy = run_async(rt, fetch(client, get(server.url("/teapot"))));
  ASSERT_TRUE(busy.ok) << busy.error;  // a status is an answer, not a transport error
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.reason, "Come Back Later");
  EXPECT_EQ(busy.body, "busy");
  auto folded = run_async(rt, fetch(client, get(server.url("/fold"))));
  ASSERT_TRUE(folded.ok) << folded.error;
  EXPECT_EQ(folded.headers.get("x-fold").value_or(""), "first second");
  EXPECT_EQ(folded.headers.get("x-bare").value_or(""), "a b") << "a bare CR inside a line counts as a blank";
  EXPECT_EQ(folded.body, "ok");
}

// The connection is cut after 70000 of 200000 bytes. The head has arrived by then, so sending
// succeeds, and the failure shows up while the body is read, after the bytes that did come.
TEST_F(HttpClientTest, DroppedConnectionIsAReadError) {
  server.on("/drop", wendrill_test::pattern_handler({.size = 200000, .drop_after = 70000}));
  auto f = run_async(rt, fetch(client, get(server.url("/drop"))));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_TRUE(f.body_error);
  EXPECT_TRUE(f.error.starts_with("http error: ")) << f.error;
  EXPECT_EQ(f.body, wendrill_test::pattern_bytes(0, 70000));
}

TEST_F(HttpClientTest, TenRedirectsPassAndTheEleventhFails) {
  for (int i = 1; i <= 11; ++i) {
    // /r1 leads to /final and /rN to /rN-1, so starting at /rN takes exactly N redirects.
    std::string next = i == 1 ? "/final" : "/r" + std::to_string(i - 1);
    // next is captured by value because the handler is called after this round of the loop has
    // ended.
    server.on("/r" + std::to_string(i), [next](const RecordedRequest&) {
      Reply r;
      r.status = 302;
      r.header("Location", next).header("X-Hop", "yes");
      return r;
    });
  }
  server.on("/final", [](const RecordedRequest&) {
    Reply r;
    r.body = "arrived";
    r.header("X-Final", "1");
    return r;
  });
  auto ten = run_async(rt, fetch(client, get(server.url("/r10"))));
  ASSERT_TRUE(ten.ok) << ten.error;
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.body, "arrived");
  EXPECT_EQ(ten.url, server.url("/final"));
  EXPECT_FALSE(ten.headers.contains("X-Hop"));  // reset at every status line
  EXPECT_TRUE(ten.headers.contains("X-Final"));

  // /r11 needs one redirect more than the limit. The request fails as a whole, and the last 302 is
  // not handed out as an answer.
  auto eleven = run_async(rt, fetch(client, get(server.url("/r11"))));
  EXPECT_FALSE(eleven.ok);
  EXPECT_TRUE(eleven.error.starts_with("http error: ")) << eleven.error;
  EXPECT_NE(eleven.error.find("redirect"), std::string::npos) << eleven.error;
}

TEST_F(HttpClientTest, InterimAnswersDoNotLeakIntoTheFinalHead) {
  server.on("/early", [](const RecordedRequest&) {
    Reply r;
    // The server sends a 103 head with a Link field before the real one. The client must wait for
    // the final status and start its header list afresh, otherwise Link would appear in the
    // answer.
    r.informational.push_back({103, {{"Link", "</style.css>; rel=preload"}}});
    r.body = "body";
    r.header("X-Real", "1");
    return r;
  });
  auto f = run_async(rt, fetch(client, get(server.url("/early"))));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.status, 200);
  EXPECT_FALSE(f.headers.contains("Link"));
  EXPECT_TRUE(f.headers.contains("X-Real"));
  EXPECT_EQ(f.body, "body");
}

// The scheme is checked for the address in the request and again for the target of a redirect,
// since a server could otherwise lead the client to a local file.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetchedAlsoAfterARedirect) {
  server.on("/to-file", wendrill_test::redirect_handler("file:///etc/passwd"));
  auto direct = run_async(rt, fetch(client, get("file:///etc/passwd")));
  EXPECT_FALSE(direct.ok);
  EXPECT_TRUE(direct.error.starts_with("http error: ")) << direct.error;
  auto redirected = run_async(rt, fetch(client, get(server.url("/to-file"))));
  EXPECT_FALSE(redirected.ok);
  EXPECT_TRUE(redirected.error.starts_with("http error: ")) << redirected.error;
  // The one request is the call to /to-file. The direct file address caused no traffic.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, ForbiddenHeaderFieldsAreRefusedBeforeAnythingIsSent) {
  server.on_any(wendrill_test::status_handler(200, "x"));
  struct Case {
    std::string name, value;
  };
  // The NUL case gives its length of 8 because a plain C string would end at the NUL and lose the
  // part under test. Names must be non-empty tokens; values may hold neither line breaks nor
  // control characters such as 0x07 or 0x7f.
  std::vector<Case> bad = {{"X-A", "one\r\nX-Injected: yes"},
                           {"X-A", "one\ntwo"},
                           {"X-A", "one\rtwo"},
                           {"X-A", std::string("nul\0byte", 8)},
                           {"X-A", "bell\x07"},
                           {"X-A", "del\x7f"},
                           {"Bad Name", "v"},
                           {"", "v"},
                           {"X:A", "v"},
                           {"X-Ü", "v"}};
  for (const auto& c : bad) {
    auto req = get(server.url("/x"));
    // A valid field comes first, which shows that one bad field refuses the whole request and is
    // not just left out.
    req.headers = {{"X-Fine", "ok"}, {c.name, c.value}};
    auto f = run_async(rt, fetch(client, req));
    EXPECT_FALSE(f.ok) << c.name;
    EXPECT_TRUE(f.error.starts_with("http error: ")) << f.error;
  }
  // Checked after the loop, so it covers all ten cases: the refusal happens before a request
  // reaches the server.
  EXPECT_EQ(server.request_count(), 0u);
  // Tabs and bytes beyond ASCII are allowed in values.
  auto req = get(server.url("/x"));
  req.headers = {{"X-Tab", "a\tb"}, {"X-Utf8", "caf\xc3\xa9"}};
  EXPECT_TRUE(run_async(rt, fetch(client, req)).ok);
  EXPECT_EQ(server.requests().at(0).header("X-Utf8").value_or(""), "caf\xc3\xa9");
}

TEST_F(HttpClientTest, GzipBodyArrivesAsSent) {
  // The explicit length is needed because the data contains NUL bytes.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x4f\xcd\x4b\x29\xca\xcc\xc9\x51\x48\xaf\xca\x2c\x50\x48\xca"
      "\x4f\xa9\xd4\x51\xc8\x4e\x2d\x28\x51\x48\x2c\x56\x28\x4e\xcd\x2b\x01\x00\x3c\x81\xa6\x15\x20\x00\x00\x00",
      52);
  server.on("/gz", [gz](const RecordedRequest&) {
    Reply r;
    r.body = gz;
    r.header("Content-Encoding", "gzip").header("Content-Type", "text/plain");
    return r;
  });
  auto req = get(server.url("/gz"));
  req.headers = {{"Accept-Encoding", "gzip"}};
  auto f = run_async(rt, fetch(client, req));
  ASSERT_TRUE(f.ok) << f.error;
  // The body is compared with the compressed bytes. The client does not unpack it, even though the
  // request asked for gzip and the answer is labelled as such.
  EXPECT_EQ(f.body, gz);
}

TEST_F(HttpClientTest, RangedGetReturnsExactlyTheRange) {
  server.on("/p", wendrill_test::pattern_handler({.size = 1 << 20}));
  auto req = get(server.url("/p"));
  // Both ends of a range are inclusive, so 1000-1999 is 1999 - 1000 + 1 = 1000 bytes.
  req.range = "bytes=1000-1999";
  auto f = run_async(rt, fetch(client, req));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(f.reason, "Partial Content");
  EXPECT_EQ(f.body, wendrill_test::pattern_bytes(1000, 1000));
  EXPECT_EQ(server.requests().at(0).header("Range").value_or(""), "bytes=1000-1999");
}

TEST_F(HttpClientTest, HeadProbeAndEarlyEndLeaveTheClientUsable) {
  server.on("/big", wendrill_test::pattern_handler({.size = 64 << 20}));
  // Packs the outcome into a number: 1 for success, 0 when a request could not be sent, -1 when
  // the HEAD answer had a body, -2 when the GET gave no data. The text is the announced length or
  // the reason for the failure.
  auto probe = [](HttpClient c, std::string url) -> asio::awaitable<std::pair<int, std::string>> {
    HttpRequest head;
    head.method = HttpMethod::Head;
    head.url = url;
    auto h = co_await c.send(head);
    if (!h) co_return std::pair{0, error_message(h.error())};
    // The answer to a HEAD states a length but carries no body, so the first read has to report
    // the end and not wait for 64 MiB.
    auto end = co_await h->read(5s);
    if (!end.is_end()) co_return std::pair{-1, std::string("HEAD had a body")};
    std::string length(h->headers().get("Content-Length").value_or(""));
    // A GET whose body is not wanted: read one piece, then end it.
    auto g = co_await c.send(get(url));
    if (!g) co_return std::pair{0, error_message(g.error())};
    auto first = co_await g->read(5s);
    // Ends the transfer with most of the body unread. The request after the probe then shows that
    // this does not disturb the client.
    g->close();
    co_return std::pair{first.is_data() ? 1 : -2, length};
  };
  auto [code, length] = run_async(rt, probe(client, server.url("/big")));
  EXPECT_EQ(code, 1) << length;
  EXPECT_EQ(length, std::to_string(64 << 20));
  auto req = get(server.url("/big"));
  req.range = "bytes=0-9";
  auto f = run_async(rt, fetch(client, req));
  EXPECT_EQ(f.body, wendrill_test::pattern_bytes(0, 10));
}

TEST_F(HttpClientTest, PausedReaderHoldsTheConnectionAndResumesWithoutLoss) {
  // 12 MiB is far more than the 256 KiB read before the pause, so most of the body is still to
  // come when the reader stops.
  constexpr std::uint64_t kSize = 12 << 20;
  server.on("/p", wendrill_test::pattern_handler({.size = kSize}));
  auto body = [](HttpClient c, std::string url) -> asio::awaitable<std::string> {
    auto sent = co_await c.send(get(url));
    if (!sent) co_return std::string("send failed");
    std::string data;
    bool paused = false;
    for (;;) {
      auto r = co_await sent->read(10s);
      if (!r.is_data()) {
        if (!r.is_end()) co_return std::string("read failed");
        break;
      }
      // A single read hands out at most kBodyBlock bytes, even when more are waiting.
      if (r.data.size() > kBodyBlock) co_return std::string("block too large");
      data += r.data;
      sent->recycle(std::move(r.data));  // its storage takes the next bytes
      // The flag makes the reader pause once; without it each later block would add another 700
      // ms.
      if (!paused && data.size() >= 256 * 1024) {
        paused = true;
        co_await sleep_for(700ms);  // not reading: the queue fills and the transfer pauses
      }
    }
    co_return data;
  };
  auto data = run_async(rt, body(client, server.url("/p")));
  // A failed read returns a short message instead of the data, which this size check catches. The
  // contents are compared inside EXPECT_TRUE to keep 12 MiB out of the failure output.
  ASSERT_EQ(data.size(), kSize);
  EXPECT_TRUE(data == wendrill_test::pattern_bytes(0, kSize));
  EXPECT_EQ(server.request_count(), 1u);
  // One request on one connection shows that the transfer was held and went on, and was not
  // started again with a new range.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, ReadDeadlineFiresOnAStalledBodyAndAbortEndsAWaitingReader) {
  server.on("/stall", wendrill_test::pattern_handler(
                          {.size = 100000, .stall = wendrill_test::Stall{.after_bytes = 5000, .duration = 20s}}));
  auto reader = [](HttpClient c, std::string url) -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto sent = co_await c.send(get(url));
    if (!sent) co_return std::pair{std::size_t{0}, false};
    std::size_t got = 0;
    for (;;) {
      // The server stops for 20 s after 5000 bytes, so the 300 ms limit runs out first. The result
      // tells a timeout apart from an ordinary end.
      auto r = co_await sent->read(300ms);
      if (r.is_data()) {
        got += r.data.size();
        continue;
      }
      co_return std::pair{got, r.timed_out()};
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  auto [got, timed_out] = run_async(rt, reader(client, server.url("/stall")));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(got, 5000u);
  // Well below the 20 s stall, so the reader was released by its own deadline and not by the
  // server going on.
  EXPECT_LT(took, 5s);

  // A reader waiting without a deadline ends when its task is aborted.
  auto forever = [](HttpClient c, std::string url) -> asio::awaitable<void> {
    auto sent = co_await c.send(get(url));
    if (!sent) co_return;
    for (;;) {
      auto r = co_await sent->read();
      if (!r.is_data()) co_return;
    }
  };
  auto h = spawn(rt.io(), forever(client, server.url("/stall")));
  // The count includes the request of the first reader, so 2 means that the second one has
  // arrived.
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  // Gives the reader time to take the 5000 bytes and settle into its wait, so the abort hits a
  // suspended read.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  EXPECT_TRUE(h.wait().aborted());
}

// A server that writes 1 KiB every 5 ms, like a slow link delivering one small TLS record at a
// time; with a stall, it holds the body after that many bytes until it stops.
wendrill_test::Handler slow_body(std::uint64_t size, std::optional<std::uint64_t> hold_after = std::nullopt) {
  return [size, hold_after](const RecordedRequest& req) {
    // 200 * 1024 bytes a second in slices of 1024 bytes gives 1024 / 204800 s, or 5 ms for each
    // slice.
    Reply r = wendrill_test::pattern_reply({.size = size, .throttle_bps = 200 * 1024}, req);
    r.throttle_slice = 1024;
    if (hold_after) r.stall = wendrill_test::Stall{.after_bytes = *hold_after};
    return r;
  };
}

// Waking the reader for each small piece would cost a task switch per KiB. The client gathers a
// block first, or hands over what it has once the wake delay has passed, and the test checks both
// halves of that rule.
TEST_F(HttpClientTest, SlowBodyWakesTheReaderPerBlockOrAfterTheWakeDelayNotPerPiece) {
  // About a second of 200 one-KiB pieces: one wake-up each would be about four times the bound.
  constexpr std::uint64_t kSize = 200 * 1024;
  server.on("/slow", slow_body(kSize));
  struct Read {
    std::string body;
    std::uint64_t wakeups = 0;
    bool ended = false;
  };
  auto reader = [](HttpClient c, std::string url) -> asio::awaitable<Read> {
    Read out;
    auto sent = co_await c.send(get(url));
    if (!sent) co_return out;
    for (;;) {
      auto r = co_await sent->read(10s);
      if (!r.is_data()) {
        out.ended = r.is_end();
        break;
      }
      out.body += r.data;
    }
    // Read after the loop, so the count covers the whole body.
    out.wakeups = sent->data_wakeups();
    co_return out;
  };
  // The clock runs around the entire call, so the measured time is not shorter than the transfer
  // and the bound derived from it is not too tight.
  const auto t0 = std::chrono::steady_clock::now();
  auto got = run_async(rt, reader(client, server.url("/slow")));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.body.size(), kSize);
  EXPECT_TRUE(got.body == wendrill_test::pattern_bytes(0, kSize));
  // Each timed wake-up ends a wait of at least the wake delay that began with the reader
  // parked, so they never overlap; each block wake-up takes a whole block.
  const auto timed = static_cast<std::uint64_t>(took / kReaderWakeDelay);
  EXPECT_LE(got.wakeups, kSize / kBodyBlock + timed + 1) << "transfer took " << (took / 1ms) << " ms";
  EXPECT_GE(got.wakeups, 2u);  // the bytes came while the body was still arriving

  // Bytes that stop short of a block still reach the reader while the transfer goes on.
  constexpr std::uint64_t kHeld = 20 * 1024;
  server.on("/held", slow_body(kSize, kHeld));
  // Atomic because the reader adds to it on a runtime thread while the test thread polls it.
  std::atomic<std::uint64_t> seen{0};
  auto counting = [](HttpClient c, std::string url, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
    auto sent = co_await c.send(get(url));
    if (!sent) co_return;
    for (;;) {
      auto r = co_await sent->read();
      if (!r.is_data()) co_return;
      n += r.data.size();
    }
  };
  auto h = spawn(rt.io(), counting(client, server.url("/held"), seen));
  // The /slow request above was the first, so the second is the one for /held.
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  // Sent within about 100 ms and handed over about kReaderWakeDelay later; the limit leaves
  // room for a loaded machine and still fails a reader that waits for a block or the end.
  EXPECT_TRUE(wendrill_test::eventually([&] { return seen.load() == kHeld; }, 2s)) << seen.load() << " bytes";
  // The remaining bytes are held back, so the task must still be waiting. The bytes seen were
  // therefore handed over during the transfer and not at its end.
  EXPECT_FALSE(h.is_finished());
  h.abort();
  EXPECT_TRUE(h.wait().aborted());
}

TEST_F(HttpClientTest, BoundLocalAddressIsTheSourceAddress) {
  auto o = engine_client_options();
  o.local_address = "127.0.0.2";
  auto bound = make_client(o);
  server.on_any(wendrill_test::status_handler(200, "x"));
  auto f = run_async(rt, fetch(bound, get(server.url("/who"))));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(server.requests().at(0).source_address, "127.0.0.2");

  o.local_address = "not an address";
  // An unusable address is refused when the client is built, before there is a request to fail.
  EXPECT_FALSE(HttpClient::build(o).ok());
}

TEST_F(HttpClientTest, AbortWhileWaitingForTheHeadEndsTheRequest) {
  server.on("/slow", [](const RecordedRequest&) {
    Reply r;
    r.delay = 20s;
    r.body = "late";
    return r;
  });
  auto h = spawn(rt.io(), fetch(client, get(server.url("/slow"))));
  // Once the server has the request and sits out its 20 s delay, the task can only be waiting for
  // the head, which is the state the abort has to end.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  h.abort();
  EXPECT_TRUE(h.wait().aborted());
  // The client goes on serving other requests.
  server.on("/quick", wendrill_test::status_handler(200, "q"));
  EXPECT_EQ(run_async(rt, fetch(client, get(server.url("/quick")))).body, "q");
}

// A head that does not come within the limit ends the request and closes its connection;
// one that comes in time is the answer as ever.
TEST_F(HttpClientTest, AHeadThatDoesNotComeInTimeEndsTheRequest) {
  wendrill_test::SilentServer silent;
  // The result has two layers: an outer value that is missing when the time ran out, and inside it
  // the usual answer or error.
  auto late = run_async(rt, client.send_within(get(silent.url("/x")), 300ms));
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(silent.accepted(), 1u);
  // The connection is closed on another thread after the call returns, so the test polls for it
  // and does not check just once.
  EXPECT_TRUE(wendrill_test::eventually([&] { return silent.open() == 0; }, 10s))
      << "the request's connection stays open";

  server.on("/quick", wendrill_test::status_handler(200, "q"));
  auto timely = run_async(rt, client.send_within(get(server.url("/quick")), 5s));
  ASSERT_TRUE(timely.has_value());
  // The outer value says that the limit was kept; this looks at the inner result, which could
  // still be an error.
  ASSERT_TRUE(*timely) << error_message(timely->error());
  EXPECT_EQ((*timely)->status(), 200);
}

// Each transfer thread has a pool of its own. A request goes to the thread holding an idle
// connection to its origin, though another thread carries less: here the first thread's
// connection was closed by the server, the second's was kept.
TEST_F(HttpClientTest, ALaterRequestGoesToTheThreadHoldingAnIdleConnection) {
  server.on("/closing", [](const RecordedRequest& req) {
    // 256 KiB at 1 MiB a second takes about a quarter of a second, which keeps the first transfer
    // busy while the second request is sent.
    Reply r = wendrill_test::pattern_reply({.size = 256 * 1024, .throttle_bps = 1 << 20}, req);
    r.close = true;
    return r;
  });
  server.on("/short", wendrill_test::status_handler(200, "s"));
  // Returns an empty string on success and otherwise names the step that failed. "one thread" is
  // kept apart, because it is a property of the machine and leads to a skip.
  auto flow = [](HttpClient c, std::string closing, std::string shortly) -> asio::awaitable<std::string> {
    auto a = co_await c.send(get(closing));
    if (!a) co_return "first: " + error_message(a.error());
    // Sent while the first is in flight, so it starts a second thread.
    if (auto b = co_await fetch(c, get(shortly)); b.body != "s") co_return "second: " + b.error;
    if (c.transfer_threads() < 2) co_return "one thread";
    for (;;) {
      // Reads the first body to its end, so that neither thread is busy when the third request is
      // placed.
      auto r = co_await a->read(10s);
      if (r.is_end()) break;
      if (!r.is_data()) co_return "first body: " + error_message(r.error);
    }
    auto third = co_await fetch(c, get(shortly));
    co_return third.body == "s" ? std::string() : "third: " + third.error;
  };
  const std::string failed = run_async(rt, flow(client, server.url("/closing"), server.url("/short")));
  if (failed == "one thread") GTEST_SKIP() << "this machine gives a client one transfer thread";
  ASSERT_EQ(failed, "");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The server numbers its connections, so equal numbers mean that the third request reused the
  // one kept by the second.
  EXPECT_EQ(reqs[2].connection_id, reqs[1].connection_id) << "the third request opened a connection";
  EXPECT_EQ(server.connection_count(), 2u);
}

// Linux lists one entry in this folder for each thread of the process, so counting entries counts
// threads.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Requests waiting on several threads: aborting their tasks ends each one on its own
// thread (its connection closed), and the client's last copy ends every thread.
TEST_F(HttpClientTest, AbortedRequestsOnSeveralThreadsEndAndSoDoTheThreads) {
  wendrill_test::SilentServer silent;
  // Taken after the fixture has been set up, so the threads of its runtime and server are already
  // part of the baseline.
  const std::size_t threads_before = threads_of_this_process();
  constexpr std::size_t kRequests = 6;
  {
    // The inner block sets the client's lifetime. The copies held by the tasks end with them, and
    // c goes at the closing brace, after which the threads are expected to stop.
    HttpClient c = make_client();
    std::vector<TaskHandle<Fetched>> tasks;
    for (std::size_t i = 0; i < kRequests; ++i) tasks.push_back(spawn(rt.io(), fetch(c, get(silent.url("/x")))));
    ASSERT_TRUE(wendrill_test::eventually([&] { return silent.accepted() == kRequests; }, 10s));
    // Six waiting requests spread over as many threads as the machine's limit allows, but no more
    // than there are requests. With a limit of 2, for instance, two threads carry all six.
    EXPECT_EQ(c.transfer_threads(),
              std::min(kRequests, http_detail::transfer_threads_for(std::thread::hardware_concurrency())));
    // All tasks are aborted before the first wait, so several requests are ending at the same
    // time.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) EXPECT_TRUE(t.wait().aborted());
  }
  EXPECT_TRUE(wendrill_test::eventually([&] { return silent.open() == 0; }, 10s))
      << silent.open() << " connections stay open";
  // The threads need a moment to finish, so the count is polled until it is back at the baseline.
  EXPECT_TRUE(wendrill_test::eventually([&] { return threads_of_this_process() == threads_before; }, 10s))
      << threads_of_this_process() << " threads against " << threads_before << " before the client";
}

TEST_F(HttpClientTest, UpperCaseHttpProxyVariableIsHonoured) {
  server.on_any(wendrill_test::status_handler(200, "via proxy"));
  // The environment belongs to the whole process. The lower-case variable is removed so that it
  // cannot supply the proxy instead, and the NO_PROXY variables so that they cannot exempt the
  // host.
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", server.url("/").c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  // The .invalid domain is reserved and does not resolve, so an answer can only have come through
  // the proxy. The client was built before the variable was set, so it must be looked up later
  // than that.
  auto f = run_async(rt, fetch(client, get("http://proxied.invalid/some/file.bin")));
  // Cleared before the assertions, because a failing one would return and leave the proxy set for
  // the tests that follow.
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.body, "via proxy");
  ASSERT_EQ(server.request_count(), 1u);
  // A proxy receives the full address in the request line, where a normal server would see just
  // the path.
  EXPECT_EQ(server.requests().at(0).target, "http://proxied.invalid/some/file.bin");
}

TEST(HttpClientNginx, HeadersRangesAndBoundAddressAgainstNginx) {
  WENDRILL_REQUIRE_NGINX();
  auto nginx = wendrill_test::start_nginx();
  ASSERT_TRUE(nginx);
  ASSERT_TRUE(wendrill_test::write_pattern_file(nginx->root() / "f.bin", 3 << 20));
  Runtime rt({.workers = 2, .blocking_threads = 2});
  auto o = engine_client_options();
  o.local_address = "127.0.0.2";
  auto bound = make_client(o);

  auto req = get(nginx->url("/f.bin"));
  // The range starts at 1 MiB, 1048576, and covers 1000 bytes of the 3 MiB file. The total in
  // Content-Range is 3 << 20 = 3145728.
  req.range = "bytes=1048576-1049575";
  auto f = run_async(rt, fetch(bound, req));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(f.headers.get("content-range").value_or(""), "bytes 1048576-1049575/3145728");
  EXPECT_EQ(f.body, wendrill_test::pattern_bytes(1048576, 1000));
  std::vector<std::string> names;
  for (const auto& [n, v] : f.headers) names.push_back(n);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "Server");  // nginx's own order, as sent

  // A second client without a bound address serves as the comparison for the source address in the
  // log.
  auto whole = run_async(rt, fetch(make_client(), get(nginx->url("/f.bin"))));
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.body.size(), 3u << 20);
  EXPECT_TRUE(whole.body == wendrill_test::pattern_bytes(0, 3 << 20));

  // The log is written apart from the answer, so its entries may come a little later than the
  // body.
  ASSERT_TRUE(nginx->wait_for_log_entries(2, 5s));
  auto log = nginx->access_log();
  // The two fetches ran one after the other, so entry 0 belongs to the bound client and entry 1 to
  // the default one.
  EXPECT_EQ(log.at(0).remote_addr, "127.0.0.2");
  EXPECT_EQ(log.at(0).range, "bytes=1048576-1049575");
  EXPECT_EQ(log.at(1).remote_addr, "127.0.0.1");
}

TEST(HttpChecks, TokensValuesAndReasonPhrases) {
  // Covers the punctuation that a header name may contain, along with the ends of the digit and
  // letter ranges.
  for (const char* ok : {"X-Header", "a", "!#$%&'*+-.^_`|~09AZaz"}) EXPECT_TRUE(is_http_token(ok)) << ok;
  for (const char* bad : {"", "a b", "a:b", "a\tb", "\xc3\xa9", "(x)", "a/b", "a\"b"})
    EXPECT_FALSE(is_http_token(bad)) << bad;
  EXPECT_TRUE(is_valid_header_value(""));
  // Unlike names, values may be empty and may hold tabs, blanks and bytes from 0x80 up. Control
  // characters such as 0x1f are refused.
  EXPECT_TRUE(is_valid_header_value("a\tb c\x80\xff"));
  EXPECT_FALSE(is_valid_header_value("a\x1f"));
  EXPECT_FALSE(check_header("X", "a\r\n").ok());
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A status without a known phrase still gives a readable text and no empty one.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(canonical_reason(206), "Partial Content");
}

}  // namespace
}  // namespace wendrill_core

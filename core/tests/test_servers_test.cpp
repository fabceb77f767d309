// The test servers themselves, checked with plain libcurl so that later transport tests
// stand on a server that is known to behave as it says.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/byte_pattern.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"

namespace wendrill_test {
namespace {

using namespace std::chrono_literals;

// code is the transport result and status the HTTP one: a reply cut short can have status 200 with
// an error in code.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
  std::string content_type;
};

struct FetchOptions {
  std::vector<std::string> headers{};
  bool head = false;
  bool follow = false;
  long timeout_ms = 10000;
  std::string interface {};
};

// Serves for both body and headers. Returning less than size * n would make curl abort the
// transfer.
std::size_t append(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Sets every option it uses on each call, because a reused handle keeps the options of the last
// fetch. Reusing a handle also lets curl reuse the connection; the overload below makes a new
// handle and so a new connection each time.
Fetched fetch(CURL* h, const std::string& url, const FetchOptions& o = {}) {
  Fetched f;
  curl_slist* list = nullptr;
  for (const auto& hd : o.headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOBODY, o.head ? 1L : 0L);
  // HTTPGET set to 1 also turns NOBODY off, so it is 0 for a HEAD request, which changes nothing.
  curl_easy_setopt(h, CURLOPT_HTTPGET, o.head ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  // Keeps proxy settings in the environment from diverting requests for the loopback servers.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_INTERFACE, o.interface.empty() ? nullptr : o.interface.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) f.content_type = ct;
  curl_slist_free_all(list);
  return f;
}

Fetched fetch(const std::string& url, const FetchOptions& o = {}) {
  CURL* h = curl_easy_init();
  Fetched f = fetch(h, url, o);
  curl_easy_cleanup(h);
  return f;
}

TEST(BytePattern, DependsOnPositionOnly) {
  EXPECT_EQ(pattern_bytes(1000, 50), pattern_bytes(0, 1050).substr(1000));
  EXPECT_NE(pattern_bytes(0, 64), pattern_bytes(1, 64));
  TempDir dir;
  ASSERT_TRUE(write_pattern_file(dir / "p.bin", 100'000));
  EXPECT_EQ(first_pattern_mismatch(dir / "p.bin", 100'000), std::nullopt);
  // The last byte is at offset 99,999. Expecting one byte more reports 100,000, the first missing
  // byte; expecting one less reports 99,999, the first surplus byte.
  EXPECT_EQ(first_pattern_mismatch(dir / "p.bin", 100'001), 100'000u);
  EXPECT_EQ(first_pattern_mismatch(dir / "p.bin", 99'999), 99'999u);
  EXPECT_EQ(sha256_file_hex(dir / "p.bin"), sha256_hex(pattern_bytes(0, 100'000)));
  // A known digest checks the hash itself; the comparison above would also pass if both helpers
  // were wrong in the same way.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HttpTestServer, ServesRangesAndRecordsRequests) {
  HttpTestServer server;
  server.on("/f.bin", pattern_handler({.size = 100'000}));

  auto whole = fetch(server.url("/f.bin"), {.headers = {"X-First: 1", "X-Second: two"}});
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == pattern_bytes(0, 100'000));

  // Both ends of a range count, so 10-19 is ten bytes. The query string does not take part in the
  // handler lookup.
  auto part = fetch(server.url("/f.bin?x=1"), {.headers = {"Range: bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, pattern_bytes(10, 10));
  EXPECT_NE(part.headers.find("Content-Range: bytes 10-19/100000"), std::string::npos);

  auto tail = fetch(server.url("/f.bin"), {.headers = {"Range: bytes=-5"}});
  EXPECT_EQ(tail.body, pattern_bytes(99'995, 5));
  // The last byte is 99,999, so a range starting at 100,000 cannot be satisfied.
  auto past = fetch(server.url("/f.bin"), {.headers = {"Range: bytes=100000-"}});
  EXPECT_EQ(past.status, 416);
  auto head = fetch(server.url("/f.bin"), {.head = true});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Length: 100000"), std::string::npos);

  auto missing = fetch(server.url("/nothing"));
  EXPECT_EQ(missing.status, 404);

  auto reqs = server.requests();
  // whole, part, tail, past, head and missing make six, in this order; the indexes below depend on
  // it, with the HEAD request at index 4.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].source_address, "127.0.0.1");
  // Header names are recorded in the order and case they were sent, while header() finds them
  // whatever the case.
  std::vector<std::string> names;
  for (const auto& [n, v] : reqs[0].headers) names.push_back(n);
  auto first = std::find(names.begin(), names.end(), "X-First");
  ASSERT_NE(first, names.end());
  ASSERT_NE(first + 1, names.end());
  EXPECT_EQ(*(first + 1), "X-Second");
  EXPECT_EQ(reqs[0].header("x-second"), "two");
  EXPECT_EQ(reqs[1].target, "/f.bin?x=1");
  EXPECT_EQ(reqs[1].path, "/f.bin");
  EXPECT_EQ(reqs[1].header("Range"), "bytes=10-19");
  EXPECT_EQ(reqs[4].method, "HEAD");
}

TEST(HttpTestServer, MisbehavesOnRequest) {
  HttpTestServer server;
  server.on("/norange", pattern_handler({.size = 5000, .ranges = false}));
  server.on("/overrun", pattern_handler({.size = 5000, .overrun = 7}));
  server.on("/drop", pattern_handler({.size = 50'000, .drop_after = 12'345}));
  server.on("/status", status_handler(503, "busy", {{"Retry-After", "1"}}));
  server.on("/hop", redirect_handler("/norange", 307));

  auto norange = fetch(server.url("/norange"), {.headers = {"Range: bytes=0-0"}});
  EXPECT_EQ(norange.status, 200);
  EXPECT_EQ(norange.body.size(), 5000u);
  EXPECT_EQ(norange.headers.find("Accept-Ranges"), std::string::npos);

  // Ten bytes were asked for and 7 extra follow, so the body is 17 pattern bytes from offset 100.
  auto overrun = fetch(server.url("/overrun"), {.headers = {"Range: bytes=100-109"}});
  EXPECT_EQ(overrun.status, 206);
  EXPECT_EQ(overrun.body, pattern_bytes(100, 17));

  // The connection ends after 12,345 of the 50,000 bytes; curl keeps what came and reports a
  // partial file.
  auto drop = fetch(server.url("/drop"));
  EXPECT_EQ(drop.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(drop.body, pattern_bytes(0, 12'345));

  auto status = fetch(server.url("/status"));
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.body, "busy");
  EXPECT_NE(status.headers.find("Retry-After: 1"), std::string::npos);

  auto hop = fetch(server.url("/hop"), {.follow = true});
  EXPECT_EQ(hop.status, 200);
  EXPECT_EQ(hop.body.size(), 5000u);
  EXPECT_EQ(server.requests().back().path, "/norange");
}

TEST(HttpTestServer, ChunkedInterimRawAndExpectContinue) {
  HttpTestServer server;
  server.on("/chunked", [](const RecordedRequest&) {
    Reply r;
    r.chunked = true;
    r.pattern_length = 40'000;
    r.informational.push_back({103, {{"Link", "</style.css>; rel=preload"}}});
    return r;
  });
  server.on("/raw", [](const RecordedRequest&) {
    Reply r;
    // raw holds the whole reply, status line included, so the test can send non-ASCII bytes in a
    // header; Content-Length 2 matches the body ok.
    r.raw = "HTTP/1.1 200 OK\r\nX-Odd: caf\xC3\xA9\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  server.on("/upload", [](const RecordedRequest& req) {
    Reply r;
    r.body = std::to_string(req.body.size());
    return r;
  });

  auto chunked = fetch(server.url("/chunked"));
  EXPECT_EQ(chunked.code, CURLE_OK);
  EXPECT_TRUE(chunked.body == pattern_bytes(0, 40'000));
  // The interim 103 reply comes before the final one; curl passes its header lines to the same
  // callback, which is why they turn up in headers.
  EXPECT_NE(chunked.headers.find("HTTP/1.1 103"), std::string::npos);
  EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);

  auto raw = fetch(server.url("/raw"));
  EXPECT_EQ(raw.body, "ok");
  EXPECT_NE(raw.headers.find("X-Odd: caf\xC3\xA9"), std::string::npos);

  // With "Expect: 100-continue" curl holds the body back until the 100 answer (5 s here).
  CURL* h = curl_easy_init();
  curl_slist* expect = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, expect);
  // curl does not copy POSTFIELDS data, so body must outlive the transfer.
  std::string body(200'000, 'x'), got;
  curl_easy_setopt(h, CURLOPT_URL, server.url("/upload").c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
  // Shorter than the 5 s wait for the 100 answer: if the server did not send it, the transfer
  // would time out here before the body went out, so success proves that it did.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 4000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  curl_slist_free_all(expect);
  EXPECT_EQ(got, "200000");
  EXPECT_EQ(server.requests().back().header("Expect"), "100-continue");
}

TEST(HttpTestServer, ThrottlesAndStallsAndStopsWithoutHanging) {
  auto server = std::make_unique<HttpTestServer>();
  server->on("/slow", pattern_handler({.size = 20'000, .throttle_bps = 40'000}));
  server->on("/stall", pattern_handler({.size = 10'000, .stall = Stall{.after_bytes = 1000}}));

  auto t0 = std::chrono::steady_clock::now();
  auto slow = fetch(server->url("/slow"));
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.body, pattern_bytes(0, 20'000));
  // 20,000 bytes at 40,000 per second take about 500 ms; the bound of 400 ms leaves room for how
  // the server paces its writes.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);

  // The server sends 1,000 bytes and then goes quiet, so the client's own timeout has to end the
  // transfer.
  auto stalled = fetch(server->url("/stall"), {.timeout_ms = 300});
  EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stalled.body, pattern_bytes(0, 1000));

  // A connection held in a stall forever must not keep the server from stopping.
  CURLM* multi = curl_multi_init();
  // A multi handle lets the test drive the transfer up to the stall and then leave it open while
  // the server is destroyed; fetch() would block.
  CURL* h = curl_easy_init();
  std::string sink;
  curl_easy_setopt(h, CURLOPT_URL, server->url("/stall").c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_multi_add_handle(multi, h);
  auto until = std::chrono::steady_clock::now() + 3s;
  int running = 1;
  while (sink.size() < 1000 && std::chrono::steady_clock::now() < until) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  EXPECT_EQ(sink.size(), 1000u);
  auto stop_start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
  curl_multi_remove_handle(multi, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
}

TEST(HttpTestServer, KeepsConnectionsAliveAndSeesSourceAddress) {
  HttpTestServer server("127.0.0.2");
  server.on_any(pattern_handler({.size = 100}));
  // Both fetches share the handle, so the second goes over the kept connection; the later one with
  // its own handle makes the second connection.
  CURL* h = curl_easy_init();
  EXPECT_EQ(fetch(h, server.url("/a")).status, 200);
  EXPECT_EQ(fetch(h, server.url("/b")).status, 200);
  curl_easy_cleanup(h);
  auto bound = fetch(server.url("/c"), {.interface = "host!127.0.0.3"});
  EXPECT_EQ(bound.status, 200);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection_id, reqs[1].connection_id);
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(reqs[2].source_address, "127.0.0.3");
  // Three requests are already recorded, so this returns at once; a fourth does not come, so the
  // next call runs into its limit.
  EXPECT_TRUE(server.wait_for_requests(3, 10ms));
  EXPECT_FALSE(server.wait_for_requests(4, 10ms));
}

TEST(NginxFixture, ServesRootWithRangesTypesAndLog) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www;
  ASSERT_TRUE(write_pattern_file(www / "data.bin", 300'000));
  ASSERT_TRUE(write_file(www / "list.m3u8", "#EXTM3U\n"));
  auto nginx = start_nginx({.root = www.path(), .limit_rate_bps = 1'000'000});
  ASSERT_TRUE(nginx);

  auto part = fetch(nginx->url("/data.bin"), {.headers = {"Range: bytes=1000-1999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, pattern_bytes(1000, 1000));
  auto list = fetch(nginx->url("/list.m3u8"));
  EXPECT_EQ(list.content_type, "application/vnd.apple.mpegurl");
  auto slow = fetch(nginx->url("/slow/data.bin"), {.interface = "host!127.0.0.2"});
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == pattern_bytes(0, 300'000));

  ASSERT_TRUE(nginx->wait_for_log_entries(3, 5s));
  auto log = nginx->access_log();
  EXPECT_EQ(log[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(log[0].request_line, "GET /data.bin HTTP/1.1");
  EXPECT_EQ(log[0].range, "bytes=1000-1999");
  EXPECT_EQ(log[0].status, 206);
  // nginx logs a dash for a variable with no value, here a request without a Range header.
  EXPECT_EQ(log[1].range, "-");
  EXPECT_EQ(log[2].remote_addr, "127.0.0.2");
  EXPECT_EQ(log[2].body_bytes, 300'000u);
}

TEST(NginxFixture, RunsWithMasterProcess) {
  WENDRILL_REQUIRE_NGINX();
  auto nginx = start_nginx({.master_process = true});
  ASSERT_TRUE(nginx);
  // With no root given, the server uses a www folder of its own; nginx opens files per request, so
  // one written after the start is served.
  ASSERT_TRUE(write_file(nginx->root() / "x.txt", "hello"));
  auto got = fetch(nginx->url("/x.txt"));
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.content_type, "text/plain");
}

}  // namespace
}  // namespace wendrill_test

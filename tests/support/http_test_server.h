#pragma once
// A programmable HTTP/1.1 server for tests, running on its own io thread.
//
// A test sets a handler per path (the target without its query) or a catch-all; the
// handler looks at the request and returns a `Reply` saying what to send and how badly
// to behave (delay, throttle, stall, drop, overrun). Every request is recorded.
// Handlers run on the server's io thread and must return quickly; slowness belongs in
// the `Reply` fields, which the server carries out without blocking other connections.
// A request with "Expect: 100-continue" gets its 100 answer before its body is read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrill_test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent, with the query
  std::string path;     // the target without its query
  HeaderPairs headers;  // in the order received, names as sent
  std::string body;
  std::string source_address;  // the peer's IP address text
  std::uint16_t source_port = 0;
  std::uint64_t connection_id = 0;                   // requests on one kept-alive connection share it
  std::chrono::steady_clock::time_point received{};  // when its head had arrived

  // First value of a header (names compared without case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Stall {
  std::uint64_t after_bytes = 0;  // body bytes sent before the stall
  // How long the body is held; none holds it until the server stops.
  std::optional<std::chrono::milliseconds> duration{};
};

struct Reply {
  int status = 200;
  std::string reason{};   // empty: the standard phrase
  HeaderPairs headers{};  // sent in this order, after the status line
  std::string body{};     // sent unless `pattern_length` is set
  // Body from the byte pattern: offsets pattern_start..pattern_start+pattern_length.
  std::optional<std::uint64_t> pattern_length{};
  std::uint64_t pattern_start = 0;
  // Content-Length: by default the body size; a value here is sent instead (it may lie);
  // with omit_content_length the body ends when the connection closes.
  std::optional<std::uint64_t> content_length{};
  bool omit_content_length = false;
  bool close = false;    // close the connection after this answer
  bool chunked = false;  // Transfer-Encoding: chunked, one chunk per slice sent
  // Interim answers (e.g. 103 with headers) sent before the status line.
  std::vector<std::pair<int, HeaderPairs>> informational{};
  // Sent verbatim in place of the whole answer (for malformed answers); the connection
  // closes afterwards.
  std::optional<std::string> raw{};

  std::chrono::milliseconds delay{0};  // before the status line
  std::uint64_t throttle_bps = 0;      // 0: as fast as possible
  // The bytes of each write under a throttle; 0: a fiftieth of a second's worth.
  std::size_t throttle_slice = 0;
  std::optional<Stall> stall{};
  std::optional<std::uint64_t> drop_after{};  // close after this many body bytes

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// What the byte-pattern handler serves.
struct PatternOptions {
  std::uint64_t size = 0;
  bool ranges = true;                // false: a Range request gets the whole body with 200
  std::uint64_t overrun = 0;         // extra pattern bytes after a range's end (counted in Content-Length)
  bool accept_ranges_header = true;  // "Accept-Ranges: bytes" when ranges is on
  // false: no answer says its length (a body ends when its connection closes).
  bool content_length = true;
  std::string content_type = "application/octet-stream";
  HeaderPairs extra_headers{};
  std::uint64_t throttle_bps = 0;
  std::optional<Stall> stall{};
  std::optional<std::uint64_t> drop_after{};
  std::chrono::milliseconds delay{0};
  // Every byte inverted: another file of the same size, so a mix of the two shows.
  bool inverted = false;
};

// A handler serving the byte pattern of `size` bytes: HEAD and GET, single byte ranges
// "bytes=a-b", "bytes=a-" and "bytes=-n" answered 206 with Content-Range, an unsatisfiable
// range 416 with "bytes */size". A range with an If-Range that is neither the ETag nor the
// Last-Modified among `extra_headers` gets the whole body with 200.
Handler pattern_handler(PatternOptions options);
// The Reply for one request of pattern_handler, for handlers that wrap it.
Reply pattern_reply(const PatternOptions& options, const RecordedRequest& request);
// A redirect with the given status (301, 302, 303, 307, 308) to `location`.
Handler redirect_handler(std::string location, int status = 302);
// A fixed answer.
Handler status_handler(int status, std::string body = {}, HeaderPairs headers = {});
// The file below `root` at the request's path (404 when there is none), a playlist typed as
// HLS: a folder served as it lies, such as an ffmpeg-made stream. A single range
// "bytes=a-b" or "bytes=a-" is answered 206 unless `ranges` is off (then the whole file).
Reply file_reply(const std::filesystem::path& root, const RecordedRequest& request, bool ranges = true);
Handler folder_handler(std::filesystem::path root);

class HttpTestServer {
 public:
  // Binds address on port 0 (or `port`) and starts serving; throws when it cannot bind.
  explicit HttpTestServer(std::string address = "127.0.0.1", std::uint16_t port = 0);
  // Stops: closes the listener and every connection, ends stalls, joins the io thread.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://address:port" + path (IPv6 addresses in brackets).
  std::string url(std::string_view path = "/") const;

  // The handler for one path (the target up to "?"); replaces an earlier one.
  void on(std::string path, Handler handler);
  // The handler for paths without their own; 404 when none is set.
  void on_any(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // The answers being sent now, the one whose handler runs included: a handler may refuse
  // the requests beyond a cap, as a server that caps its clients' connections does.
  std::size_t answers_in_progress() const;
  // Waits until at least n requests arrived; false when the timeout passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  struct Impl;

 private:
  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The requests from the `from`th on whose path ends with `suffix` (".ts": a stream's segments).
std::size_t requests_ending(const HttpTestServer& server, std::string_view suffix, std::size_t from = 0);

}  // namespace wendrill_test

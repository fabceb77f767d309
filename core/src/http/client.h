#pragma once
// The engine's HTTP transport on libcurl's multi interface: its public face.
//
// Each client drives its transfers on one or two threads, each with a curl multi handle
// of its own (http/client_core.h, http/transfer_thread.h): one thread receiving for every
// range would bound a fast link's speed. Every running transfer has a connection of its
// own, HTTP/2 ones included (no multiplexing); a pooled connection serves a later request
// once the one on it has ended, which goes to the thread that holds it. A request becomes a transfer (http/transfer.h,
// set up by http/curl_request.h); the caller's coroutine waits for the head of the final answer, then reads the body
// block by block from the transfer's queue (http/body_queue.h: one copy out of curl's buffer, a parked reader woken for
// a whole block, the end, or bytes that have waited kReaderWakeDelay, and the transfer held back while kBodyQueueLimit
// bytes wait). So a reader that stops reading (a paused job) holds the connection open
// without buffering more, and every read may carry its own deadline (the stall timer)
// which never counts the time the reader spent elsewhere.
//
// Over TLS a connection is offered HTTP/1.1 alone: no two transfers share a connection,
// so HTTP/2's streams bring nothing, and its framing and flow control cost CPU per byte.
// An origin that refuses HTTP/1.1 is asked again offering HTTP/2, and the client
// remembers it for its later requests on every thread.
//
// Thread contract: an HttpClient and its answers may be used from any runtime worker;
// one HttpResponse is read by one task at a time.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core_error.h"
#include "http/client_options.h"
#include "http/headers.h"

namespace wendrill_core {
namespace asio = boost::asio;

inline constexpr std::size_t kBodyQueueLimit = 1 << 20;
// The most one read hands over.
inline constexpr std::size_t kBodyBlock = 512 << 10;
// The longest a parked reader waits for a block to fill: bytes still reach the job's
// record (and its speed reading) well within its 250 ms tick. At 5 MiB/s half a block
// arrives in this time, so a shaped link costs two wake-ups per block, not five or six.
inline constexpr std::chrono::milliseconds kReaderWakeDelay{50};
// How long a transfer thread lets bytes gather when a round brought less than a block,
// times the number of the client's transfer threads.
inline constexpr std::chrono::milliseconds kRoundGap{2};

// What a transfer fails with when its answer's head, or the next piece of its body, did
// not come within its stall time.
inline constexpr std::string_view kStalledText = "transfer stalled";

enum class HttpMethod : std::uint8_t { Get, Head };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> range;                          // Range value, e.g. "bytes=0-0"
};

// One read of a body.
struct BodyRead {
  enum class Kind : std::uint8_t { Data, End, Error, TimedOut };
  Kind kind = Kind::End;
  std::string data;  // for Data: never empty, at most kBodyBlock bytes
  CoreError error;   // for Error: `Http`

  bool is_data() const { return kind == Kind::Data; }
  bool is_end() const { return kind == Kind::End; }
  bool is_error() const { return kind == Kind::Error; }
  bool timed_out() const { return kind == Kind::TimedOut; }
};

namespace http_detail {
struct Transfer;
struct ClientCore;
}  // namespace http_detail

// The answer to one request, with its body still to read. Dropping it ends the transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const { return status_; }
  // The server's reason phrase; the standard one when the answer carries none (HTTP/2).
  const std::string& reason() const { return reason_; }
  // The address after redirects.
  const std::string& url() const { return url_; }
  // Fields of the final answer only (those of redirects and interim answers are dropped).
  const HeaderMap& headers() const { return headers_; }

  // The next block of the body, the end, a transfer error, or TimedOut when nothing came
  // before `deadline` passed. Throws operation_aborted when the task is aborted.
  asio::awaitable<BodyRead> read(std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);
  // Hands a block back once its bytes are used, so the next pieces go into its storage
  // instead of a new allocation.
  void recycle(std::string&& block);
  // How often a waiting read was woken for bytes (neither the end nor an error): a
  // measure of the transfer's cross-thread hand-overs, for tests and benchmarks.
  std::uint64_t data_wakeups() const;
  // Ends the transfer now (the connection is closed unless it was complete).
  void close();

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<http_detail::ClientCore> core, std::shared_ptr<http_detail::Transfer> t);
  std::shared_ptr<http_detail::ClientCore> core_;  // keeps the transfer threads alive
  std::shared_ptr<http_detail::Transfer> t_;
  int status_ = 0;
  std::string reason_, url_;
  HeaderMap headers_;
};

// A shared handle: copies use one connection pool and one set of transfer threads, which
// end when the last copy and the last of its answers are gone.
class HttpClient {
 public:
  // `Http` error when curl refuses an option (e.g. a local address it cannot use).
  static CoreResult<HttpClient> build(ClientOptions options);

  // Sends the request and waits for the head of the final answer. `Http` error when a
  // header field is invalid (nothing is sent), when the request cannot be sent, when the
  // answer's head cannot be read, and for a scheme other than http/https, also in a
  // redirect. Throws operation_aborted when the task is aborted.
  asio::awaitable<CoreResult<HttpResponse>> send(HttpRequest request) const;
  // The same, giving up once the head has not come within `head_within`: none then, and
  // the transfer is ended (its connection closed). A server that takes the request and
  // says nothing holds no caller for longer than that.
  asio::awaitable<std::optional<CoreResult<HttpResponse>>> send_within(
      HttpRequest request, std::chrono::steady_clock::duration head_within) const;

  const ClientOptions& options() const;
  // How many transfer threads the client runs now: for tests and benchmarks.
  std::size_t transfer_threads() const;

 private:
  explicit HttpClient(std::shared_ptr<http_detail::ClientCore> core) : core_(std::move(core)) {}
  // None when `until` passed before the head came.
  asio::awaitable<std::optional<CoreResult<HttpResponse>>> send_until(
      HttpRequest request, std::optional<std::chrono::steady_clock::time_point> until) const;
  std::shared_ptr<http_detail::ClientCore> core_;
};

}  // namespace wendrill_core

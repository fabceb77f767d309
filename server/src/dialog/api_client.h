#pragma once
// The download window's one way to the main process: a blocking HTTP client
// (libcurl easy interface) whose every request is limited as a whole to 6 s:
// connecting, sending, the answer and its body. Each request uses a handle of
// its own, so copies may be used from any thread at the same time; a request
// blocks only the thread that sends it.
#include <chrono>
#include <string>

#include "base/result.h"

namespace wendrill {

inline constexpr std::chrono::milliseconds kApiRequestLimit{6000};

// A whole answer: its status and body bytes as they arrived.
struct ApiAnswer {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// An answer, or the client's one-line error text (no connection, time-out,
// a URL that does not parse).
using ApiCallResult = wendrill_core::Result<ApiAnswer, std::string>;

class ApiClient {
 public:
  explicit ApiClient(std::chrono::milliseconds limit = kApiRequestLimit);
  // The error text when the HTTP library cannot start.
  static wendrill_core::Result<ApiClient, std::string> build(std::chrono::milliseconds limit = kApiRequestLimit);

  ApiCallResult get(const std::string& url) const;
  // POST without a body.
  ApiCallResult post(const std::string& url) const;
  // POST and PUT with a JSON body (Content-Type "application/json").
  ApiCallResult post_json(const std::string& url, const std::string& json) const;
  ApiCallResult put_json(const std::string& url, const std::string& json) const;

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  ApiCallResult send(const char* method, const std::string& url, const std::string* json) const;
  std::chrono::milliseconds limit_;
};

}  // namespace wendrill

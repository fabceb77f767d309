/*
 * Sends one blocking, empty POST with libcurl to the main process that is already running and
 * turns the outcome into a result. A transport failure carries curl's own text, and an answer
 * other than 200 carries its status.
 */
#include "main/show_running.h"

#include <curl/curl.h>

#include <memory>

namespace wendrill {
namespace {

constexpr long kTimeoutMs = 5000;

// Claims the whole chunk as handled: a smaller count makes curl abort the transfer, and without
// this callback the body would go to standard output.
std::size_t drop_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

wendrill_core::Result<void, std::string> ask_running_to_show(const std::string& address) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return wendrill_core::fail(std::string("cannot start an HTTP request"));
  const std::string url = "http://" + address + "/api/show";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // loopback: never through a proxy
  // Keeps curl from using signals for its timeouts, which suits a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return wendrill_core::fail(std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // For example, a 404 becomes the error "answer 404".
  if (status != 200) return wendrill_core::fail("answer " + std::to_string(status));
  return {};
}

}  // namespace wendrill

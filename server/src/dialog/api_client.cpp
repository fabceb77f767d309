/*
 * Sends blocking HTTP requests with libcurl and returns either a whole answer or one error text.
 * The public calls all go through send(), which creates a handle, sets it up, runs it and frees
 * it, so calls share nothing but the process-wide library set-up. An HTTP error status still
 * counts as an answer; only a failed transfer gives an error.
 */
#include "dialog/api_client.h"

#include <curl/curl.h>

#include <memory>

namespace wendrill {
namespace {

// The local API's answers are a job or the settings; anything far larger is
// not an answer of ours.
constexpr std::size_t kMaxAnswer = 16u << 20;

struct Received {
  std::string body;
  bool too_large = false;
};

// libcurl calls this for each piece of the body, so the limit is checked against the running
// total. Exactly 16777216 bytes still pass; one more sets the flag and stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  if (r->body.size() + n > kMaxAnswer) {
    r->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  r->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The library's process-wide set-up, once, before the first request of any thread.
bool curl_ready() {
  // A function's static is initialised once even when several threads arrive together; the others
  // wait. A failure is remembered too, so later calls do not try again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

// A constructor has no result to return, so a failed set-up is ignored here and reported by
// send().
ApiClient::ApiClient(std::chrono::milliseconds limit) : limit_(limit) { (void)curl_ready(); }

wendrill_core::Result<ApiClient, std::string> ApiClient::build(std::chrono::milliseconds limit) {
  if (!curl_ready()) return wendrill_core::fail(std::string("could not initialise the HTTP library"));
  return ApiClient(limit);
}

ApiCallResult ApiClient::get(const std::string& url) const { return send("GET", url, nullptr); }
ApiCallResult ApiClient::post(const std::string& url) const { return send("POST", url, nullptr); }
ApiCallResult ApiClient::post_json(const std::string& url, const std::string& json) const {
  return send("POST", url, &json);
}
ApiCallResult ApiClient::put_json(const std::string& url, const std::string& json) const {
  return send("PUT", url, &json);
}

ApiCallResult ApiClient::send(const char* method, const std::string& url, const std::string* json) const {
  if (!curl_ready()) return wendrill_core::fail(std::string("could not initialise the HTTP library"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return wendrill_core::fail(std::string("could not create an HTTP request"));
  CURL* e = easy.get();
  char error[CURL_ERROR_SIZE] = {0};
  Received received;
  std::unique_ptr<curl_slist, ListDeleter> headers;

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // the main process is local: never through a proxy
  // Keeps libcurl from using signals for time-outs, which would be unsafe with requests on several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
  if (std::string_view(method) == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (std::string_view(method) == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      // Changes only the method word; the body is set below in the same way as for POST.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    }
    const std::string empty;
    const std::string& body = json != nullptr ? *json : empty;
    // The size comes before the copy, because COPYPOSTFIELDS copies that many bytes. Without it
    // libcurl would measure the text up to its first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // No "Expect: 100-continue" wait: the server answers the whole request at once.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    if (json != nullptr && list != nullptr) list = curl_slist_append(list, "Content-Type: application/json");
    if (list == nullptr) return wendrill_core::fail(std::string("out of memory"));
    // libcurl keeps only a pointer to the list, so it must live until the transfer has ended.
    headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  }

  const CURLcode rc = curl_easy_perform(e);
  // Checked before the result code, which would only report a general write error for this case.
  if (received.too_large) return wendrill_core::fail(std::string("the answer is too large"));
  if (rc != CURLE_OK) {
    // The error buffer has the more detailed text but can be empty; the code's fixed text then
    // stands in.
    std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return wendrill_core::fail(std::move(text));
  }
  ApiAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(received.body);
  return answer;
}

}  // namespace wendrill

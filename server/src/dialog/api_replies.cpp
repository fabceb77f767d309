/*
 * Turns raw answers of the local API into settings, a job or displayable text. Both readers work
 * on the body's bytes and report a refusal with the same prefix, while an error from the request
 * itself passes through unchanged.
 */
#include "dialog/api_replies.h"

#include <span>

#include "json/utf8.h"

namespace wendrill {
namespace {

// A view, not a copy: the string must outlive it and stay unchanged while it is read.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string decoding_error(const wendrill_core::json::ReadError& e) {
  return "error decoding response body: " + e.message();
}

}  // namespace

wendrill_core::Result<AppSettings, std::string> settings_from_response(const ApiCallResult& response) {
  // Must come first, since a failed request has no body to look at.
  if (!response) return wendrill_core::fail(response.error());
  auto settings = settings_from_json_bytes(bytes_of(response->body));
  if (!settings) return wendrill_core::fail(decoding_error(settings.error()));
  return std::move(*settings);
}

wendrill_core::Result<wendrill_core::DownloadJob, std::string> job_from_body(const std::string& body) {
  auto job = wendrill_core::job_from_json_bytes(bytes_of(body));
  if (!job) return wendrill_core::fail(decoding_error(job.error()));
  return std::move(*job);
}

std::string answer_text(const ApiAnswer& answer) { return wendrill_core::json::make_valid_utf8(answer.body); }

}  // namespace wendrill

/*
 * Turns results and refusals into ApiResponse values and sends nothing itself. A handler's result
 * goes through into_api_response, which writes the job as JSON or gives the error an {"error":
 * ...} object with its status. The refusals of the HTTP layer are plain text and share
 * text_response. The functions keep no state between calls, so their order does not matter.
 */
#include "api/api_response.h"

#include "base/ascii.h"
#include "json/json_writer.h"

namespace wendrill {

using wendrill_core::CoreError;

ApiError api_error_from_core(const CoreError& error) {
  // Stays 400 for a kind not tested below, so a new kind that needs another status has to be added
  // here.
  std::uint16_t status = 400;
  if (error.is(CoreError::Kind::NotFound)) status = 404;
  if (error.is(CoreError::Kind::AlreadyExists)) status = 409;
  return ApiError{wendrill_core::error_message(error), status};
}

ApiResponse api_error_response(const ApiError& error) {
  std::string body;
  wendrill_core::json::Writer w(body);
  w.begin_object().field("error", error.message).end_object();
  ApiResponse r = json_response(std::move(body));
  // Set after json_response, which leaves the status at its default of 200.
  r.status = error.status;
  return r;
}

ApiResponse into_api_response(const wendrill_core::CoreResult<wendrill_core::DownloadJob>& result) {
  if (!result) return api_error_response(api_error_from_core(result.error()));
  return json_response(wendrill_core::write_job_json(*result));
}

// An ApiError already carries its status, so the mapping from CoreError is skipped.
ApiResponse into_api_response(const ApiResult<wendrill_core::DownloadJob>& result) {
  if (!result) return api_error_response(result.error());
  return json_response(wendrill_core::write_job_json(*result));
}

ApiResponse json_response(std::string body) {
  ApiResponse r;
  r.content_type = kJsonType;
  r.body = std::move(body);
  return r;
}

ApiResponse json_response(std::shared_ptr<const std::string> body) {
  ApiResponse r;
  r.content_type = kJsonType;
  // `body` stays empty. The answer holds a share of the text, which therefore lives at least as
  // long as the answer does.
  r.shared_body = std::move(body);
  return r;
}

ApiResponse text_response(std::uint16_t status, std::string body) {
  ApiResponse r;
  r.status = status;
  r.content_type = kTextType;
  r.body = std::move(body);
  return r;
}

ApiResponse empty_response(std::uint16_t status) {
  ApiResponse r;
  r.status = status;
  return r;
}

ApiResponse refuse_bad_id(std::string_view segment, std::string_view reason) {
  std::string text = "Invalid URL: Cannot parse `id` with value `";
  text += segment;
  text += "`: UUID parsing failed: ";
  text += reason;
  return text_response(400, std::move(text));
}

ApiResponse refuse_bad_query(std::string_view message) {
  return text_response(400, "Failed to deserialize query string: " + std::string(message));
}

ApiResponse refuse_content_type() {
  return text_response(415, "Expected request with `Content-Type: application/json`");
}

ApiResponse refuse_too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

ApiResponse refuse_unreadable_body(std::string_view reason) {
  return text_response(400, "Failed to buffer the request body: " + std::string(reason));
}

ApiResponse refuse_body(const wendrill_core::json::ReadError& error) {
  if (error.is_syntax())
    return text_response(400, "Failed to parse the request body as JSON: " + error.message_with_path());
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.message_with_path());
}

namespace {
// Gives a view into the same characters, so the text behind `s` must outlive the result.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// "Application/Problem+JSON; charset=utf-8" is cut at ';' and lowered to
// "application/problem+json"; the subtype "problem+json" has its last '+' at 7 and "json" after
// it, so it is accepted.
bool is_json_content_type(std::string_view value) {
  // Without a ';' find gives npos, and substr then takes the whole value.
  std::string_view essence = value.substr(0, value.find(';'));
  std::string mime = wendrill_core::to_lower_ascii(trim_ows(essence));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  // Both views point into `mime`, which must stay unchanged while they are in use.
  std::string_view type(mime.data(), slash);
  std::string_view subtype(mime.data() + slash + 1, mime.size() - slash - 1);
  if (type != "application" || subtype.empty()) return false;
  if (subtype == "json") return true;
  auto plus = subtype.rfind('+');
  // The suffix needs a name before it: "application/+json" has its plus at 0 and is refused.
  return plus != std::string_view::npos && plus > 0 && subtype.substr(plus + 1) == "json";
}

}  // namespace wendrill

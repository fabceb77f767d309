#pragma once
// Requests and answers of the local API as plain values, without the HTTP library's
// types, and the fixed forms of its error answers and refusals.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/core_error.h"
#include "http/headers.h"
#include "json/json_error.h"
#include "records/download_job.h"
#include "records/uuid.h"

namespace wendrill {

// One request as the handlers see it, after the head has passed every check.
struct ApiRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target without its query
  std::string query;   // after '?', raw
  wendrill_core::HeaderMap headers;
  std::optional<wendrill_core::Uuid> id;  // the parsed `{id}` segment
  bool delete_file = false;               // DELETE "/api/downloads/{id}" query
  std::string body;                       // read only for JSON routes
};

struct ApiResponse {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no content-type header
  std::string body;
  // In place of `body`: a text kept ready elsewhere (the job list), sent without a copy.
  std::shared_ptr<const std::string> shared_body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  bool close = false;                                        // end the connection after this answer
  // It follows a change that freed memory (a removal): as after a large answer, a trim
  // follows the burst.
  bool frees_memory = false;

  ApiResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// The error of a handler: its message and status.
struct ApiError {
  std::string message;
  std::uint16_t status = 400;
};

template <class T>
using ApiResult = wendrill_core::Result<T, ApiError>;

// NotFound 404, AlreadyExists 409, every other kind 400; the message is the display text.
ApiError api_error_from_core(const wendrill_core::CoreError& error);
// {"error": message} with the error's status.
ApiResponse api_error_response(const ApiError& error);
// 200 with the job's JSON, or the error answer.
ApiResponse into_api_response(const wendrill_core::CoreResult<wendrill_core::DownloadJob>& result);
ApiResponse into_api_response(const ApiResult<wendrill_core::DownloadJob>& result);

ApiResponse json_response(std::string body);
ApiResponse json_response(std::shared_ptr<const std::string> body);
ApiResponse text_response(std::uint16_t status, std::string body);
ApiResponse empty_response(std::uint16_t status);

// ---- refusals of the HTTP layer ----------------------------------------------

ApiResponse refuse_bad_id(std::string_view segment, std::string_view reason);
ApiResponse refuse_bad_query(std::string_view message);
ApiResponse refuse_content_type();
ApiResponse refuse_too_large();
ApiResponse refuse_unreadable_body(std::string_view reason);
// 400 for a syntax error, 422 for a body of the wrong shape.
ApiResponse refuse_body(const wendrill_core::json::ReadError& error);

// "application/json" with or without parameters, or any application type with the
// suffix "+json"; letters compared without case.
bool is_json_content_type(std::string_view value);

// Reads a JSON request body into T with its strict reader, or gives the refusal.
template <class T, class ReadFn>
wendrill_core::Result<T, ApiResponse> read_body(std::string_view body, ReadFn read) {
  auto parsed = read(body);
  if (!parsed) return wendrill_core::fail(refuse_body(parsed.error()));
  return std::move(*parsed);
}

}  // namespace wendrill

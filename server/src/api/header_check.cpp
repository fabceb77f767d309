/*
 * Checks header names and values byte by byte and reports the first one that fails as an error,
 * changing nothing.
 */
#include "api/header_check.h"

#include <string>

namespace wendrill {

namespace {
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

wendrill_core::CoreResult<void> check_request_header(std::string_view name, std::string_view value) {
  // An empty name is refused, while an empty value passes.
  bool token = !name.empty();
  for (unsigned char c : name) token = token && is_tchar(c);
  if (!token) return wendrill_core::fail(wendrill_core::CoreError::http("invalid header name: " + std::string(name)));
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and fail the
  // test below 0x20.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return wendrill_core::fail(wendrill_core::CoreError::http("invalid header value for " + std::string(name)));
  }
  return {};
}

wendrill_core::CoreResult<void> check_request_headers(const std::vector<wendrill_core::HeaderPair>& headers) {
  for (const auto& h : headers) {
    auto r = check_request_header(h.name, h.value);
    if (!r) return r;
  }
  return {};
}

}  // namespace wendrill

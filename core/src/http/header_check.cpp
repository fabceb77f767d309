#include "http/header_check.h"

#include <fmt/format.h>

#include <array>

#include "base/ascii.h"

namespace wendrill_core {

namespace {
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}
}  // namespace

bool is_transport_header(std::string_view name) {
  // The encodings too: a body is always taken as the server stores it, never compressed.
  static constexpr std::array<std::string_view, 12> kOwned = {
      "Range",      "Content-Length",   "Transfer-Encoding", "Connection",      "Host", "TE", "Upgrade", "Expect",
      "Keep-Alive", "Proxy-Connection", "Accept-Encoding",   "Content-Encoding"};
  for (auto owned : kOwned)
    if (equals_ascii_nocase(name, owned)) return true;
  return false;
}

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_valid_header_value(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

CoreResult<void> check_header(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) return fail(CoreError::http("invalid HTTP header name"));
  // The value is not echoed: it may hold a token or a cookie.
  if (!is_valid_header_value(value))
    return fail(CoreError::http(fmt::format("invalid HTTP header value for \"{}\"", name)));
  return {};
}

CoreResult<void> check_request_headers(const std::vector<HeaderPair>& headers) {
  for (const auto& h : headers) {
    if (auto checked = check_header(h.name, h.value); !checked) return checked;
  }
  for (const auto& h : headers) {
    if (is_transport_header(h.name)) return fail(CoreError::other("header not allowed: " + h.name));
  }
  return {};
}

}  // namespace wendrill_core

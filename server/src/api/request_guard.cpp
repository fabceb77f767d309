/*
 * Decides from a request's headers whether it may be served, and builds the refusals and
 * cross-origin headers that go with those decisions. The checks are pure functions over header
 * values, where an absent header passes; the caller picks the matching refusal.
 */
#include "api/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "base/ascii.h"

namespace wendrill {

// Web page origins, including "null", are refused; only browser extensions pass. The prefix match
// is case-sensitive.
bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  return origin->starts_with("chrome-extension://") || origin->starts_with("moz-extension://");
}

namespace {

// An empty string fails, so "localhost:" with no port after the colon is refused.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Accepts localhost or an IP literal, each with an optional port. Any other name is refused, even
// one that resolves to this machine, so a web page can't reach the API through its own domain.
bool host_allowed(std::optional<std::string_view> host) {
  if (!host) return true;
  std::string_view h = *host;
  boost::system::error_code ec;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:4173" close is 4, literal is "::1" and rest is ":4173".
    std::string literal(h.substr(1, close - 1));
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
    boost::asio::ip::make_address_v6(literal, ec);
    return !ec;
  }
  auto colon = h.find(':');
  // Without a colon, substr(0, npos) takes the whole value. An IPv6 address without brackets fails
  // on the next line, as "::1" leaves ":1" for the port.
  std::string_view name = h.substr(0, colon);
  if (colon != std::string_view::npos && !all_digits(h.substr(colon + 1))) return false;
  if (wendrill_core::equals_ascii_nocase(name, "localhost")) return true;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec;
}

ApiResponse refuse_repeated_header(std::string_view name) {
  ApiResponse r = text_response(400, "more than one " + std::string(name) + " header");
  // Repeated headers can leave the request's meaning or length in doubt, so the connection isn't
  // reused.
  r.close = true;
  return r;
}

bool transfer_encoding_allowed(const std::vector<std::string_view>& values) {
  if (values.empty()) return true;
  // Two headers are refused even if both say chunked; a list such as "gzip, chunked" fails the
  // comparison below.
  if (values.size() > 1) return false;
  std::string_view v = values.front();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return wendrill_core::equals_ascii_nocase(v, "chunked");
}

ApiResponse refuse_transfer_encoding() {
  ApiResponse r = text_response(501, "Transfer-Encoding other than chunked is not supported");
  r.close = true;
  return r;
}

ApiResponse refuse_origin() { return api_error_response({"origin not allowed", 403}); }

ApiResponse refuse_host() { return api_error_response({"host not allowed", 403}); }

ApiResponse refuse_busy() {
  return api_error_response({"too many requests are waiting on other servers, try again later", 503});
}

// Echoes the origin unchecked, so origin_allowed must be consulted first. Vary is sent even
// without an origin, since a cached answer may later meet a request that has one.
std::vector<std::pair<std::string, std::string>> cors_headers(std::optional<std::string_view> origin) {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("vary", std::string(kVaryValue));
  if (origin) h.emplace_back("access-control-allow-origin", std::string(*origin));
  return h;
}

ApiResponse preflight_response() {
  ApiResponse r = empty_response(200);
  r.header("access-control-allow-methods", "*");
  r.header("access-control-allow-headers", "*");
  return r;
}

}  // namespace wendrill

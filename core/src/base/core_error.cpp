/*
 * Turns a CoreError into text in two forms: a sentence for display and a compact form for logs.
 * Both switch on the kind and read just the payload that kind carries, and both take the wording
 * of a URL failure from the same list of reasons. They differ in how they treat text: the log form
 * quotes and escapes it, the display form appends it as it is.
 */
#include "base/core_error.h"

#include <fmt/format.h>

#include "base/debug_quote.h"

namespace wendrill_core {

std::string_view url_error_text(UrlError reason) {
  switch (reason) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn't have a host to set";
    case UrlError::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached for a value outside the enumerators; with no default label above, a compiler can warn
  // when a new reason lacks its case.
  return "invalid url";
}

std::string error_message(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind()) {
    case K::Http: return "http error: " + e.text();
    case K::Io: return "io error: " + e.text();
    case K::Url: return fmt::format("invalid url: {}", url_error_text(e.url_reason()));
    case K::NotFound: return "download not found: " + e.text();
    case K::AlreadyExists: return "download already exists: " + e.text();
    case K::NoRangeSupport: return "server does not support range requests";
    case K::Cancelled: return "cancelled";
    // The status is the whole payload here: 403 gives "the download link was refused (HTTP 403)".
    case K::Expired: return fmt::format("the download link was refused (HTTP {})", e.status());
    case K::Other: return e.text();
  }
  return e.text();
}

namespace {
std::string quoted(std::string_view s) { return debug_quoted(s); }
}  // namespace

std::string error_debug(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind()) {
    case K::Http: return "Http(" + quoted(e.text()) + ")";
    case K::Io: return "Io(" + quoted(e.text()) + ")";
    // An EmptyHost error reads Url("empty host"); kinds without a payload print as a bare name.
    case K::Url: return fmt::format("Url({})", quoted(std::string(url_error_text(e.url_reason()))));
    case K::NotFound: return "NotFound(" + quoted(e.text()) + ")";
    case K::AlreadyExists: return "AlreadyExists(" + quoted(e.text()) + ")";
    case K::NoRangeSupport: return "NoRangeSupport";
    case K::Cancelled: return "Cancelled";
    case K::Expired: return fmt::format("Expired({})", e.status());
    case K::Other: return "Other(" + quoted(e.text()) + ")";
  }
  return "Other";
}

}  // namespace wendrill_core

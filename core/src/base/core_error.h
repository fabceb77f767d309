#pragma once
// The one error type of the download engine and the stream and finishing steps.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace wendrill_core {

// The standard URL parse failures.
enum class UrlError : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

std::string_view url_error_text(UrlError reason);

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Http = 0,
    Io = 1,
    Url = 2,
    NotFound = 3,
    AlreadyExists = 4,
    NoRangeSupport = 5,
    Cancelled = 6,
    Expired = 7,
    Other = 8,
  };

  static CoreError http(std::string client_error) { return {Kind::Http, std::move(client_error)}; }
  static CoreError io(std::string system_error) { return {Kind::Io, std::move(system_error)}; }
  static CoreError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static CoreError url(UrlError reason) {
    CoreError e{Kind::Url, {}};
    e.url_reason_ = reason;
    return e;
  }
  static CoreError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static CoreError already_exists(std::string what) { return {Kind::AlreadyExists, std::move(what)}; }
  static CoreError no_range_support() { return {Kind::NoRangeSupport, {}}; }
  static CoreError cancelled() { return {Kind::Cancelled, {}}; }
  static CoreError expired(std::uint16_t status) {
    CoreError e{Kind::Expired, {}};
    e.status_ = status;
    return e;
  }
  static CoreError other(std::string text) { return {Kind::Other, std::move(text)}; }

  CoreError() = default;

  Kind kind() const { return kind_; }
  // Payload accessors; meaningful only for the kinds that carry them.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  UrlError url_reason() const { return url_reason_; }

  bool is(Kind k) const { return kind_ == k; }

 private:
  CoreError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_ = Kind::Other;
  std::string text_;
  std::uint16_t status_ = 0;
  UrlError url_reason_ = UrlError::EmptyHost;
};

// The display text, the only text form shown to users.
std::string error_message(const CoreError& e);
// The diagnostic form for log lines, e.g. Expired(403) or NotFound("…").
std::string error_debug(const CoreError& e);

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace wendrill_core

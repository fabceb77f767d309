#include "http/retry_after.h"

#include <curl/curl.h>

#include <limits>
#include <string>

namespace wendrill_core {

namespace {

bool is_ows_byte(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && is_ows_byte(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ows_byte(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
    std::int64_t secs = 0;
    for (const char c : value) {
      secs = secs * 10 + (c - '0');
      if (secs > kMost) return std::chrono::seconds(kMost);  // far beyond any wait kept
    }
    return std::chrono::seconds(secs);
  }
  // An HTTP date: only those forms carry a comma or a month name with blanks between.
  if (value.find(' ') == std::string_view::npos) return std::nullopt;
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return std::chrono::seconds(0);
  // Rounded up: a request must not go before the date.
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

std::optional<std::chrono::seconds> retry_after_of(const HeaderMap& headers,
                                                   std::chrono::system_clock::time_point now) {
  const auto v = headers.get("Retry-After");
  if (!v) return std::nullopt;
  return parse_retry_after(*v, now);
}

}  // namespace wendrill_core

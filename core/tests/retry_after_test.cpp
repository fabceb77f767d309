#include <gtest/gtest.h>

#include "http/retry_after.h"

using namespace wendrill_core;
using namespace std::chrono_literals;

namespace {

struct RetryAfterCase {
  const char* value;
  std::optional<std::chrono::seconds> wait;
};

// Seconds and the three date forms, taken against 1994-11-06 08:49:30 UTC; a past date
// asks for no wait; anything else is no Retry-After at all.
TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms) {
  const auto now = std::chrono::system_clock::from_time_t(784111770);
  const RetryAfterCase cases[] = {
      {"1", 1s},
      {" 120 ", 120s},
      {"0", 0s},
      {"99999999999", std::chrono::seconds(2147483647)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},
      {"Sun Nov  6 08:49:37 1994", 7s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Sun, 99 Foo 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << '"' << c.value << '"';
  }
  HeaderMap headers{{"retry-after", "3"}, {"Retry-After", "9"}};
  EXPECT_EQ(retry_after_of(headers, now), 3s);
  EXPECT_EQ(retry_after_of(HeaderMap{}, now), std::nullopt);
}

}  // namespace

#include "widgets/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using wendrill::format_duration;
using wendrill::format_rate;
using wendrill::format_size;

TEST(Format, RateAndSizeUnitsAndRounding) {
  constexpr std::uint64_t kTB = 1ull << 40;
  const struct {
    std::uint64_t n;
    const char* size;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // unit chosen on the unrounded value
      {1048576, "1.0 MB"},
      {1024 * 1024 * 1024 + 512ull * 1024 * 1024 * 4 / 10, "1.2 GB"},
      {3650722202ull, "3.4 GB"},
      {1024 * kTB, "1024.0 TB"},  // no unit above TB
      {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},
      {1126ull, "1.1 KB"},
      // 1.25 KB is exact in binary, so it rounds to even; 1.35 KB is not and rounds on its true value.
      {1280, "1.2 KB"},
      {1382, "1.3 KB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_size(c.n), c.size) << c.n;
    EXPECT_EQ(format_rate(c.n), std::string(c.size) + "/s") << c.n;
  }
}

TEST(Format, Duration) {
  EXPECT_EQ(format_duration(std::nullopt), "\u2014");
  const struct {
    std::uint64_t s;
    const char* text;
  } cases[] = {{0, "0s"},         {45, "45s"},     {59, "59s"},     {60, "1m 0s"},    {65, "1m 5s"},
               {3599, "59m 59s"}, {3600, "1h 0m"}, {7380, "2h 3m"}, {90061, "25h 1m"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.s), c.text) << c.s;
}

}  // namespace

/*
 * Turns typed text into unsigned numbers by layers: trimming, then a strict digit parse, then
 * scaling to bytes or seconds. Unreadable input gives none at each layer, while a product too
 * large is clamped instead.
 */
#include "ui/typed_number.h"

#include <charconv>
#include <limits>

#include "base/white_space.h"

namespace wendrill::ui {
namespace {

// a * b, the largest value when it would overflow.
std::uint64_t times_saturating(std::uint64_t a, std::uint64_t b) {
  // Dividing first tests for overflow without causing it; a zero `a` skips the division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::optional<std::uint64_t> parse_typed_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars stops quietly at the first non-digit, so "12a" must be refused here. So is "++5",
  // which keeps one plus.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 64 bits end here as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_typed_u32(std::string_view text) {
  const auto v = parse_typed_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> parse_trimmed_u64(std::string_view text) {
  return parse_typed_u64(wendrill_core::trim_white_space(text));
}

std::optional<std::uint64_t> speed_limit_from_text(std::string_view kbps) {
  const auto v = parse_trimmed_u64(kbps);
  if (!v) return std::nullopt;
  // "500" gives 512000.
  return times_saturating(*v, 1024);
}

std::optional<std::uint64_t> hours_from_text(std::string_view hours) {
  const auto v = parse_trimmed_u64(hours);
  if (!v) return std::nullopt;
  // "2" gives 7200.
  return times_saturating(*v, 3600);
}

}  // namespace wendrill::ui

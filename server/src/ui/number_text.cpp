/*
 * Reads whole numbers typed as text and converts them to bytes per second or seconds. One template
 * parses both integer widths, and the unit conversions trim the text first and then multiply with
 * saturation, so a readable number that grows too large becomes the maximum instead of none.
 */
#include "ui/number_text.h"

#include <charconv>
#include <limits>

#include "base/white_space.h"

namespace wendrill::ui {
namespace {

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  // Removes one plus sign only: "++5" becomes "+5" and fails the digit test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // After the digit test only a number too large for T fails here, such as 4294967296 for 32 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> read_u64(std::string_view text) { return read_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> read_u32(std::string_view text) { return read_unsigned<std::uint32_t>(text); }

std::optional<std::uint64_t> read_trimmed_u64(std::string_view text) {
  return read_u64(wendrill_core::trim_white_space(text));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::optional<std::uint64_t> kbps_text_to_bps(std::string_view text) {
  const auto v = read_trimmed_u64(text);
  if (!v) return std::nullopt;
  return saturating_mul(*v, 1024);
}

std::optional<std::uint64_t> hours_text_to_secs(std::string_view text) {
  const auto v = read_trimmed_u64(text);
  if (!v) return std::nullopt;
  return saturating_mul(*v, 3600);
}

}  // namespace wendrill::ui

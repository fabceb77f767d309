#pragma once
// Numbers typed by the user: decimal digits with at most one leading plus
// sign; anything else (empty, signs alone, spaces, points, too large) is none.
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendrill::ui {

std::optional<std::uint64_t> read_u64(std::string_view text);
std::optional<std::uint32_t> read_u32(std::string_view text);
// Trimmed of white space at both ends first.
std::optional<std::uint64_t> read_trimmed_u64(std::string_view text);

// KB/s typed as text to bytes per second, saturating; none when not a number.
std::optional<std::uint64_t> kbps_text_to_bps(std::string_view text);
// Hours typed as text to seconds, saturating; none when not a number.
std::optional<std::uint64_t> hours_text_to_secs(std::string_view text);

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace wendrill::ui

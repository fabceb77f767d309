#pragma once
// Numbers the user types into the windows' text fields.
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendrill::ui {

// Plain unsigned decimal with at most one leading "+"; none for anything else
// (empty, signs, spaces, letters, too large). The text is taken as it is.
std::optional<std::uint64_t> parse_typed_u64(std::string_view text);
std::optional<std::uint32_t> parse_typed_u32(std::string_view text);

// The same after white space is removed at both ends.
std::optional<std::uint64_t> parse_trimmed_u64(std::string_view text);

// A trimmed field in KB/s as bytes per second; none when empty or unreadable.
std::optional<std::uint64_t> speed_limit_from_text(std::string_view kbps);
// A trimmed field in hours as seconds; none when empty or unreadable.
std::optional<std::uint64_t> hours_from_text(std::string_view hours);

}  // namespace wendrill::ui

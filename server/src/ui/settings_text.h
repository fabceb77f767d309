#pragma once
// How stored settings become the texts of the Settings page's edit fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendrill::ui {

// Whole KB/s, rounded down; "" for no limit.
std::string speed_limit_text(std::optional<std::uint64_t> bytes_per_second);
// Whole hours, rounded down; "" for keep forever.
std::string auto_delete_text(std::optional<std::uint64_t> seconds);
// Extensions joined with ", ".
std::string extensions_text(const std::vector<std::string>& extensions);

}  // namespace wendrill::ui

#pragma once
#include <string>
#include <string_view>

namespace wendrill::ui {

// Upper-cases UTF-8 text code point by code point (the C library's Unicode
// mapping, with "ß" becoming "SS"); invalid bytes become U+FFFD.
std::string to_upper(std::string_view text);
// Lower-cases UTF-8 text code point by code point; invalid bytes become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace wendrill::ui

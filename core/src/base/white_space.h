#pragma once
// The white-space helpers of every text, typed or received: trimming and the blank test.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendrill_core {

// `text` without the Unicode white space (White_Space property) at both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);
// The trimmed text, or none when nothing is left (an optional field left blank).
std::optional<std::string> trimmed_or_none(std::string_view text);
// Empty or white space only.
bool is_blank(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Byte length of the white-space code point that starts at `at`, 0 when none does.
std::size_t white_space_length_at(std::string_view text, std::size_t at);

}  // namespace wendrill_core

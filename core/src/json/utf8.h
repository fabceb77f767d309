#pragma once
// UTF-8 checks shared by the JSON reader and by code that turns outside bytes
// (file names, paths, header values) into record text.
#include <cstddef>
#include <string>
#include <string_view>

namespace wendrill_core::json {

// Length of the longest valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// Copy of `bytes` in which every maximal invalid subsequence is replaced by
// U+FFFD, so the result always reads back from a record.
std::string make_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (no surrogates, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace wendrill_core::json

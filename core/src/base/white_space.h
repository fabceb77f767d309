#pragma once
#include <string_view>

namespace wendrill_core {

// `text` without the Unicode white space (White_Space property) at both ends.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace wendrill_core

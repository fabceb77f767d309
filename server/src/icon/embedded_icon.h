#pragma once
// The application icon file compiled into the program (server/assets/wendrill.ico).
#include <cstddef>
#include <cstdint>
#include <span>

namespace wendrill::assets {
extern const unsigned char app_icon_ico[];
extern const std::size_t app_icon_ico_size;

inline std::span<const std::uint8_t> app_icon_file() { return {app_icon_ico, app_icon_ico_size}; }
}  // namespace wendrill::assets

#pragma once

namespace wendrill {
// The program's version, shared by the health answer, the About page and updates.
inline constexpr const char* kVersion = "1.1.2";
}  // namespace wendrill

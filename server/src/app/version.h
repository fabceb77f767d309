#pragma once
// The program's version, shared by the health answer, the About page and updates. CMake's
// project version is its one source: the build defines WENDRILL_VERSION from it
// (server/CMakeLists.txt).
#ifndef WENDRILL_VERSION
#error "WENDRILL_VERSION is defined by the build from the project version"
#endif

namespace wendrill {
inline constexpr const char* kVersion = WENDRILL_VERSION;
}  // namespace wendrill

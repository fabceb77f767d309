#pragma once
// X protocol errors as values to log, not a reason to end the process. Xlib's
// own handler prints the error and exits, so one refused request (a part of a
// window copied after the window changed size, say) would take the engine, the
// API and every download with it. Ours logs the error and counts it; a caller
// that made a request which may fail compares the count before and after.
// Any thread; the handler runs on the thread whose Xlib call read the error.
#include <cstdint>

namespace wendrill {

// Puts our handler in place of Xlib's; idempotent. Call once the window
// framework has opened the display, before the first window: GLFW's short
// error grabs hand back whatever handler was there before them.
void install_x_error_handler();

// X errors seen since the process started.
std::uint64_t x_error_count();

}  // namespace wendrill

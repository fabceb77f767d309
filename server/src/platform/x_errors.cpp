/*
 * Replaces Xlib's default error handler, which ends the process, with one that counts and logs
 * each error and lets the program go on.
 */
#include "platform/x_errors.h"

#include <X11/Xlib.h>

#include <atomic>
#include <string>

#include "base/log.h"

namespace wendrill {
namespace {

// Relaxed order is enough, as the count guards no other data.
std::atomic<std::uint64_t> g_errors{0};

int on_x_error(Display* display, XErrorEvent* e) {
  g_errors.fetch_add(1, std::memory_order_relaxed);
  char text[256] = {};
  // Local lookups only: a handler must not send requests on the display.
  XGetErrorText(display, e->error_code, text, sizeof text);
  wendrill_core::logger("wendrill")
      ->warn(wendrill_core::with_fields("X error", "error", std::string(text), "request",
                                        static_cast<int>(e->request_code), "minor", static_cast<int>(e->minor_code),
                                        "serial", static_cast<unsigned long>(e->serial)));
  // Xlib ignores this value; returning at all is what keeps the process running.
  return 0;
}

}  // namespace

// Xlib has one error handler for the whole process, so this covers every display connection.
void install_x_error_handler() { XSetErrorHandler(on_x_error); }

std::uint64_t x_error_count() { return g_errors.load(std::memory_order_relaxed); }

}  // namespace wendrill
